"""Interrupts through the real library: one raised at each point of a call
where the interpreter can raise one, for both drivers; and real SIGINTs
every few milliseconds over many calls. Whatever the point, the interrupt
reaches the caller, the call's future is freed exactly once, nothing stays
counted as running, and closing the agent gives its handler back."""

import asyncio
import contextlib
import copy
import ctypes
import dis
import gc
import inspect
import json
import linecache
import os
import selectors
import signal
import subprocess
import sys
import sysconfig
import threading
import time
import weakref

import pytest

import vesk_py
from asyncio_losses import LostForGood
from conftest import (ASYNCIO_FLAVOUR, UNDER_A_SANITIZER, descriptors, eventually, given_back, kept_reports,
                      live_event_loops, outcome, start_ignoring_ctrl_c)
from interrupting_itself import interrupting_itself
from vesk_py._callbacks import handles
from vesk_py.future import running_calls

PACKAGE = os.path.dirname(os.path.abspath(vesk_py.__file__))
STDLIB = sysconfig.get_paths()["stdlib"]
# asyncio's own code, which an event loop's pass runs.
ASYNCIO_CODE = (os.path.dirname(os.path.abspath(asyncio.__file__)) + os.sep, os.path.abspath(selectors.__file__))
RUN_ONCE = asyncio.BaseEventLoop._run_once.__code__
# The jumps back that check for interrupts (Python 3.11 on): the end of a
# loop's pass, and the conditional jumps back of `while` loops.
BACKWARD_JUMPS = {dis.opmap[name] for name in ("JUMP_BACKWARD", "POP_JUMP_BACKWARD_IF_FALSE",
                                               "POP_JUMP_BACKWARD_IF_TRUE", "POP_JUMP_BACKWARD_IF_NONE",
                                               "POP_JUMP_BACKWARD_IF_NOT_NONE") if name in dis.opmap}


def resumes_after_await(frame):
    """Whether a frame that the profiler reports called is a coroutine's
    resuming after `await` (or `yield from`): the interpreter checks for an
    interrupt as a function starts and as a generator resumes after
    `yield`, not there (RESUME's argument 2 or more). An interrupt raised
    there would end the outer coroutine with the inner ones still
    suspended, which no real one does."""
    code, at = frame.f_code.co_code, frame.f_lasti
    return at >= 0 and code[at] == dis.opmap.get("RESUME") and code[at + 1] >= 2


class Injector:
    """Raises KeyboardInterrupt("injected") on this thread at the
    `landing`-th point where the interpreter can raise an interrupt: as a
    function starts or a generator resumes after `yield`, as a call into C
    returns, or as a jump goes back. The points counted are those of the
    module's code; with `called` also those of the standard library's code
    that the module calls (the event loop's methods, ctypes' helpers); with
    `loop` also those of asyncio's own code that a pass of an event loop
    runs (`BaseEventLoop._run_once` and what it calls: the selector, the
    handles, the tasks' steps and wake-ups, and their scheduling). With
    `collector` the cyclic collector runs as it would (finalisers of earlier
    objects may then run amid the call); without, it is off, so that no
    finaliser of an earlier object runs in the call. With `second`, a real
    Ctrl-C follows, raised wherever the interpreter next checks once the
    injected one is on its way (in an `except` or `finally` clause it meets,
    or where it is caught). `points` lists each point met."""

    def __init__(self, landing, second=False, called=False, collector=False, loop=False):
        self.landing = landing
        self.second = second
        self.called = called
        self.loop = loop
        self.collector = collector
        self.points = []
        self.fired = False

    def __enter__(self):
        gc.collect()
        if not self.collector:
            gc.disable()
        sys.settrace(self._trace)
        sys.setprofile(self._profile)
        return self

    def __exit__(self, *exc):
        sys.setprofile(None)
        sys.settrace(None)
        gc.enable()

    @staticmethod
    def _module(code):
        # Not the codec's: it only converts values, and holds nothing of
        # the library (its loops would multiply the points many times).
        name = code.co_filename
        return name.startswith(PACKAGE) and not name.endswith("codec.py")

    def _ours(self, frame):
        if self._module(frame.f_code):
            return True
        if self.loop and self._in_a_pass(frame):
            return True
        if not (self.called and frame.f_code.co_filename.startswith(STDLIB)):
            return False
        # The standard library's code that the module called: a frame of the
        # module above it, with nothing but the standard library between.
        caller = frame.f_back
        while caller is not None and caller.f_code.co_filename.startswith(STDLIB):
            if caller.f_code.co_name == "__del__":
                return False  # a finaliser the collector runs: not called by the module
            caller = caller.f_back
        return caller is not None and self._module(caller.f_code)

    @staticmethod
    def _in_a_pass(frame):
        """Whether `frame` runs asyncio's own code in a pass of an event loop
        (finalisers that the collector runs there excepted)."""
        if not frame.f_code.co_filename.startswith(ASYNCIO_CODE):
            return False
        while frame is not None:
            if frame.f_code is RUN_ONCE:
                return True
            if frame.f_code.co_name == "__del__":
                return False
            frame = frame.f_back
        return False

    def _profile(self, frame, event, arg):
        if event == "call" and resumes_after_await(frame):
            return
        if event in ("call", "c_return") and self._ours(frame):
            self._point(f"{event} {frame.f_code.co_name}:{frame.f_lineno}")

    def _trace(self, frame, event, arg):
        if event == "call" and self._ours(frame):
            frame.f_trace_lines = False
            frame.f_trace_opcodes = True
            return self._opcode
        return None

    def _opcode(self, frame, event, arg):
        if event == "opcode" and frame.f_code.co_code[frame.f_lasti] in BACKWARD_JUMPS:
            self._point(f"loop {frame.f_code.co_name}:{frame.f_lineno}")
        return self._opcode

    def _point(self, where):
        if self.fired:
            return
        self.points.append(where)
        if len(self.points) == self.landing:
            self.fired = True
            # The interpreter drops a profile or trace function that raises;
            # drop both, so that nothing else here runs.
            sys.setprofile(None)
            sys.settrace(None)
            injected = self._exception()
            if self.second:
                # The Ctrl-C is made by C code, the callback of a weakref
                # whose object a store drops, with no point after it where
                # the interpreter would raise it here, before the injected
                # one is on its way (interrupt_main, a call of Python, would
                # have it raised as that call returns, instead of the
                # injected one).
                trigger = _Trigger()
                tripped = weakref.ref(trigger, _CTRL_C)  # its callback runs only while it lives
                trigger = None
                del tripped
            raise injected


    def _exception(self):
        """What is raised at the landing point."""
        return KeyboardInterrupt("injected")


