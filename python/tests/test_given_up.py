"""What a call holds once its driver is gone: no descriptor, no event loop;
it is finished as soon as the worker has answered, whatever the agent's
state. And the answer thread, which finishes it, drops nothing handed to
it, whatever is raised in it."""

import asyncio
import gc
import os
import select
import subprocess
import sys
import threading
import time
import warnings
import weakref

import pytest

import vesk_py
from conftest import DROPPED_PENDING, descriptors, eventually, given_back, kept_reports
from test_future_driver import ModelFamily, cancel_the_task, served_soon
from test_interrupts import Injector, watched_by
from vesk_py import future
from vesk_py._callbacks import handles
from vesk_py.future import running_calls


class Held(vesk_py.VeskLlmHandler):
    """A model that answers once released."""

    def __init__(self):
        self.working = threading.Event()
        self.release = threading.Event()

    def complete(self, model, messages_json, tools_json):
        self.working.set()
        self.release.wait(60)
        return "done"


def test_given_up_calls_hold_no_descriptor_while_the_worker_is_busy(home):
    # The worker is held by the first turn; every other call waits, queued.
    # Cancelled, they stay counted until the worker has carried them out,
    # but a program that gives calls up faster than the worker carries them
    # out must not run out of descriptors meanwhile.
    model = Held()
    agent = vesk_py.VeskAgent.with_llm("a", "p", "m", 2, model, workspace_home=home)
    before = descriptors()
    calls = 40

    async def main():
        tasks = [asyncio.ensure_future(agent.run(f"s{i}", "hi")) for i in range(calls)]
        for _ in range(3000):  # bounds a hang
            if descriptors() >= before + 2 * calls:
                break
            await asyncio.sleep(0.01)
        assert descriptors() >= before + 2 * calls  # every call waits on its pipe
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    asyncio.run(main())
    eventually(lambda: descriptors() == before, "the given-up calls' pipes closed")
    assert len(running_calls) == calls  # still with the worker
    model.release.set()
    eventually(lambda: len(running_calls) == 0, "the worker carried them out")
    agent.close()
    eventually(lambda: given_back(model), "the model")


