"""The future drivers against a stand-in for one future of the library that
keeps its callback the way the library's futures do, answering through the
module's real C callbacks from the polling thread or from other threads."""

import asyncio
import ctypes
import gc
import threading

import pytest

import vesk_py
from conftest import ASYNCIO_FLAVOUR, eventually
from vesk_py import future
from vesk_py._ffi import POLL_READY, POLL_WAKE, CallStatus
from vesk_py.future import FutureFamily, running_calls


class ModelFamily(FutureFamily):
    """A buffer family over one future, handle 7, scheduled as the library
    schedules its futures: a poll answers Ready once the answer is there,
    Wake if a wake came since the last poll, and otherwise keeps its
    callback, answering a callback it replaces with Ready; a wake calls the
    kept callback with Wake (or is remembered); free answers a kept callback
    with Ready. Each callback is called exactly once, a kept one under the
    stand-in's lock (as the library calls its kept callbacks under its
    scheduler lock, which orders a worker's write to a call's pipe before
    the driver's next poll or free, and so before the pipe closes).

    `during_poll(poll_number)` runs inside each poll before it answers (to
    answer or wake from another thread meanwhile, or to raise);
    `before_keeping(poll_number, callback)` runs once a poll has found nothing to
    answer and before it keeps its callback, where a wake still reaches the
    callback kept until then, as in the library; `after_keeping(poll_number,
    callback)` once it kept it. The log says "replaced" and the kind of
    callback whenever a poll replaces a kept one."""

    def __init__(self, outcome=b"reply"):
        super().__init__(vesk_py._lib, vesk_py.buffers, "buffer")
        self.outcome = outcome  # bytes, or (code, message)
        self.ready = False
        self.woken = False
        self.kept = None
        self.lock = threading.Lock()
        self.during_poll = lambda number: None
        self.before_keeping = lambda number, callback: None
        self.after_keeping = lambda number, callback: None
        self.log = []
        self.running = []  # the count of running calls at each poll
        self.poll = self._poll
        self.free = self._free
        self._complete = self._do_complete

    def _poll(self, handle, callback, data):
        self.log.append("poll")
        self.running.append(len(running_calls))
        number = self.log.count("poll")
        self.during_poll(number)
        with self.lock:
            answer = POLL_READY if self.ready else None
        if answer is None:
            self.before_keeping(number, callback)
            with self.lock:
                replaced = None
                if self.woken:
                    self.woken, answer = False, POLL_WAKE
                else:
                    replaced, self.kept = self.kept, (callback, data)
                if replaced:
                    kinds = {id(future._APPEND): "list", id(future._WRITE): "pipe", id(future._PUT): "queue"}
                    self.log.append(f"replaced {kinds.get(id(replaced[0]), 'inbox')}")
                    replaced[0](replaced[1], POLL_READY)
        if answer is not None:
            callback(data, answer)
        else:
            self.after_keeping(number, callback)

    def wake(self):
        with self.lock:
            kept, self.kept = self.kept, None
            if kept is None:
                self.woken = True
            else:
                kept[0](kept[1], POLL_WAKE)

    def answer(self):
        """The worker's reply arrives."""
        self.ready = True
        self.wake()

    def answer_from_another_thread(self, delay=0.0):
        threading.Timer(delay, self.answer).start()

    def answer_now_from_another_thread(self):
        self.now_from_another_thread(self.answer)

    @staticmethod
    def now_from_another_thread(act):
        acting = threading.Thread(target=act)
        acting.start()
        acting.join()

    def _free(self, handle):
        self.log.append("free")
        with self.lock:
            kept, self.kept = self.kept, None
            if kept:
                kept[0](kept[1], POLL_READY)

    def _do_complete(self, handle, status_ref):
        self.log.append("complete")
        status = ctypes.cast(status_ref, ctypes.POINTER(CallStatus)).contents
        if isinstance(self.outcome, bytes):
            return vesk_py.buffers.from_bytes(self.outcome)
        status.code, message = self.outcome
        status.error_buf = vesk_py.buffers.from_str(message)
        return vesk_py._ffi.ByteBuffer()


def run_in_thread(family):
    return vesk_py.wait(family, 7)


def run_in_asyncio(family):
    return asyncio.run(vesk_py.wait_async(family, 7))