class _Trigger:
    pass


# A Ctrl-C made in C: PyErr_SetInterrupt, as a weakref's callback (the
# weakref, its one argument, goes unused).
_CTRL_C = ctypes.PYFUNCTYPE(None, ctypes.py_object)(
    ctypes.cast(ctypes.pythonapi.PyErr_SetInterrupt, ctypes.c_void_p).value)


# The passes of the injection tables: the module's points with the
# collector off; with the standard library's code that it calls; with the
# collector on; with asyncio's own code in the event loop's passes (where an
# asyncio driver's call waits).
PASSES = {"module": {}, "and what it calls": {"called": True}, "collector on": {"collector": True},
          "and the event loop": {"loop": True}}


class Echo(vesk_py.VeskLlmHandler):
    def complete(self, model, messages_json, tools_json):
        return "done"


class AnswersOnceAwaited(Echo):
    """Answers once each call driven from asyncio waits for its answer
    (its task watches the call's pipe) or was given up, so that the driver
    takes its whole path in every run of a table, whatever the machine's
    speed: an answer that came during a poll would skip the wait and its
    points, and a table could end before it met them. Where a blocking
    driver meets its points does not depend on when the answer comes."""

    def complete(self, model, messages_json, tools_json):
        give_up = time.monotonic() + ENDS_WITHIN
        while time.monotonic() < give_up and any(call.loop is not None and not (call.watched or call.given_up)
                                                 for call in list(running_calls)):
            time.sleep(0.001)
        return "done"


# How long a call's task may take to end once the loop runs on after an
# interrupt, its worker answering at once: a bound on a hang (a lost wake),
# not on speed.
ENDS_WITHIN = 60


def landings(error):
    """Where `error` (a KeyboardInterrupt) and the interrupts it replaced
    landed: for each, the frames its traceback went through, outermost
    first, as (qualified name, line), without the Injector's own and the
    SIGINT handler's, which raise it."""
    found = []
    handler = getattr(signal.getsignal(signal.SIGINT), "__code__", None)
    while isinstance(error, KeyboardInterrupt):
        frames, last = [], None
        tb = error.__traceback__
        while tb is not None:
            code = tb.tb_frame.f_code
            if tb.tb_frame is not last and code is not handler and not code.co_qualname.startswith("Injector."):
                frames.append((code.co_qualname, linecache.getline(code.co_filename, tb.tb_lineno).strip()))
            last, tb = tb.tb_frame, tb.tb_next
        found.append(frames)
        error = error.__context__
    return found


def innermost(frames, count=4):
    return " < ".join(f"{name} ({line})" for name, line in reversed(frames[-count:]))


def undo_what_run_forever_left(hooks):
    """An interrupt in run_forever's `finally`, after it stopped running the
    loop, can leave the thread's running loop set (pure-Python asyncio: no
    later run starts) and the loop's async generator hooks installed (which
    keep the loop alive): asyncio's own state, not the module's, put back
    here as it was, `hooks` being the thread's own."""
    if asyncio.events._get_running_loop() is not None:  # none runs here
        asyncio.events._set_running_loop(None)
    sys.set_asyncgen_hooks(*hooks)


def watched_by(loop):
    """The descriptors that `loop` watches besides its own; None for a loop
    that does not tell (uvloop's)."""
    selector = getattr(loop, "_selector", None)
    if selector is None:
        return None
    return sorted(fd for fd in selector.get_map() if fd != loop._ssock.fileno())


