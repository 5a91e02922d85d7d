"""Driving the library's futures to their end, from plain threads or from
asyncio.

The library answers each poll through one C callback: `Ready` (complete now)
or `Wake` (poll again). The callback may run on any thread, possibly while a
library lock is held, so it only records the code and signals the waiting
side; polling, completing and freeing happen on the caller's side, or, for
a call its caller gave up, on the module's reaper thread.
"""

import asyncio
import ctypes
import itertools
import os
import queue
import threading

from ._callbacks import keep_for_the_process
from ._ffi import FUTURE_CALLBACK, POLL_READY, CallStatus

_pending = {}  # callback data -> function receiving the poll code
_pending_lock = threading.Lock()
_keys = itertools.count(1)


def _on_poll(data, code):
    with _pending_lock:
        deliver = _pending.pop(data, None)
    if deliver is not None:
        deliver(code)


# A worker that sends a reply calls it, also during the interpreter's
# finalisation.
_CALLBACK = keep_for_the_process(FUTURE_CALLBACK(_on_poll))


def _register(deliver):
    with _pending_lock:
        key = next(_keys)
        _pending[key] = deliver
    return key


def _forget(key):
    with _pending_lock:
        _pending.pop(key, None)


class _Call:
    """One call that `wait` or `wait_async` drives: its future, and whether
    it counts as running."""

    __slots__ = ("family", "handle", "counted")

    def __init__(self, family, handle):
        self.family = family
        self.handle = handle
        self.counted = False


class _RunningCalls:
    """The calls whose request may have reached the library's worker and
    whose answer has not arrived: the exit reads how many there are to tell
    how many turns it leaves behind.

    A driver counts its call (`sending`) just before the first poll, which
    sends the request, and stops counting it (`answered`) once a poll has
    answered Ready. A driver that gives its call up before completing it
    (cancelled, interrupted, its coroutine closed) hands it to the reaper
    thread with `give_up`. The worker still carries the request out, so the
    call keeps counting; the reaper polls it until the answer arrives, then
    stops counting it and frees the future, which lets the agent go as a
    call that ended does. The reaper polls and frees on a thread of its own:
    the answer arrives through the poll callback, which may run on a worker
    thread under a library lock, where a future must not be freed."""

    def __init__(self):
        self._start()
        os.register_at_fork(after_in_child=self._start)

    def _start(self):
        # Also in a forked child, where the parent's calls and threads are
        # gone (and the lock may have been held by one of them): a new lock,
        # queue and reaper, nothing counted.
        self._lock = threading.Lock()
        self._count = 0
        self._given_up = queue.SimpleQueue()
        # A bound method of a queue written in C: no Python code runs between
        # a driver's `except` and the call being handed over, so a second
        # interrupt cannot land in between and leave it neither counted
        # right nor freed.
        self.give_up = self._given_up.put
        threading.Thread(target=self._reap, args=(self._given_up,), name="vesk_py reaper",
                         daemon=True).start()

    def sending(self, call):
        with self._lock:
            call.counted = True
            self._count += 1

    def answered(self, call):
        """Stops counting `call`; does nothing when it no longer counts."""
        with self._lock:
            if call.counted:
                call.counted = False
                self._count -= 1

    def __len__(self):
        with self._lock:
            return self._count

    def _reap(self, given_up):
        """Takes given-up calls and the answers to the reaper's polls, in the
        order they arrive, so that a long call does not hold up the others."""
        while True:
            item = given_up.get()
            call, code = item if isinstance(item, tuple) else (item, None)
            if code == POLL_READY or (code is None and not call.counted):
                # Answered, or never sent (nothing reached the worker), or
                # already answered to its driver.
                self.answered(call)
                call.family.free(call.handle)
            else:
                # Given up while counted, or woken: poll (again) until Ready.
                call.family.poll(call.handle, _CALLBACK,
                                 _register(lambda code, call=call: given_up.put((call, code))))


running_calls = _RunningCalls()