# A program whose descriptors run short, in a child (its limit is the
# child's own), with a model that answers once released. "no pipe left":
# the call that cannot have its pipe fails with EMFILE, and (the worker
# carries out its queue in order, and saves a turn before it answers) the
# next call's session holds its message, the failed call's none. "sized":
# the limit is what the process holds, two for each of 40 waiting calls and
# a margin; the 40 are cancelled and, at once, 40 new ones started while the
# answer thread is busy with something else: the given-up calls gave back
# their pipes as their tasks ended, so none of the new ones fails.
LIMITED_SCRIPT = """
import os, sys
if os.environ.get("VESK_PY_ASYNCIO") == "python":
    sys.modules["_asyncio"] = None
import asyncio, errno, glob, resource, threading, time
import vesk_py
from vesk_py import future
from vesk_py.future import running_calls

home, case = sys.argv[1], sys.argv[2]
CALLS = 40


class Held(vesk_py.VeskLlmHandler):
    def __init__(self):
        self.release = threading.Event()

    def complete(self, model, messages_json, tools_json):
        self.release.wait(60)
        return "done"


class Busy:
    \"\"\"An item that keeps the answer thread until released.\"\"\"

    def __init__(self):
        self.taken, self.release = threading.Event(), threading.Event()

    def advance(self):
        self.taken.set()
        self.release.wait(60)


model = Held()
agent = vesk_py.VeskAgent.with_llm("a", "p", "m", 2, model, workspace_home=home)
loop = asyncio.new_event_loop()
limit = resource.getrlimit(resource.RLIMIT_NOFILE)


def leave_free(free):
    \"\"\"Sets the limit to `free` descriptors above the highest one the
    process holds, and takes every one free below that (into the list
    returned).\"\"\"
    top = max(int(name) for name in os.listdir("/proc/self/fd")) + 1
    resource.setrlimit(resource.RLIMIT_NOFILE, (top + free, limit[1]))
    taken = []
    try:
        while not taken or taken[-1] < top:
            taken.append(os.dup(0))
    except OSError:  # EMFILE: none is free
        pass
    if taken and taken[-1] >= top:
        os.close(taken.pop())
    return taken


def unlimit(taken):
    for fd in taken:
        os.close(fd)
    resource.setrlimit(resource.RLIMIT_NOFILE, limit)


async def until(condition):
    give_up = time.monotonic() + 60  # bounds a hang
    while not condition() and time.monotonic() < give_up:
        await asyncio.sleep(0.01)


def waiting():
    return sum(1 for call in list(running_calls) if call.watched)


async def no_pipe_left():
    # Every descriptor is taken as the call opens its pipe, and given back
    # at once, once a first turn has started the agent's worker: the
    # library's own code must not meet the limit, as with
    # UndefinedBehaviorSanitizer, whose check of an object's type reads the
    # object through a pipe of its own.
    model.release.set()
    await agent.run("another session", "a first turn")
    open_pipe = future._open_pipe

    def starved(call):
        taken = leave_free(0)
        try:
            open_pipe(call)
        finally:
            unlimit(taken)

    future._open_pipe = starved
    try:
        print("the call answered:", await agent.run("s", "the message of a call that cannot wait"))
    except OSError as error:
        print("failed:", errno.errorcode[error.errno])
    finally:
        future._open_pipe = open_pipe
    print("next:", await agent.run("s", "the next message"))


async def sized():
    first = [asyncio.ensure_future(agent.run(f"s{i}", "hi")) for i in range(CALLS)]
    await until(lambda: waiting() == CALLS)
    print("waiting:", waiting())
    taken = leave_free(4)
    busy = Busy()
    future._answers.give_up(busy)
    assert busy.taken.wait(60)
    for task in first:
        task.cancel()
    ended = await asyncio.gather(*first, return_exceptions=True)
    print("cancelled:", sum(isinstance(result, asyncio.CancelledError) for result in ended))
    again = [asyncio.ensure_future(agent.run(f"t{i}", "hi")) for i in range(CALLS)]
    await until(lambda: waiting() + sum(task.done() for task in again) == CALLS)
    print("failed:", sorted({repr(task.exception()) for task in again if task.done()}))
    unlimit(taken)
    busy.release.set()
    model.release.set()
    print("answered:", (await asyncio.gather(*again, return_exceptions=True)).count("done"))


loop.run_until_complete({"no pipe left": no_pipe_left, "sized": sized}[case]())
loop.close()
agent.close()
give_up = time.monotonic() + 60
while (running_calls or vesk_py._callbacks.handles.holds(model)) and time.monotonic() < give_up:
    time.sleep(0.01)
print("settled:", not running_calls)
if case == "no pipe left":
    sessions = "".join(open(path).read() for path in glob.glob(os.path.join(home, "**", "sessions", "*.json"),
                                                               recursive=True, include_hidden=True))
    print("sessions hold:", [text for text in ("cannot wait", "the next message") if text in sessions])
"""

LIMITED_OUTPUT = {
    "no pipe left": ["failed: EMFILE", "next: done", "settled: True", "sessions hold: ['the next message']"],
    "sized": ["waiting: 40", "cancelled: 40", "failed: []", "answered: 40", "settled: True"],
}


@pytest.mark.parametrize("flavour", ["", "python"], ids=["C futures", "pure-Python futures"])
@pytest.mark.parametrize("case", LIMITED_OUTPUT)
def test_a_program_short_of_descriptors(tmp_path, case, flavour):
    process = subprocess.run([sys.executable, "-c", LIMITED_SCRIPT, str(tmp_path), case],
                             env=dict(os.environ, VESK_PY_ASYNCIO=flavour), capture_output=True, text=True,
                             timeout=300)
    assert (process.returncode, process.stdout.splitlines()) == (0, LIMITED_OUTPUT[case]), process.stderr


class AnswerThreadHeld:
    """Keeps the answer thread busy with an item of its own while in the
    block: what is seen there is what the drivers did."""

    def __init__(self):
        self.taken, self.release = threading.Event(), threading.Event()

    def advance(self):
        self.taken.set()
        self.release.wait(60)

    def __enter__(self):
        future._answers.start()  # unless it runs
        future._answers.give_up(self)
        assert self.taken.wait(30)

    def __exit__(self, *exc):
        self.release.set()