def run_to_end(coroutine, injector=contextlib.nullcontext(), hung=None):
    """Runs `coroutine` as a task under loop.run_until_complete (as older
    drivers and notebooks do), `injector` around it. After an interrupt the
    loop runs on, as a notebook's goes on after Ctrl-C (another Ctrl-C
    meanwhile is noted, and the loop goes on), until the task has ended
    with a reply or an error and the loop watches no descriptor of the
    call: its worker answers at once, so a task still waiting after
    ENDS_WITHIN seconds lost its wake. That, anything the loop reports (an
    exception in a callback, a task stepped twice), or a descriptor the
    loop still watches then, is noted in
    `hung` (else the test fails at once), unless asyncio itself lost the
    task (`lost_by_asyncio`). Then the loop's leftover tasks are cancelled
    and run out, and the loop closed, as asyncio.run does (only while some
    still end: a task that lost its step never does)."""
    hooks = sys.get_asyncgen_hooks()
    loop = asyncio.new_event_loop()
    reports = kept_reports(loop)
    task = loop.create_task(coroutine)
    landed = []
    try:
        with injector:
            try:
                return loop.run_until_complete(task)
            except KeyboardInterrupt as error:
                landed += landings(error)
                raise
    finally:
        # Round after round until the task has ended, or asyncio lost it for
        # good, and the loop watches nothing: the watch of a call whose task
        # asyncio lost stops only once the worker has answered and the watch
        # has fired again.
        give_up, lost_for_good = time.monotonic() + ENDS_WITHIN, LostForGood()
        while True:
            lost = lost_for_good(loop, task)
            if ((task.done() or lost is not None) and not watched_by(loop)) or time.monotonic() > give_up:
                break
            undo_what_run_forever_left(hooks)
            try:
                loop.call_later(0.01, loop.stop)  # no task of its own: runs whatever state asyncio is in
                loop.run_forever()
            except KeyboardInterrupt as error:  # a second Ctrl-C: the loop goes on
                landed += landings(error)
                lost_for_good.forget()
        lost_for_good = None  # it holds what the task awaited
        undo_what_run_forever_left(hooks)
        if inspect.getcoroutinestate(task.get_coro()) == inspect.CORO_CREATED:
            task.get_coro().close()  # never started: not reported as never awaited
        if task.done() and not task.cancelled():
            task.exception()  # retrieved: a task that ended with an error is not reported as it goes
        what = []
        if not task.done() and lost is None:
            what.append(f"the call's task did not end within {ENDS_WITHIN} s")
        if reports and lost is None:
            what.append("the event loop reported: " + "; ".join(reports))
        if watched_by(loop) and (task.done() or lost is not None):
            what.append(f"the loop still watches descriptors {watched_by(loop)}")
        # asyncio's bookkeeping, left broken by an interrupt, would keep the
        # task current, and so alive, for good.
        asyncio.tasks._current_tasks.pop(loop, None)
        leftover = asyncio.all_tasks(loop)
        for left in leftover:
            left.cancel()
        while leftover:
            loop.call_later(0.05, loop.stop)
            loop.run_forever()
            ended = {left for left in leftover if left.done()}
            leftover -= ended
            if not ended:
                break
        loop.close()
        if what:
            what = "; ".join(what) + " after interrupts that landed at: " + "; ".join(
                innermost(frames) for frames in landed)
            if hung is None:
                raise AssertionError(what)
            hung.append(what)


def run_under_a_loop(agent, injector, hung):
    return run_to_end(agent.run("s", "hi"), injector, hung)


def run_with_wait(agent, injector, hung):
    """The run export called by hand and its future driven by vesk_py.wait:
    the interrupt lands in the wait (the host owns the moment before it)."""
    lib, buffers = vesk_py._lib, vesk_py.buffers
    future = lib.vesk_py_fn_method_veskagent_run(agent._clone(), buffers.from_str("s"), buffers.from_str("hi"))
    with injector:
        return vesk_py.wait(vesk_py.futures["buffer"], future).decode()


@pytest.fixture
def tracked(monkeypatch):
    """The futures the run export makes and the frees of buffer futures."""
    made, freed = [], []
    lib, family = vesk_py._lib, vesk_py.futures["buffer"]
    export, free = lib.vesk_py_fn_method_veskagent_run, family.free

    def recording_export(*args):
        made.append(export(*args))
        return made[-1]

    def recording_free(handle):
        freed.append(handle)
        free(handle)

    monkeypatch.setattr(lib, "vesk_py_fn_method_veskagent_run", recording_export)
    monkeypatch.setattr(family, "free", recording_free)
    return made, freed


def settled(where, before, *handlers):
    """After a landing: nothing counted, the handlers given back once the
    objects were closed, and descriptors and event loops back where they
    were."""
    eventually(lambda: len(running_calls) == 0, f"the count ({where})")
    eventually(lambda: given_back(*handlers), f"the handlers ({where})")
    eventually(lambda: (gc.collect(), descriptors())[1] == before[0], f"the descriptors ({where})")
    eventually(lambda: live_event_loops() == before[1], f"the event loops ({where})")