class FutureFamily:
    """The poll, cancel, complete and free functions of one result type.
    `convert` turns what complete returned into the Python result."""

    def __init__(self, lib, buffers, name, convert=None):
        self.poll = getattr(lib, f"ffi_vesk_py_future_poll_{name}")
        self.cancel = getattr(lib, f"ffi_vesk_py_future_cancel_{name}")
        self._complete = getattr(lib, f"ffi_vesk_py_future_complete_{name}")
        self.free = getattr(lib, f"ffi_vesk_py_future_free_{name}")
        self._buffers = buffers
        if convert is None:
            convert = buffers.take if name == "buffer" else (lambda value: value)
        self._convert = convert

    def complete(self, handle):
        """Completes a ready future: its value, or the status's exception."""
        status = CallStatus()
        value = self._complete(handle, ctypes.byref(status))
        self._buffers.check(status)
        return self._convert(value)


def _poll_once(family, handle):
    """Polls and blocks the calling thread until the callback answers."""
    answered = threading.Event()
    codes = []

    def deliver(code):
        codes.append(code)
        answered.set()

    key = _register(deliver)
    try:
        family.poll(handle, _CALLBACK, key)
        answered.wait()
    finally:
        _forget(key)
    return codes[0]


def wait(family, handle):
    """Drives the future on the calling thread; returns its result or raises
    VeskError / CallCancelledError. The handle is freed in every case: at
    once, or, when the wait is interrupted, by the reaper once the worker
    has answered (running_calls)."""
    call = _Call(family, handle)
    try:
        running_calls.sending(call)
        while _poll_once(family, handle) != POLL_READY:
            pass
        running_calls.answered(call)
    except BaseException:
        running_calls.give_up(call)
        raise
    try:
        return family.complete(handle)
    finally:
        family.free(handle)


class _AsyncAnswer:
    """The answer to one poll driven from asyncio. It often arrives before
    poll returns (on the polling thread, or from a worker that was quick);
    the driver then takes it at once. Otherwise the driver waits for a loop
    future that the callback resolves from whatever thread it runs on."""

    __slots__ = ("_loop", "_lock", "_code", "_waiter")

    def __init__(self, loop):
        self._loop = loop
        self._lock = threading.Lock()
        self._code = None
        self._waiter = None

    def deliver(self, code):
        with self._lock:
            waiter = self._waiter
            if waiter is None:
                self._code = code
                return
        try:
            self._loop.call_soon_threadsafe(_resolve, waiter, code)
        except RuntimeError:
            pass  # the loop is closed: nobody waits any more

    def settle(self):
        """After poll has returned: the code if it is there, else a future
        that will hold it."""
        with self._lock:
            if self._code is None:
                self._waiter = self._loop.create_future()
            return self._code, self._waiter


def _resolve(waiter, code):
    if not waiter.done():
        waiter.set_result(code)


async def wait_async(family, handle):
    """Drives the future from asyncio without blocking the loop; returns its
    result or raises VeskError / CallCancelledError. The handle is freed in
    every case.

    Cancelling the awaiting task raises CancelledError in it at once,
    without waiting for the worker. The first poll has sent the request: it
    stays with the worker, which carries it out and discards the reply; the
    call still counts as running until then, and the reaper frees its
    future after (running_calls)."""
    loop = asyncio.get_running_loop()
    call = _Call(family, handle)
    try:
        running_calls.sending(call)
        while True:
            answer = _AsyncAnswer(loop)
            key = _register(answer.deliver)
            try:
                family.poll(handle, _CALLBACK, key)
                code, waiter = answer.settle()
                if code is None:
                    code = await waiter
                elif code != POLL_READY:
                    await asyncio.sleep(0)  # an immediate Wake still lets the loop run
            finally:
                _forget(key)
            if code == POLL_READY:
                break
        running_calls.answered(call)
    except BaseException:
        running_calls.give_up(call)
        raise
    try:
        return family.complete(handle)
    finally:
        family.free(handle)
