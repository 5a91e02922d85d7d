"""Driving the library's futures to their end, from plain threads or from
asyncio.

The library answers each poll through one C callback: `Ready` (complete now)
or `Wake` (poll again). The callback may run on any thread, possibly while a
library lock is held, so it only records the code and signals the waiting
side; polling, completing and freeing happen on the caller's side.
"""

import asyncio
import ctypes
import itertools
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


class _RunningCalls:
    """The calls whose request may have reached the library's worker and
    whose outcome has not arrived: the exit reads how many there are to tell
    how many turns it leaves behind.

    A driver holds one (as a context manager) from just before its first
    poll, which sends the request, until the poll answers Ready. A driver
    that gives its call up after that (cancelled, interrupted, its coroutine
    closed) hands the future to `abandon`: the worker still runs the call to
    its end, so it still counts, until its answer arrives."""

    def __init__(self):
        self._lock = threading.Lock()
        self._count = 0
        self._answered = []  # (family, handle) of given-up calls that have ended, to free

    def __enter__(self):
        with self._lock:
            self._count += 1

    def __exit__(self, *exc):
        with self._lock:
            self._count -= 1

    def __len__(self):
        with self._lock:
            return self._count

    def abandon(self, family, handle):
        """Keeps counting a call that its driver gave up until the worker has
        answered it, then frees its future (at the next call's start: the
        answer may come on a worker thread that holds a library lock). The
        future is polled once more to be told of the answer, not cancelled;
        its reply is dropped unread."""
        def deliver(_code):  # once: _on_poll hands each key one answer
            with self._lock:
                self._count -= 1
                self._answered.append((family, handle))

        with self._lock:
            self._count += 1
        family.poll(handle, _CALLBACK, _register(deliver))
        self.free_answered()

    def free_answered(self):
        """Frees the futures of given-up calls that the worker has answered."""
        with self._lock:
            answered, self._answered = self._answered, []
        for family, handle in answered:
            family.free(handle)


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
    once, or, when the wait is interrupted after the request went out, once
    the worker has answered it (running_calls.abandon)."""
    running_calls.free_answered()
    try:
        with running_calls:
            while _poll_once(family, handle) != POLL_READY:
                pass
    except BaseException:
        running_calls.abandon(family, handle)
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
    call still counts as running until then, and its future is freed after
    (running_calls.abandon)."""
    loop = asyncio.get_running_loop()
    running_calls.free_answered()
    try:
        with running_calls:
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
    except BaseException:
        running_calls.abandon(family, handle)
        raise
    try:
        return family.complete(handle)
    finally:
        family.free(handle)