# The event loop's pass only where a loop drives the call.
DRIVERS_AND_PASSES = [pytest.param(drive, points, id=f"{drive.__name__}-{points}")
                      for drive in (run_under_a_loop, run_with_wait) for points in PASSES
                      if drive is run_under_a_loop or not PASSES[points].get("loop")]


@pytest.mark.parametrize("second", [False, True], ids=["one interrupt", "and a second Ctrl-C"])
@pytest.mark.parametrize("drive, points", DRIVERS_AND_PASSES)
def test_an_interrupt_at_any_point_of_a_call_leaves_it_whole(home, tracked, drive, second, points):
    made, freed = tracked
    ctrl_c = []  # the Ctrl-Cs delivered at a landing, so that one that never came shows

    def noted(signum, frame):
        ctrl_c.append(signum)
        signal.default_int_handler(signum, frame)

    unknown_releases = handles.unknown_releases
    swallowed = []
    hook, sys.unraisablehook = sys.unraisablehook, swallowed.append
    landed = set()
    hung = []  # the calls whose task never ended, each with the point where the interrupt landed
    before = descriptors(), live_event_loops()
    try:
        # vesk_py.wait owns the handle from its first statement: an interrupt
        # as it starts is still the host's (as is any before it).
        for landing in range(1 if drive is run_under_a_loop else 2, 100000):
            model = AnswersOnceAwaited()
            agent = vesk_py.VeskAgent.with_llm("a", "p", "m", 2, model, workspace_home=home)
            injector = Injector(landing, second, **PASSES[points])
            reached = []  # what each interrupt said (its traceback would keep the call's frames)
            del ctrl_c[:]
            calls_hung = len(hung)
            with interrupting_itself(noted):
                try:
                    try:
                        assert drive(agent, injector, hung) == "done"
                    except KeyboardInterrupt as error:
                        reached.append(str(error))
                except KeyboardInterrupt as error:  # the second, after the first left the driver
                    reached.append(str(error))
            if not injector.fired:
                agent.close()
                break  # the call ended before this point: every point was tried
            where = injector.points[-1]
            landed.add(where.split(":")[0])
            hung[calls_hung:] = [f"{where}: {what}" for what in hung[calls_hung:]]
            assert reached and reached[0] in ("injected", ""), where  # reached the caller
            assert len(ctrl_c) == second, where  # the second Ctrl-C came (and none else)
            # A task that asyncio lost keeps its call until it is collected.
            eventually(lambda: (gc.collect(), sorted(freed) == sorted(made))[1], f"the free ({where})")
            assert len(set(freed)) == len(freed), where  # each future freed once
            agent.close()
            settled(where, before, model)
            assert swallowed == [], where
            del made[:], freed[:]
    finally:
        sys.unraisablehook = hook
    assert hung == [], "\n".join(hung)
    assert handles.unknown_releases == unknown_releases
    # The table went through the whole path: the driver's polls, the
    # completion and the free (and, under asyncio, taking the arguments).
    expected = {"call finish", "c_return finish", "c_return take"}
    expected |= {"call finish_async", "call _export"} if drive is run_under_a_loop else {"call finish_blocking"}
    if points == "and what it calls" and drive is run_under_a_loop and ASYNCIO_FLAVOUR != "uvloop":
        expected |= {"call add_reader", "call remove_reader"}  # the event loop's own code (uvloop's is C)
    assert expected <= landed, sorted(expected - landed)  # points the table never reached


class Tools(vesk_py.VeskToolHandler):
    def execute(self, name, arguments_json, agent_dir, workspace_dir, sessions_dir):
        return "ok"


class Memory(vesk_py.VeskMemoryHandler):
    def record(self, *args):
        pass

    def recall(self, *args):
        return []

    def flush(self, *args):
        pass

    def consolidate(self, *args):
        pass


class Steps(vesk_py.VeskStepHandler):
    def on_step(self, step):
        pass


class Loop(vesk_py.VeskAgentLoopHandler):
    def run(self, request_json):
        return "looped"


class Parts:
    """An agent with a model of its own, handlers to pass, and every object
    a call makes."""

    def __init__(self, home):
        self.home = home
        self.model, self.tools, self.memory, self.steps, self.loop = Echo(), Tools(), Memory(), Steps(), Loop()
        self.agent = vesk_py.VeskAgent.with_llm("a", "p", "m", 2, self.model, workspace_home=home)
        self.made = []
        self.hung = []  # for run_to_end

    def handlers(self):
        return self.model, self.tools, self.memory, self.steps, self.loop