def cancelled_as_the_answer_comes(family):
    # The answer there, its wake still to come, as the waiting task is
    # cancelled: the poll that gives the call up answers Ready.
    async def main():
        waits = asyncio.Event()
        family.after_keeping = lambda number, callback: callback is future._WRITE and waits.set()
        task = asyncio.ensure_future(vesk_py.wait_async(family, 7))
        await waits.wait()
        family.ready = True
        task.cancel()
        await task
    return main(), asyncio.CancelledError


def interrupted_once_answered(family):
    # A wake between a round's two polls, the second of which keeps the
    # pipe's callback; the answer there, its wake still to come, as the next
    # round's first poll answers Ready; an interrupt as the driver completes
    # the call, before its free.
    def during(number):
        if number == 2:
            family.now_from_another_thread(family.wake)
        elif number == 3:
            family.ready = True

    def interrupted(handle, status_ref):
        raise KeyboardInterrupt

    family.during_poll, family._complete = during, interrupted
    return vesk_py.wait_async(family, 7), KeyboardInterrupt


@pytest.mark.parametrize("end", [cancelled_as_the_answer_comes, interrupted_once_answered])
def test_a_given_up_call_closes_its_pipe_once_nothing_can_write_to_it(end):
    # A poll answers Ready with no lock held, and the pipe's callback may be
    # kept still, for the wake on its way to call: the task frees the future
    # (whose free calls that callback, under the lock that a wake takes)
    # before it closes the pipe, as its await ends.
    family = ModelFamily()
    before = descriptors()
    coroutine, raised = end(family)
    with AnswerThreadHeld():
        with pytest.raises(raised):
            asyncio.run(coroutine)
        assert (family.kept, family.log.count("free"), descriptors()) == (None, 1, before)
    eventually(lambda: len(running_calls) == 0, "the count")


def stepped_until_it_waits(family, woken):
    """A wait_async coroutine of `family` stepped on an event loop, closed
    since, until it waits: in asyncio.sleep(0) after a round that a wake
    ended (`woken`), else on its pipe."""
    if woken:
        family.during_poll = lambda number: number == 2 and family.wake()
    coroutine = vesk_py.wait_async(family, 7)

    async def step():
        return coroutine.send(None)

    # asyncio.sleep(0) yields nothing, the wait on the pipe its future.
    assert (asyncio.run(step()) is None) == woken
    return coroutine


def resumed_in_a_forked_child(coroutine, family):
    """Resumes the coroutine in a forked child, where the call is its
    parent's; whether the child found the call refused, and the log of
    `family`'s polls and frees as it was."""
    polled = list(family.log)
    pid = os.fork()
    if pid == 0:
        try:
            coroutine.send(None)
        except RuntimeError as error:
            os._exit(0 if "forked" in str(error) and family.log == polled else 1)
        finally:
            os._exit(2)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0


WAITS_ON_ITS_PIPE = "closed on its pipe, an interrupt in the close"
IN_A_CHILD = "resumed in a forked child"


@pytest.mark.parametrize("case", ["closed in asyncio.sleep(0)", WAITS_ON_ITS_PIPE, IN_A_CHILD])
def test_a_call_polls_and_frees_nothing_where_its_coroutine_is_closed_or_resumed_in_a_child(case):
    # The collector closes the coroutine of a task dropped with its loop on
    # whichever thread it runs, a worker's among them (calling back under
    # the library's lock, which a poll or a free takes), also when an
    # interrupt ends the close with another exception; a forked child has
    # no worker for its parent's calls. There the call polls and frees
    # nothing: the answer thread of the process that made it finishes it.
    family = ModelFamily()
    before = descriptors()
    with AnswerThreadHeld():
        coroutine = stepped_until_it_waits(family, woken=case != WAITS_ON_ITS_PIPE)
        polled = list(family.log)
        if case == IN_A_CHILD:
            assert resumed_in_a_forked_child(coroutine, family)
        if case == WAITS_ON_ITS_PIPE:
            # As the wait records that it ended (a C call returning, where a
            # real interrupt can land).
            with Injector(2) as injector, pytest.raises(KeyboardInterrupt):
                coroutine.close()
            assert injector.points[-1].startswith("c_return _readable:"), injector.points
        else:
            coroutine.close()
        assert family.log == polled
    family.answer()
    eventually(lambda: (family.log.count("free"), len(running_calls), descriptors()) == (1, 0, before), "the call")


def leave_closed(loop):
    loop.close()  # with the task pending, as a Ctrl-C in asyncio.run's shutdown can