DRIVERS = [run_in_thread, run_in_asyncio]


def answered_before_the_first_poll(family):
    family.ready = True


def answered_later_from_another_thread(family):
    family.answer_from_another_thread(0.02)


def answered_during_the_first_poll(family):
    family.during_poll = lambda number: number == 1 and family.answer_now_from_another_thread()


# A wake, unlike the answer, is given at a point of the driver's path that
# the scenario names, never after a delay: where a delayed wake lands
# depends on the machine's speed, and a wake that reaches the driver's
# list.append poll while its waiting poll looks at the future takes the
# driver down another path (answered_as_the_waiting_poll_keeps_its_callback).

def woken_during_the_first_poll_then_answered(family):
    def during(number):
        if number == 1:
            family.now_from_another_thread(family.wake)
        elif number == 2:
            family.answer_from_another_thread(0.02)
    family.during_poll = during


def woken_twice_then_answered(family):
    # Each from another thread once the driver waits: once its waiting poll
    # (not a list.append one, which it looks at at once) kept its callback.
    steps = [family.wake, family.wake, family.answer]

    def after_keeping(number, callback):
        if callback is not future._APPEND and steps:
            threading.Thread(target=steps.pop(0)).start()
    family.after_keeping = after_keeping


def answered_as_the_waiting_poll_keeps_its_callback(family):
    # The answer comes after the poll the driver waits on has looked at the
    # future and before it keeps its callback: the wake reaches the callback
    # kept until then (for asyncio, the list.append poll that the pipe poll
    # replaces), not the one the driver waits on.
    family.before_keeping = lambda number, callback: callback in (future._WRITE, future._PUT) and family.answer()


SCENARIOS = [answered_before_the_first_poll, answered_later_from_another_thread, answered_during_the_first_poll,
             woken_during_the_first_poll_then_answered, woken_twice_then_answered,
             answered_as_the_waiting_poll_keeps_its_callback]


@pytest.mark.parametrize("drive", DRIVERS)
@pytest.mark.parametrize("scenario", SCENARIOS)
def test_polls_until_answered_then_completes_and_frees_once(drive, scenario):
    family = ModelFamily()
    before = len(running_calls)
    scenario(family)
    assert drive(family) == b"reply"
    assert family.log[-2:] == ["complete", "free"] and family.log.count("free") == 1, family.log
    # It replaces no poll whose answer it waits for: only a list.append poll
    # that the future kept, whose list it then looks at.
    assert not {"replaced pipe", "replaced queue"} & set(family.log), family.log
    assert family.kept is None  # no callback of the call is left with the future
    assert family.running == [before + 1] * family.log.count("poll")  # counted from the first poll ...
    assert len(running_calls) == before  # ... until it ended


def test_a_wake_during_a_poll_still_lets_other_tasks_run():
    family = ModelFamily()
    family.during_poll = lambda number: family.wake() if number < 5 else family.answer()
    ticks = []

    async def main():
        async def ticker():
            while True:
                ticks.append(len(family.log))
                await asyncio.sleep(0)

        other = asyncio.ensure_future(ticker())
        await asyncio.sleep(0)
        result = await vesk_py.wait_async(family, 7)
        other.cancel()
        return result

    assert asyncio.run(main()) == b"reply"
    assert len(set(ticks)) >= 4  # the other task ran between the polls


@pytest.mark.parametrize("drive", DRIVERS)
@pytest.mark.parametrize("outcome, error, text", [
    ((2, "Failed to convert arg 'capabilities':\nshort"), vesk_py.VeskError,
     "Failed to convert arg 'capabilities':\nshort"),
    ((3, ""), vesk_py.CallCancelledError, "call was cancelled"),
    ((9, "odd"), vesk_py.VeskError, "unexpected status 9: odd"),
])
def test_failed_status_raises_and_still_frees_once(drive, outcome, error, text):
    family = ModelFamily(outcome)
    family.ready = True
    before = len(running_calls)
    with pytest.raises(error) as raised:
        drive(family)
    assert str(raised.value) == text
    assert family.log == ["poll", "complete", "free"]
    assert len(running_calls) == before


def cancel_the_task(family):
    async def main():
        task = asyncio.ensure_future(vesk_py.wait_async(family, 7))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    asyncio.run(main())


