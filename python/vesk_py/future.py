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

from ._ffi import FUTURE_CALLBACK, POLL_READY, CallStatus

_pending = {}  # callback data -> function receiving the poll code
_pending_lock = threading.Lock()
_keys = itertools.count(1)


def _on_poll(data, code):
    with _pending_lock:
        deliver = _pending.pop(data, None)
    if deliver is not None:
        deliver(code)


_CALLBACK = FUTURE_CALLBACK(_on_poll)


def _register(deliver):
    with _pending_lock:
        key = next(_keys)
        _pending[key] = deliver
    return key


def _forget(key):
    with _pending_lock:
        _pending.pop(key, None)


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
    VeskError / CallCancelledError. The handle is freed in every case."""
    try:
        while _poll_once(family, handle) != POLL_READY:
            pass
        return family.complete(handle)
    finally:
        family.free(handle)


async def wait_async(family, handle):
    """Drives the future from asyncio without blocking the loop. Cancelling
    the awaiting task cancels the call."""
    loop = asyncio.get_running_loop()

    def resolve(waiter, code):
        if not waiter.done():
            waiter.set_result(code)

    try:
        while True:
            waiter = loop.create_future()

            def deliver(code, waiter=waiter):
                try:
                    loop.call_soon_threadsafe(resolve, waiter, code)
                except RuntimeError:
                    pass  # the loop is closed: nobody waits any more

            key = _register(deliver)
            try:
                family.poll(handle, _CALLBACK, key)
                code = await waiter
            except asyncio.CancelledError:
                family.cancel(handle)
                raise
            finally:
                _forget(key)
            if code == POLL_READY:
                return family.complete(handle)
    finally:
        family.free(handle)