def leave_dropped(loop):
    pass  # never closed: the collector closes it


@pytest.mark.parametrize("leave", [leave_closed, leave_dropped])
def test_a_call_keeps_no_event_loop_alive_and_ends_once_answered_while_its_agent_stays_open(home, leave):
    model = Held()
    agent = vesk_py.VeskAgent.with_llm("a", "p", "m", 2, model, workspace_home=home)
    loop = asyncio.new_event_loop()
    reports = kept_reports(loop)
    task = loop.create_task(agent.run("s", "hi"))
    loop.run_until_complete(asyncio.sleep(0.05))
    assert model.working.wait(30) and not task.done()
    gone = weakref.ref(loop)
    leave(loop)
    del loop, task
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)  # "unclosed event loop"
        eventually(lambda: (gc.collect(), gone())[1] is None, "the loop collected")
    assert reports == [DROPPED_PENDING]  # the task, collected with its loop, and nothing else
    assert len(running_calls) == 1  # the worker still carries the call out
    model.release.set()
    eventually(lambda: len(running_calls) == 0, "the call finished")
    agent.close()
    eventually(lambda: given_back(model), "the model")


def test_a_call_of_a_closed_loop_that_the_program_keeps_holds_no_descriptor_once_answered(home):
    # The program keeps the loop it closed with a call's task pending, and
    # the task: closing the agent hands the call over, and once the worker
    # has answered, both ends of the call's pipe are closed (a closed loop
    # watches nothing), though the call is still the task's.
    model = Held()
    agent = vesk_py.VeskAgent.with_llm("a", "p", "m", 2, model, workspace_home=home)
    before = descriptors()
    loop = asyncio.new_event_loop()
    reports = kept_reports(loop)
    task = loop.create_task(agent.run("s", "hi"))
    run_until(loop, a_call_waits)
    assert a_call_waits()
    loop.close()
    agent.close()  # hands the call of the closed loop over
    model.release.set()
    eventually(lambda: not running_calls and descriptors() == before, "the pipe closed")
    assert (task.done(), loop.is_closed(), reports) == (False, True, [])
    eventually(lambda: given_back(model), "the model")


@pytest.mark.parametrize("make_call, named", [
    (lambda agent, runtime: agent.run("s", "hi"), "agent.run(...)"),
    (lambda agent, runtime: runtime.list_workflows_json(), "runtime.list_workflows_json(...)"),
], ids=["an agent's", "a runtime's"])
def test_a_call_awaited_outside_asyncio_says_how_to_reach_a_loop(home, make_call, named):
    # A coroutine driven by hand, as another async library would drive it:
    # nothing is sent, the call's future is freed, and the error says what
    # to do, with the call as its caller wrote it.
    model = Held()
    agent = vesk_py.VeskAgent.with_llm("a", "p", "m", 2, model, workspace_home=home)
    runtime = vesk_py.VeskWorkflowRuntime([agent], [], [], home)
    with pytest.raises(RuntimeError) as raised:
        make_call(agent, runtime).send(None)
    text = str(raised.value)
    assert text == future.NEEDS_A_LOOP.format(call=named)
    assert f"trio.to_thread.run_sync(lambda: asyncio.run({named}))" in text
    runtime.close()
    agent.close()
    eventually(lambda: given_back(model), "the model")
    assert not model.working.is_set()


class OnTheAnswerThread(Injector):
    """Handed to the answer thread as a record: as the thread takes it, it
    starts raising `raised` on that thread at the `landing`-th point where
    an interrupt can land (a function of the module starts, a call into C
    returns, a jump goes back), as an asynchronous exception aimed at the
    thread would."""

    def __init__(self, landing, raised):
        super().__init__(landing)
        self.raised = raised

    def advance(self):
        sys.settrace(self._trace)
        sys.setprofile(self._profile)

    def _exception(self):
        return self.raised("aimed at the answer thread")


class Uninstall:
    """Taken by the answer thread: ends the injection there, if it did not
    fire."""

    def __init__(self):
        self.done = threading.Event()

    def advance(self):
        sys.setprofile(None)
        sys.settrace(None)
        self.done.set()


def a_given_up_call():
    family = ModelFamily()
    cancel_the_task(family)  # the answer thread polls it, then waits for its answer
    eventually(lambda: family.kept is not None and type(family.kept[1]) is future._Answer or "free" in family.log,
               "the answer thread's poll")
    family.answer()

    def finished():
        return "free" in family.log and family.kept is None and family not in {c.family for c in running_calls}
    return finished, lambda: family.log.count("free") == 1