def interrupt_the_wait(family):
    def during(number):
        if number == 1:
            raise KeyboardInterrupt("Ctrl-C")
    family.during_poll = during
    with pytest.raises(KeyboardInterrupt):
        vesk_py.wait(family, 7)
    family.during_poll = lambda number: None


@pytest.mark.parametrize("give_up", [cancel_the_task, interrupt_the_wait])
@pytest.mark.parametrize("answer", ["later", "at once", "as the answer thread's poll keeps its callback"])
def test_a_given_up_call_counts_until_answered_then_is_freed_once(give_up, answer):
    # The worker still carries out a call whose driver gave up (Ctrl-C, a
    # cancelled task): the exit must count it while it runs, and its future
    # is freed as soon as the worker has answered, also when the answer
    # comes in the moment the call is handed over, or while the answer
    # thread's poll that replaces its list poll looks at the future: the
    # wake then reaches the list, not the poll that waits for it.
    family = ModelFamily()
    before = len(running_calls)
    if answer.startswith("as the"):
        family.before_keeping = lambda number, callback: callback is future._answers.notify and family.answer()
    give_up(family)
    if answer == "at once":
        family.answer()
    elif answer == "later":
        eventually(lambda: family.kept is not None and family.log.count("poll") >= 2, "the answer thread's poll")
        assert len(running_calls) == before + 1
        assert "free" not in family.log
        family.answer()
    eventually(lambda: "free" in family.log, "the free")
    assert family.log.count("free") == 1 and "complete" not in family.log
    eventually(lambda: len(running_calls) == before, "the count")
    assert family.kept is None


def never_run(family):
    async def main():
        task = asyncio.ensure_future(vesk_py.wait_async(family, 7))
        task.cancel()  # before its coroutine first ran
        with pytest.raises(asyncio.CancelledError):
            await task
    asyncio.run(main())


def never_awaited(family):
    vesk_py.wait_async(family, 7).close()


@pytest.mark.parametrize("leave", [never_run, never_awaited])
def test_a_future_whose_wait_async_never_ran_is_freed(leave):
    # The handle belongs to wait_async from its call: with nothing polled,
    # nothing reached a worker, and the answer thread frees it at once as
    # the coroutine goes. A pure-Python task cancelled before its first step
    # keeps its coroutine in a cycle (the error it was cancelled with holds
    # the task's frame) until the collector runs: collected there.
    family = ModelFamily()
    leave(family)
    collect = gc.collect if ASYNCIO_FLAVOUR == "python" and leave is never_run else lambda: None
    eventually(lambda: (collect(), "free" in family.log)[1], "the free")
    assert family.log == ["free"]


def test_the_answer_thread_goes_on_after_an_asynchronous_exception(capsys):
    # An exception aimed at the answer thread (as a debugger or a watchdog
    # may do) lands wherever it next checks: the item in hand is taken
    # again, and the thread keeps serving.
    family = ModelFamily()
    thread_id = future._answers.threads[0]
    set_async_exc = ctypes.pythonapi.PyThreadState_SetAsyncExc
    set_async_exc.argtypes = [ctypes.c_ulong, ctypes.py_object]
    family.during_poll = lambda number: number == 2 and set_async_exc(thread_id, KeyboardInterrupt)
    cancel_the_task(family)  # the answer thread's first poll raises the exception aimed at it
    err = []
    eventually(lambda: err.append(capsys.readouterr().err) or "vesk_py: the answer thread was interrupted:" in
               "".join(err), "the report")
    eventually(lambda: family.kept is not None and type(family.kept[1]) is future._Answer, "the answer thread's poll")
    family.answer()
    eventually(lambda: "free" in family.log, "the free")
    assert family.log.count("free") == 1


class Served:
    """An item for the answer thread that says when the thread took it."""

    def __init__(self):
        self.done = threading.Event()

    def advance(self):
        self.done.set()


def served_soon():
    """Whether the answer thread takes an item handed to it now: one that
    spins on an earlier item never does."""
    served = Served()
    future._answers.give_up(served)
    return served.done.wait(30)


def a_coroutine(home):
    agent = vesk_py.VeskAgent.with_llm("a", "p", "m", 2, vesk_py.VeskLlmHandler(), workspace_home=home)
    agent.close()  # the coroutine is made, never run: the closed agent is never reached
    return agent.run("s", "hi")


