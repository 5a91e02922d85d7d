"""The future driver against a scripted stand-in for one result family: the
stand-in answers polls through the real C callback, from the polling thread
or from another thread, the way the library's futures do."""

import asyncio
import contextlib
import ctypes
import itertools
import sys
import threading

import pytest

import vesk_py
from conftest import eventually
from vesk_py._ffi import POLL_READY, POLL_WAKE, CallStatus
from vesk_py.future import FutureFamily, running_calls


class ScriptedFamily(FutureFamily):
    """Poll answers come from `answers`: "ready", "wake" (from the polling
    thread) or "thread-wake" (from another thread); "never" stores the
    callback until cancel or free answers it with Ready, and
    "never-interrupted" also raises KeyboardInterrupt, as Ctrl-C landing as
    the poll returns does."""

    def __init__(self, answers, outcome):
        super().__init__(vesk_py._lib, vesk_py.buffers, "buffer")
        self.answers = list(answers)
        self.outcome = outcome  # bytes, or (code, message)
        self.log = []
        self.running = []  # the count of running calls at each poll
        self.stored = None
        self.poll = self._poll
        self.cancel = self._cancel
        self.free = self._free
        self._complete = self._do_complete

    def _poll(self, handle, callback, data):
        answer = self.answers.pop(0)
        self.log.append(answer)
        self.running.append(len(running_calls))
        if answer == "ready":
            callback(data, POLL_READY)
        elif answer == "wake":
            callback(data, POLL_WAKE)
        elif answer == "thread-wake":
            threading.Thread(target=callback, args=(data, POLL_WAKE)).start()
        elif answer in ("thread-ready-before-return", "thread-wake-before-return"):
            code = POLL_READY if answer.startswith("thread-ready") else POLL_WAKE
            answering = threading.Thread(target=callback, args=(data, code))
            answering.start()
            answering.join()
        elif answer == "thread-ready-later":
            threading.Timer(0.02, callback, args=(data, POLL_READY)).start()
        else:
            self.stored = (callback, data)
            if answer == "never-interrupted":
                self.on_interrupt()
                raise KeyboardInterrupt("first")

    def _answer_stored(self):
        if self.stored:
            callback, data = self.stored
            self.stored = None
            callback(data, POLL_READY)

    def _cancel(self, handle):
        self.log.append("cancel")
        self._answer_stored()

    def _free(self, handle):
        self.log.append("free")
        self._answer_stored()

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


@pytest.mark.parametrize("drive", DRIVERS)
def test_polls_until_ready_then_completes_and_frees(drive):
    family = ScriptedFamily(["thread-wake", "wake", "ready"], b"reply")
    assert drive(family) == b"reply"
    assert family.log == ["thread-wake", "wake", "ready", "complete", "free"]


@pytest.mark.parametrize("drive", DRIVERS)
@pytest.mark.parametrize("answers", [
    ["thread-wake-before-return", "thread-ready-before-return"],
    ["thread-wake", "thread-ready-later"],
    ["wake", "wake", "thread-ready-later"],
])
def test_answers_from_other_threads_before_or_after_poll_returns(drive, answers):
    family = ScriptedFamily(answers, b"reply")
    assert drive(family) == b"reply"
    assert family.log == answers + ["complete", "free"]


def test_answers_during_poll_still_let_other_tasks_run():
    family = ScriptedFamily(["wake"] * 5 + ["ready"], b"reply")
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
    assert len(set(ticks)) >= 5  # the other task ran between the polls


@pytest.mark.parametrize("drive", DRIVERS)
@pytest.mark.parametrize("outcome, error, text", [
    ((2, "Failed to convert arg 'capabilities':\nshort"), vesk_py.VeskError,
     "Failed to convert arg 'capabilities':\nshort"),
    ((3, ""), vesk_py.CallCancelledError, "call was cancelled"),
])
def test_failed_status_raises_and_still_frees(drive, outcome, error, text):
    family = ScriptedFamily(["ready"], outcome)
    with pytest.raises(error) as raised:
        drive(family)
    assert str(raised.value) == text
    assert family.log == ["ready", "complete", "free"]