TASK = json.dumps({"id": "t", "target": {"type": "agent_id", "value": "a"}, "prompt": "p"})
OTHER_CALLS = {
    "constructor": lambda p: p.made.append(vesk_py.VeskAgent.with_tools_memory_and_llm(
        "b", "p", "m", 2, [vesk_py.VeskTool("t", "d", "{}")], p.tools, ["notes"], p.memory, p.model,
        workspace_home=p.home)),
    "configure_workflow": lambda p: p.agent.configure_workflow("a", ["writes"]),
    "set_agent_loop_handler": lambda p: p.agent.set_agent_loop_handler(p.loop),
    "copy": lambda p: p.made.append(copy.copy(p.agent)),
    "runtime": lambda p: p.made.append(vesk_py.VeskWorkflowRuntime([p.agent], [TASK], [], p.home)),
    "run_with_events": lambda p: run_to_end(p.agent.run_with_events("s", "hi", p.steps), hung=p.hung),
    "runtime call": lambda p: run_to_end(p.made[0].start_json(json.dumps({"workflow_id": "none"})), hung=p.hung),
}


# The event loop's pass only for the calls that a loop drives.
CALLS_AND_PASSES = [pytest.param(call, points, id=f"{call}-{points}") for call in OTHER_CALLS for points in PASSES
                    if call in ("run_with_events", "runtime call") or not PASSES[points].get("loop")]


@pytest.mark.parametrize("call, points", CALLS_AND_PASSES)
def test_an_interrupt_at_any_point_of_the_other_calls_gives_back_what_they_took(home, call, points):
    unknown_releases = handles.unknown_releases
    swallowed = []
    hook, sys.unraisablehook = sys.unraisablehook, swallowed.append
    before = descriptors(), live_event_loops()
    hung = []
    try:
        for landing in range(1, 100000):
            parts = Parts(home)
            if call == "runtime call":
                parts.made.append(vesk_py.VeskWorkflowRuntime([parts.agent], [TASK], [], home))
            injector = Injector(landing, **PASSES[points])
            reached = []
            try:
                with injector:
                    OTHER_CALLS[call](parts)
            except KeyboardInterrupt as error:
                reached.append(str(error))
            for obj in [parts.agent] + parts.made:
                obj.close()
            if not injector.fired:
                break
            where = injector.points[-1]
            hung += [f"{where}: {what}" for what in parts.hung]
            assert reached == ["injected"], where
            settled(where, before, *parts.handlers())
            assert swallowed == [], where
    finally:
        sys.unraisablehook = hook
    assert hung == [], "\n".join(hung)
    assert handles.unknown_releases == unknown_releases
    assert landing > 10  # the table went past the first points


class Released(Echo):
    """Answers once the test releases it."""

    def __init__(self):
        self.release = threading.Event()

    def complete(self, model, messages_json, tools_json):
        self.release.wait(60)
        return "done"


@pytest.mark.skipif(ASYNCIO_FLAVOUR == "uvloop", reason="uvloop's loop takes no attribute of a test's")
def test_a_task_cancelled_as_it_waits_ends_though_asyncio_lost_its_wake_up(home):
    # Cancelling the awaiting task cancels the watch's waiter, whose wake-up
    # of the task asyncio schedules with loop.call_soon: an interrupt at its
    # start loses it. The task still ends, with CancelledError, once its
    # call is answered and the loop runs.
    model = Released()
    agent = vesk_py.VeskAgent.with_llm("a", "p", "m", 2, model, workspace_home=home)
    loop = asyncio.new_event_loop()
    reports = kept_reports(loop)
    task = loop.create_task(agent.run("s", "hi"))
    while not (running_calls and next(iter(running_calls)).watched):
        loop.run_until_complete(asyncio.sleep(0.001))

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    loop.call_soon = interrupted
    with pytest.raises(KeyboardInterrupt):
        task.cancel()
    del loop.call_soon
    model.release.set()
    give_up = time.monotonic() + ENDS_WITHIN
    while not task.done() and time.monotonic() < give_up:
        loop.call_later(0.01, loop.stop)
        loop.run_forever()
    assert task.cancelled() and reports == [], (task, reports)
    assert watched_by(loop) == []
    loop.close()
    agent.close()
    eventually(lambda: given_back(model) and not running_calls, "the call finished")


def test_objects_dropped_unclosed_go_with_no_code_of_the_module_to_interrupt(home):
    # Their references are freed by the answer thread, which a weakref's
    # callback (a method of a queue, written in C) tells as they are
    # collected: no finaliser of Python code runs, so no interrupt can cut
    # the free short.
    model = Echo()
    agent = vesk_py.VeskAgent.with_llm("a", "p", "m", 2, model, workspace_home=home)
    runtime = vesk_py.VeskWorkflowRuntime([agent], [TASK], [], home)
    injector = Injector(1, called=True, collector=True)
    with injector:
        del agent, runtime
        gc.collect()
    assert injector.points == []
    eventually(lambda: given_back(model), "the model handler")