RUN_IT = ("drives the future handle of an export called by hand, not a coroutine; run a coroutine such as "
          "agent.run(...) with asyncio.run(...), or await it in a coroutine")


@pytest.mark.parametrize("driver", ["wait", "wait_async"])
@pytest.mark.parametrize("arguments, error, text", [
    (lambda home: (vesk_py.futures["buffer"], "not a handle"), TypeError, "the handle must be an int, not str"),
    (lambda home: (None, 12345), TypeError,
     'the family must be a FutureFamily, such as vesk_py.futures["buffer"], not NoneType'),
    (lambda home: (vesk_py.futures["buffer"],), TypeError, "the handle must be an int, not NoneType"),
    (lambda home: (vesk_py.futures["buffer"], True), TypeError, "the handle must be an int, not bool"),
    (lambda home: (vesk_py.futures["buffer"], -1), ValueError, "the handle must be from 1 to 2**64 - 1, not -1"),
    (lambda home: (vesk_py.futures["buffer"], 0), ValueError, "the handle must be from 1 to 2**64 - 1, not 0"),
    (lambda home: (vesk_py.futures["buffer"], 1 << 64), ValueError,
     f"the handle must be from 1 to 2**64 - 1, not {1 << 64}"),
    (lambda home: (a_coroutine(home),), TypeError, RUN_IT),
], ids=["a text handle", "no family", "no handle", "a bool handle", "a negative handle", "handle 0", "handle 2**64",
        "a coroutine"])
def test_arguments_that_are_no_future_raise_at_once_and_leave_the_answer_thread_free(home, capsys, recwarn, driver,
                                                                                   arguments, error, text):
    # Nothing is polled, nothing is reported, the coroutine is not left
    # never awaited, and the answer thread goes on serving.
    with pytest.raises(error) as raised:
        getattr(vesk_py, driver)(*arguments(home))
    assert str(raised.value) == f"vesk_py.{driver}" + (" " if text == RUN_IT else ": ") + text
    gc.collect()
    assert served_soon()
    assert capsys.readouterr().err == ""
    assert [str(warning.message) for warning in recwarn] == []


class FailsEveryTime:
    """An item whose handling raises on every attempt (a fault)."""

    def __init__(self):
        self.attempts = 0

    def advance(self):
        self.attempts += 1
        raise ValueError("a fault in handling it")


def test_an_item_that_fails_every_time_is_reported_once_and_the_items_behind_it_are_served(monkeypatch):
    reports = []
    monkeypatch.setattr(future, "write_report", reports.append)
    failing = FailsEveryTime()
    future._answers.give_up(failing)
    family = ModelFamily()
    cancel_the_task(family)  # a given-up call, behind the failing item
    family.answer()
    eventually(lambda: "free" in family.log, "the free of the call behind it")
    assert served_soon()
    assert failing.attempts == 2  # once more, then given up
    assert len(reports) == 1 and "gave up an item that failed twice" in reports[0], reports
    assert "ValueError: a fault in handling it" in reports[0]


def test_a_call_handed_over_from_outside_its_task_has_one_driver_at_a_time():
    # The hand-over of a call whose task can no longer run it (its loop
    # closed, the exit) may come from another thread while the task is
    # inside a poll: it waits for that poll, and from then on the task
    # finds the call handed over and the answer thread alone drives it.
    family = ModelFamily()
    polling, overlaps, handed = [], [], threading.Event()

    def poll(handle, callback, data):
        overlaps.append(len(polling))
        polling.append(threading.get_ident())
        try:
            family._poll(handle, callback, data)
        finally:
            polling.remove(threading.get_ident())

    def during(number):
        if number == 1:
            call = next(iter(running_calls))
            threading.Thread(target=lambda: (call.hand_over(), handed.set())).start()
            assert not handed.wait(0.5)  # it waits for this poll
    family.poll = poll
    family.during_poll = during
    with pytest.raises(RuntimeError, match="the call was handed over"):
        run_in_asyncio(family)
    assert handed.wait(30)
    family.answer()
    eventually(lambda: "free" in family.log, "the free")
    assert max(overlaps) == 0 and family.log.count("free") == 1, family.log