def arguments_never_passed():
    record = future._Arguments(vesk_py._lib)
    for text in (b"one", b"two"):
        vesk_py.buffers.take_into(record.arguments, text)
    handler = vesk_py.VeskLlmHandler()
    record.lent.append(handles.lend(handler))
    future._answers.give_up(record)
    return lambda: not record.arguments and not record.lent and not handles.holds(handler), lambda: True


@pytest.mark.parametrize("raised, reporting", [(KeyboardInterrupt, "reported"),
                                               (KeyboardInterrupt, "interrupted as it reports"),
                                               (ValueError, "not reported")])
@pytest.mark.parametrize("handed", [a_given_up_call, arguments_never_passed])
def test_whatever_is_raised_in_the_answer_thread_it_finishes_what_it_was_handed(monkeypatch, handed, raised,
                                                                               reporting):
    # An exception at each point of the thread's code, of an interrupt's
    # class (reported, and, as a second one aimed at the thread would,
    # another as it reports the first) or a plain Exception's once (a fault
    # that does not repeat, taken once more without a report): the item in
    # hand is taken again and finished, buffers given back once, and the
    # thread (or the one that replaced it) serves what comes next.
    reports = []

    def report(text):
        reports.append(text)
        if reporting == "interrupted as it reports" and len(reports) == 1:
            raise KeyboardInterrupt("a second one")

    monkeypatch.setattr(future, "write_report", report)
    swallowed = []
    monkeypatch.setattr(sys, "unraisablehook", swallowed.append)  # a thread replaced says how it ended
    for landing in range(1, 100000):
        del reports[:]
        injector = OnTheAnswerThread(landing, raised)
        future._answers.give_up(injector)
        finished, once = handed()
        eventually(finished, f"the item finished (point {landing})")
        assert once(), landing
        uninstall = Uninstall()
        future._answers.give_up(uninstall)
        assert uninstall.done.wait(30), landing
        if not injector.fired:
            break
        if raised is KeyboardInterrupt:
            assert reports and "aimed at the answer thread" in reports[0], landing
        else:
            assert reports == [], landing
    assert landing > 10  # the table went past the first points


def run_until(loop, condition):
    """Runs `loop` in short passes until `condition()` holds, for 30 seconds
    at most (a bound on a hang: what the caller asserts next then fails);
    an interrupt raised in a pass is caught."""
    give_up = time.monotonic() + 30
    while not condition() and time.monotonic() < give_up:
        try:
            loop.call_later(0.01, loop.stop)
            loop.run_forever()
        except KeyboardInterrupt:
            pass


def a_call_waits():
    return running_calls and next(iter(running_calls)).watched


def a_call_waiting(home):
    """A call's task on a new loop that keeps its reports, waiting on its
    pipe for a model that holds the turn: (model, agent, loop, reports,
    task, call)."""
    model = Held()
    agent = vesk_py.VeskAgent.with_llm("a", "p", "m", 2, model, workspace_home=home)
    loop = asyncio.new_event_loop()
    reports = kept_reports(loop)
    task = loop.create_task(agent.run("s", "hi"))
    run_until(loop, a_call_waits)
    assert a_call_waits()
    return model, agent, loop, reports, task, next(iter(running_calls))


def cancel_with_the_stop_of_the_watch_cut_short(loop, tasks):
    """Cancels `tasks`, waiting on their calls, with an interrupt as the
    selector's unregister returns, inside remove_reader as each task stops
    its watch: the loop no longer watches the read end, and the task never
    said so. Returns once every task has ended with that interrupt."""
    unregister = loop._selector.unregister

    def interrupted_as_it_returns(fd):
        unregister(fd)
        raise KeyboardInterrupt

    loop._selector.unregister = interrupted_as_it_returns
    for task in tasks:
        task.cancel()
    run_until(loop, lambda: all(task.done() for task in tasks))
    del loop._selector.unregister
    assert [type(task.exception()) for task in tasks] == [KeyboardInterrupt] * len(tasks)