# Real SIGINTs at random every 1 to 5 ms for `seconds`, while the main
# thread makes fast calls one after another, each a task run under
# loop.run_until_complete, and the loop goes on after each KeyboardInterrupt,
# as a notebook's does: the next call's run also runs the tasks that an
# interrupt left waiting. Then ("runs on") the loop runs on until every
# call's task has ended, with a reply or an error: each ends once the worker
# has answered its call, so one still waiting lost its wake (which, and how
# many, are printed); or ("closed") the loop is closed at once with its tasks
# left as the storm left them (Ctrl-C, then loop.close()). Either way, once
# the agent is closed the count of running calls must come back to zero and
# its handler be given back; once the loop is gone, no pipe end opened since
# the start be left, and no event loop alive; every session file must read;
# and the exit must not wait for anything.
SIGNAL_SCRIPT = """
import os, sys
if os.environ.get("VESK_PY_ASYNCIO") == "python":
    sys.modules["_asyncio"] = None
import asyncio, atexit, gc, glob, json, random, re, signal, stat, threading, time, weakref
# The warnings module imports tracemalloc as it shows its first warning (a
# coroutine never started, whose task the closed loop drops, is one): a
# coroutine collected during that import would find it half imported.
import tracemalloc
if os.environ.get("VESK_PY_ASYNCIO") == "uvloop":
    import uvloop
    asyncio.set_event_loop_policy(uvloop.EventLoopPolicy())
atexit.register(lambda: print("held at the end of the exit:", len(sys.modules["vesk_py._callbacks"].handles)))
import vesk_py
from vesk_py.future import running_calls

home, seconds, leave, tests = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]
sys.path.insert(0, tests)
from asyncio_losses import LostForGood

class Model(vesk_py.VeskLlmHandler):
    def complete(self, model, messages_json, tools_json):
        return "done"

# The pipe ends the process holds, which is what a call borrows (a file the
# library's worker opens for a moment as it writes a session is none), each
# number with the pipe it is an end of.
def pipes():
    found = {}
    for name in os.listdir("/proc/self/fd" if os.path.isdir("/proc/self/fd") else "/dev/fd"):
        try:
            status = os.fstat(int(name))
        except OSError:  # the listing's own, closed since
            continue
        if stat.S_ISFIFO(status.st_mode):
            found[int(name)] = (status.st_dev, status.st_ino)
    return found

model = Model()
model_ref = weakref.ref(model)
agent = vesk_py.VeskAgent.with_llm("a", "p", "m", 2, model, workspace_home=home)
del model
at_start = pipes()
hooks_at_start = sys.get_asyncgen_hooks()
loop = asyncio.new_event_loop()
# What the loop reports, as text (the report would keep its task alive), and
# not through logging: an interrupt that landed in logging could leave its
# lock held for the next report.
reports = []
loop.set_exception_handler(lambda loop, context: reports.append(
    f"{context.get('message')} {context.get('exception')!r}"))
main = threading.main_thread().ident

started = threading.Event()

def fire():
    started.wait()
    pick = random.Random(20261215)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(pick.uniform(0.0002, 0.002))
        signal.pthread_kill(main, signal.SIGINT)

# A program's own SIGINT handler (set whatever this process inherited, SIGINT
# ignored included), which raises only while a call runs (an interrupt
# anywhere in this script's loop would end the script), so that every
# interrupt lands somewhere in a call: the module's code, asyncio's or the
# interpreter's.
in_a_call = False

def interrupt(signum, frame):
    if in_a_call:
        raise KeyboardInterrupt

signal.signal(signal.SIGINT, interrupt)
firing = threading.Thread(target=fire)
firing.start()
started.set()
calls = 0
waiting = {}  # call number -> its task, until the task has ended

# The numbers of the calls whose task asyncio refused a step. After a run
# that left asyncio's record of the running task set (an interrupt in a
# pure-Python task's step, as it took the task off the record), asyncio
# refused every later step of that run: those reports are asyncio's own.
refused = set()

def refused_steps(reports_of_the_run):
    for report in reports_of_the_run:
        refusal = re.search(r"Cannot enter into task <Task \\w+ name='call (\\d+)'", report)
        if refusal is not None:  # anything else is a fault
            refused.add(int(refusal.group(1)))
            reports.remove(report)

# The tasks not ended; an error that ended one is retrieved (a task whose
# error nobody retrieved is reported as it goes). On this open loop, where
# nothing cancels a task, a call ends with its reply or with the Ctrl-C that
# landed in its task: any other error (the call handed over, cancelled) is
# a fault, kept in `failed`.
failed = []

def still_waiting(tasks):
    for task in tasks.values():
        if task.done() and not task.cancelled() and not isinstance(task.exception(), (type(None), KeyboardInterrupt)):
            failed.append(repr(task.exception()))
    return {number: task for number, task in tasks.items() if not task.done()}

# Each call a session of its own: every turn then costs the worker the same,
# however many came before (a session is written whole at each turn, so a
# few long ones would leave the worker further behind the calls the longer
# the storm lasts).
while firing.is_alive():
    calls += 1
    waiting[calls] = task = loop.create_task(agent.run(f"s{calls}", "hi"), name=f"call {calls}")
    reported = len(reports)
    try:
        in_a_call = True
        loop.run_until_complete(task)
        in_a_call = False
    except KeyboardInterrupt:
        in_a_call = False
    except RuntimeError:
        # An interrupt inside run_until_complete can leave its stop behind,
        # which ends the next run early; that call's task goes on with the
        # loop's next run.
        in_a_call = False
    # An interrupt in run_forever's `finally`, after it stopped running the
    # loop, can leave the thread's running loop set (pure-Python asyncio: no
    # later run starts): asyncio's own state, put back as it was.
    if asyncio.events._get_running_loop() is not None:
        asyncio.events._set_running_loop(None)
    # So can one in a pure-Python task's step leave asyncio's record of the
    # running task set (no later step of the loop runs): put back too.
    if asyncio.tasks._current_tasks.pop(loop, None) is not None:
        refused_steps(reports[reported:])
    waiting = still_waiting(waiting)
del task
firing.join()
if leave == "runs on":
    # The worker answers the calls in turn, given-up ones included, so on a
    # slow machine it is still catching up for a while: the loop runs on for
    # as long as calls are still being answered, and a minute in which none
    # was means that the tasks still waiting wait for a wake that was lost.
    # A task whose step asyncio itself lost or refused never steps again,
    # whatever the module does: set apart, with why, once that held after
    # two rounds of the loop in a row and no watch of its call is left
    # (which may yet wake it: the module runs a wake-up that asyncio lost
    # again as the watch fires, once the worker has answered).
    lost, lost_for_good = {}, {}
    answered, quiet_since = None, time.monotonic()

    def watched(task):
        for call in list(running_calls):
            watch = call.watch and call.watch()
            if watch is not None and watch.task is task and call.watched:
                return True
        return False

    while waiting and time.monotonic() - quiet_since < 60:
        loop.call_later(0.01, loop.stop)
        loop.run_forever()
        waiting = still_waiting(waiting)
        for number, task in list(waiting.items()):
            why = lost_for_good.setdefault(number, LostForGood())(
                loop, task, "asyncio refused its step" if number in refused else None)
            if why is not None and not watched(task):
                lost[number] = (waiting.pop(number), why)
        if answered != (len(waiting), len(running_calls)):
            answered, quiet_since = (len(waiting), len(running_calls)), time.monotonic()
    lost_for_good.clear()  # each holds what its task awaited
    if waiting:
        print(f"{len(waiting)} of {calls} calls never ended:", sorted(waiting)[:20], next(iter(waiting.values())))
    else:
        print("every call ended")
    for task, why in lost.values():
        print(f"{task.get_name()}: {why}", file=sys.stderr)
        task._log_destroy_pending = False  # dropped with its loop, as asyncio left it
        if why == "asyncio lost the task's first step":
            task.get_coro().close()  # never started: not reported as never awaited
    for task in waiting.values():
        task.cancel()
    task = None  # a task keeps its loop
    if waiting:
        loop.call_later(1, loop.stop)
        loop.run_forever()
print("no call failed otherwise" if not failed else f"{len(failed)} calls failed: {failed[:5]}")
loop.close()
waiting.clear()  # a task keeps its loop
if leave == "runs on":
    lost.clear()
agent.close()  # hands over the calls left waiting in the closed loop

def eventually(condition):
    # The calls left queued are run one after another: on a slow machine
    # (a sanitizer build) that takes a while.
    give_up = time.monotonic() + 240
    while not condition() and time.monotonic() < give_up:
        time.sleep(0.002)
    return condition()

print("count back to zero" if eventually(lambda: len(running_calls) == 0) else f"still counted: {len(running_calls)}")
print("given back" if eventually(lambda: model_ref() is None) else "still held")
# An interrupt that lands in run_forever's `finally` after it stopped running
# the loop and before it put back the thread's async generator hooks leaves
# the loop's own hooks there, and every later run then puts those back: they
# keep the loop alive. That is asyncio's, not the module's: the hooks of the
# start are put back.
sys.set_asyncgen_hooks(*hooks_at_start)
del loop

def event_loops():
    gc.collect()
    return sum(isinstance(obj, asyncio.AbstractEventLoop) for obj in gc.get_objects())

print("no event loop alive" if eventually(lambda: event_loops() == 0) else f"event loops alive: {event_loops()}")
# Closing a loop with tasks pending is what "closed" does: asyncio reports
# each as it goes. Any other report (an exception in a callback, a task
# stepped twice) is a fault.
if leave == "closed":
    reports = [report for report in reports if not report.startswith("Task was destroyed but it is pending!")]
print("the loop reported nothing" if not reports else f"the loop reported {len(reports)} times: {reports[:5]}")
# A pipe's read end left to the collector closes as it is collected. An end
# the process held at the start is none of a call's, whether or not it is
# still open: a call's pipe takes only numbers that nothing holds, and the
# environment a test runs in may hold a pipe of its own for a while.
def pipes_left():
    gc.collect()
    left = sorted(fd for fd, pipe in pipes().items() if at_start.get(fd) != pipe)
    return "" if not left else f"pipe ends left: {len(left)} {left[:20]}"

print("descriptors back" if eventually(lambda: not pipes_left()) else pipes_left())
sessions = glob.glob(os.path.join(home, "**", "sessions", "*.json"), recursive=True, include_hidden=True)
for path in sessions:
    json.load(open(path))
print("every session reads" if sessions else "no session file found")
"""