def test_a_cancelled_call_counts_as_running_until_answered_then_is_freed():
    # The worker still carries out a call whose task was cancelled (Ctrl-C
    # under asyncio.run): the exit must count it while it runs, and its
    # future is freed as soon as the worker has answered it, without waiting
    # for another call, so that it no longer holds its agent.
    family = ScriptedFamily(["never", "never"], b"unused")
    before = len(running_calls)

    async def main():
        task = asyncio.ensure_future(vesk_py.wait_async(family, 7))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    eventually(lambda: family.log == ["never", "never"], "the reaper's poll")  # polled again, not cancelled
    assert len(running_calls) == before + 1
    family._answer_stored()  # the worker answers
    eventually(lambda: family.log == ["never", "never", "free"], "the free")
    assert len(running_calls) == before


@pytest.mark.parametrize("drive", DRIVERS)
def test_a_second_interrupt_anywhere_in_giving_up_still_hands_the_call_over_once(drive):
    # Ctrl-C lands just after a poll, and a second one wherever the
    # interpreter can raise it next in this module's code while the driver
    # gives the call up: at a function's start, or as a call into C
    # returns. Each landing place in turn: the call must still count until
    # its answer, and be freed exactly once.
    for landing in itertools.count(1):
        family = ScriptedFamily(["wake", "never-interrupted", "never"], b"unused")
        before = len(running_calls)
        places = []

        def second_interrupt(frame, event, arg):
            if event in ("call", "c_return") and frame.f_code.co_filename == vesk_py.future.__file__:
                places.append(f"{event} in {frame.f_code.co_name}")
                if len(places) == landing:
                    sys.setprofile(None)
                    raise KeyboardInterrupt("second")

        family.on_interrupt = lambda: sys.setprofile(second_interrupt)
        try:
            with pytest.raises(KeyboardInterrupt):
                drive(family)
        finally:
            sys.setprofile(None)
        where = places[landing - 1] if len(places) >= landing else "nowhere"
        eventually(lambda: family.log == ["wake", "never-interrupted", "never"], f"the reaper's poll ({where})")
        assert len(running_calls) == before + 1, where
        family._answer_stored()
        eventually(lambda: family.log[-1] == "free", f"the free ({where})")
        assert family.log == ["wake", "never-interrupted", "never", "free"], where
        assert len(running_calls) == before, where
        if len(places) < landing:
            break  # the driver had given the call up before the second could land
    assert landing > 2


@pytest.mark.parametrize("drive, answers, outcome, error", [
    (run_in_thread, ["wake", "thread-ready-later"], b"reply", None),
    (run_in_asyncio, ["wake", "thread-ready-later"], b"reply", None),
    (run_in_thread, ["ready"], (2, "failed"), vesk_py.VeskError),
    (run_in_asyncio, ["ready"], (2, "failed"), vesk_py.VeskError),
])
def test_a_call_counts_as_running_from_its_first_poll_until_it_ends(drive, answers, outcome, error):
    # The exit reports this count as the turns it leaves behind: a call
    # must count while its request may be with the worker, and never after
    # it completed or failed.
    before = len(running_calls)
    family = ScriptedFamily(answers, outcome)
    with contextlib.nullcontext() if error is None else pytest.raises(error):
        drive(family)
    assert family.running == [before + 1] * len(answers)
    assert len(running_calls) == before


def test_real_future_handle_zero_answers_as_cancelled():
    # Handle 0 names no future: the library answers it as an empty,
    # cancelled call rather than dereferencing it.
    with pytest.raises(vesk_py.CallCancelledError):
        vesk_py.wait(vesk_py.futures["buffer"], 0)