def test_no_descriptor_is_held_when_an_interrupt_cut_the_stop_of_a_watch_short(home):
    # An interrupt as the selector's unregister returns, inside remove_reader
    # as a cancelled task stops its watch: the loop no longer watches the
    # read end, and the task never said so. Once the worker has answered,
    # only the read ends are left, with the tasks kept and the loop open;
    # the next call on that loop closes them. Only the loop's own thread
    # acts on the loop meanwhile: the answer thread neither schedules on it
    # (which writes to its self-pipe, as the loop may be closing it) nor
    # stops a watch of it.
    model = Held()
    agent = vesk_py.VeskAgent.with_llm("a", "p", "m", 2, model, workspace_home=home)
    loop = asyncio.new_event_loop()
    acting = set()
    for name in ("_write_to_self", "remove_reader", "add_reader"):
        method = getattr(loop, name)
        setattr(loop, name, lambda *args, method=method: (acting.add(threading.get_ident()), method(*args))[1])
    before = descriptors()
    tasks = [loop.create_task(agent.run(f"s{i}", "hi")) for i in range(10)]
    run_until(loop, lambda: descriptors() == before + 2 * len(tasks))
    assert descriptors() == before + 2 * len(tasks)  # every call waits on its pipe

    cancel_with_the_stop_of_the_watch_cut_short(loop, tasks)
    model.release.set()
    run_until(loop, lambda: not running_calls and descriptors() == before + len(tasks))
    assert (len(running_calls), descriptors()) == (0, before + len(tasks))  # the read ends
    again = loop.create_task(agent.run("s", "again"))
    run_until(loop, again.done)
    assert (again.result(), descriptors()) == ("done", before)
    assert acting == {threading.get_ident()}
    loop.close()
    agent.close()
    eventually(lambda: given_back(model), "the model")


def test_a_read_end_that_the_loop_still_watches_stays_open_until_the_loop_stops_watching_it(home):
    # An interrupt as a cancelled call's task starts to stop its watch,
    # before the selector unregisters the read end: the loop still watches
    # it, so it stays open (closed, the next call's pipe would take its
    # number, which the selector holds, and fail) until the watch, firing
    # once the write end is closed, stops on the loop's own thread.
    model, agent, loop, reports, task, first = a_call_waiting(home)

    def interrupted_as_it_starts(fd):
        raise KeyboardInterrupt

    loop.remove_reader = interrupted_as_it_starts
    task.cancel()
    run_until(loop, task.done)
    del loop.remove_reader
    assert type(task.exception()) is KeyboardInterrupt
    again = loop.create_task(agent.run("s", "again"))
    run_until(loop, lambda: any(call.watched for call in list(running_calls) if call is not first))
    model.release.set()  # once the next call waits on its pipe
    run_until(loop, lambda: again.done() and not running_calls and not watched_by(loop))
    assert (again.result(), watched_by(loop), reports, first.ends[0].closed) == ("done", [], [], True)
    loop.close()
    agent.close()
    eventually(lambda: given_back(model), "the model")


def test_a_read_end_left_to_a_loop_closed_meanwhile_is_closed_at_the_next_call_on_any_loop(home):
    # As above, the stop of a cancelled call's watch cut short. Freeing the
    # call, the answer thread reads that its loop is open, and the loop is
    # closed before the thread leaves the read end to that loop's next call,
    # which never comes: with the task kept, the module's next call, on
    # another loop, closes it.
    model, agent, loop, reports, task, call = a_call_waiting(home)
    assert model.working.wait(30)
    cancel_with_the_stop_of_the_watch_cut_short(loop, [task])
    # The answer thread's poll waits, before the worker answers: the answer
    # then wakes it once, and the free finds no callback of it kept.
    assert served_soon()
    testing = threading.get_ident()
    is_closed, read, closed = loop.is_closed, threading.Event(), threading.Event()

    def closed_once_read():  # the answer thread's read, once it has freed the call
        value = is_closed()
        if threading.get_ident() != testing and call.freed and not read.is_set():
            read.set()
            closed.wait(30)
        return value

    loop.is_closed = closed_once_read
    model.release.set()
    assert read.wait(30)
    loop.close()
    closed.set()
    assert served_soon()  # the answer thread is done with the call
    assert (running_calls, len(call.ends), call.ends[0].closed) == (set(), 1, False)  # its read end is left
    assert asyncio.run(agent.run("s", "again")) == "done"
    assert (task.done(), call.ends[0].closed, reports) == (True, True, [])
    agent.close()
    eventually(lambda: given_back(model), "the model")