# The lines the script prints at its end, after what "runs on" prints first.
SIGNAL_SCRIPT_END = ["no call failed otherwise", "count back to zero", "given back", "no event loop alive",
                     "the loop reported nothing", "descriptors back", "every session reads",
                     "held at the end of the exit: 0"]


@pytest.mark.parametrize("leave", ["runs on", "closed"])
def test_real_interrupts_every_few_milliseconds_leave_every_call_whole(tmp_path, leave):
    process = start_ignoring_ctrl_c([sys.executable, "-c", SIGNAL_SCRIPT, str(tmp_path), "5", leave,
                                     os.path.dirname(os.path.abspath(__file__))],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    status, out, err = outcome(process, timeout=900)
    assert status == 0, err
    expected = (["every call ended"] if leave == "runs on" else []) + SIGNAL_SCRIPT_END
    assert out.splitlines() == expected, err
    assert "ctypes callback" not in err
    assert [line for line in err.splitlines() if line.startswith("vesk_py:")] == []
    # Nothing reported as the collector closes the calls' coroutines (whose
    # loops the "closed" storm drops with tasks pending).
    assert "Exception ignored in: <coroutine object" not in err, err


# The tables and storms above once more with the pure-Python Future and Task
# (as where the C _asyncio module is unavailable), and the tables with
# uvloop's event loop: each in a pytest run of its own, as the choice is
# made before asyncio is imported. The storms do not run under uvloop: an
# interrupt in uvloop's own setup of a run (_setup_or_resume_signals)
# leaves its loop marked as running, and no later run of it starts. Under a
# sanitizer, whose runs are there for the library, only the pure-Python
# storms and the lost wake-up of a cancel: the tables check the module's
# own logic, which the plain run checks in full.
VARIANTS = {"python": "(any_point_of_a_call and run_under_a_loop) or other_calls or every_few_milliseconds "
                      "or lost_its_wake_up",
            "uvloop": "(any_point_of_a_call and run_under_a_loop) or other_calls"}
UNDER_A_SANITIZER_VARIANTS = {"python": "every_few_milliseconds or lost_its_wake_up"}


@pytest.mark.skipif(ASYNCIO_FLAVOUR != "", reason="a variant's own run")
@pytest.mark.parametrize("flavour", VARIANTS)
def test_the_tables_and_storms_hold_with_pure_python_futures_and_under_uvloop(flavour):
    if flavour == "uvloop":
        pytest.importorskip("uvloop")
    selected = (UNDER_A_SANITIZER_VARIANTS if UNDER_A_SANITIZER else VARIANTS).get(flavour)
    if selected is None:
        pytest.skip("the tables check the module's own logic, which the plain run checks")
    env = {name: value for name, value in os.environ.items() if name != "VESK_PY_HANG_REPORT"}
    process = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", __file__,
                              "-k", selected], env=dict(env, VESK_PY_ASYNCIO=flavour),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=1800)
    assert process.returncode == 0, process.stdout[-20000:]