def woken_with_the_wake_up_queued(home):
    """A call's task on a new loop, woken by the watch once the worker has
    answered, its wake-up queued: (model, agent, loop, reports, task, call)."""
    model, agent, loop, reports, task, call = a_call_waiting(home)
    model.release.set()
    assert select.select([call.ends[0]], [], [], 30)[0]  # answered
    loop.stop()
    loop.run_forever()  # one pass: the pipe is readable, the watch wakes the task, whose wake-up is queued
    return model, agent, loop, reports, task, call


def close_the_loop(loop):
    loop.close()  # the wake-up goes with the loop's queue


def lose_the_wake_up(loop):
    loop._ready.clear()  # as an interrupt in the pass that was to run it


@pytest.mark.parametrize("leave", [close_the_loop, lose_the_wake_up])
def test_closing_an_inner_coroutine_of_a_call_first_reports_nothing(home, monkeypatch, leave):
    # The collector closes the coroutines of a dropped task in an order of
    # its own. Here the task was woken and its wake-up then dropped:
    # closing an inner coroutine of the call first must not end the task,
    # and with it close the outer coroutine, amid that ("coroutine already
    # executing").
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    model, agent, loop, reports, task, call = woken_with_the_wake_up_queued(home)
    leave(loop)
    inner = task.get_coro()
    while inner.cr_code.co_name != "finish_async":
        inner = inner.cr_await
    del task, call
    inner.close()
    del inner
    gc.collect()
    assert [str(hook.exc_value) for hook in unraisable] == []
    loop.close()
    gc.collect()
    assert [str(hook.exc_value) for hook in unraisable] == []
    assert reports in ([], [DROPPED_PENDING])
    agent.close()
    eventually(lambda: given_back(model), "the model")


def test_a_wake_run_again_before_the_task_resumes_steps_it_once(home):
    # For one answer the loop can run the watch's wake more than once before
    # the task's wake-up runs (an interrupt in its pass leaves the handle
    # queued, and the next pass queues it again). The task resumes once: a
    # rescue queued meanwhile finds that it left the wait, also when it has
    # gone on to wait for its next call and its task is still running.
    first, second = Held(), Held()
    agents = [vesk_py.VeskAgent.with_llm("a", "p", "m", 2, model, workspace_home=home) for model in (first, second)]
    loop = asyncio.new_event_loop()
    reports = kept_reports(loop)

    async def one_call_then_another():
        return [await agents[0].run("s", "hi"), await agents[1].run("s", "hi")]

    task = loop.create_task(one_call_then_another())
    run_until(loop, a_call_waits)
    assert a_call_waits()
    call = next(iter(running_calls))
    first.release.set()
    assert select.select([call.ends[0]], [], [], 30)[0]  # answered
    watch = call.watch()
    loop.call_soon(watch.on_readable)  # ahead of the loop's own, in the next pass
    loop.call_soon(watch.on_readable)
    del watch, call
    run_until(loop, lambda: second.working.is_set() and a_call_waits())
    assert a_call_waits() and not task.done()  # the second call waits
    second.release.set()
    run_until(loop, task.done)
    assert (task.result(), reports) == (["done", "done"], [])
    loop.close()
    for agent in agents:
        agent.close()
    eventually(lambda: given_back(first, second), "the models")


def test_a_rescue_cut_short_before_the_task_resumed_runs_again(home):
    # The task's wake-up was lost, and the rescue that runs it instead is
    # interrupted as the wake-up starts (a pure-Python task's __wakeup is
    # Python code): the wake-up is kept, and the watch's next firing runs
    # it, so the task still ends with its reply, stepped once.
    model, agent, loop, reports, task, call = woken_with_the_wake_up_queued(home)
    lose_the_wake_up(loop)
    watch = call.watch()
    (wakeup, context), = watch.wakeups
    interrupts = []

    def interrupted_once(waiter):
        if not interrupts:
            interrupts.append(waiter)
            raise KeyboardInterrupt
        wakeup(waiter)

    watch.wakeups = ((interrupted_once, context),)
    del watch, call
    run_until(loop, task.done)
    assert (len(interrupts), task.result(), reports) == (1, "done", [])
    loop.close()
    agent.close()
    eventually(lambda: given_back(model), "the model")