# The answer thread starts with the first call a process makes. An interrupt
# at any point of starting it (the standard library's code included) leaves
# it either started and known, or not started, so that a later call starts
# it: never two threads on one inbox, never none. The child prints whether
# the interrupt fired, the threads serving the inbox, the threads the module
# knows and the threads started (the system's, less those there before),
# once every thread started serves (a thread runs a while after it was
# started) or a minute has passed.
START_SCRIPT = """
import sys, time
sys.path.insert(0, sys.argv[2])
from conftest import answer_threads, os_threads
from test_interrupts import Injector
from vesk_py import future

before = os_threads()
injector = Injector(int(sys.argv[1]), called=True)
try:
    with injector:
        future._answers.start()
except KeyboardInterrupt:
    pass
future._answers.start()  # the next call
started = lambda: len(future._answers.threads) if before is None else os_threads() - before
give_up = time.monotonic() + 60
while answer_threads() < started() and time.monotonic() < give_up:
    time.sleep(0.001)
print("fired" if injector.fired else "unfired", answer_threads(), len(future._answers.threads), started())
"""


def test_an_interrupt_while_the_answer_thread_starts_leaves_exactly_one():
    tests = os.path.dirname(os.path.abspath(__file__))
    for landing in range(1, 100):
        process = subprocess.run([sys.executable, "-c", START_SCRIPT, str(landing), tests],
                                 capture_output=True, text=True, timeout=120)
        assert process.returncode == 0, process.stderr
        fired, threads, known, started = process.stdout.split()
        assert (threads, known, started) == ("1", "1", "1"), (landing, process.stdout)
        if fired == "unfired":
            break
    assert landing > 2
