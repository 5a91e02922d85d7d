import asyncio
import ctypes
import os
import time

import pytest

import vesk_py
from vesk_py._callbacks import handles
from vesk_py._ffi import ByteBuffer, CallStatus


# The library is built with ThreadSanitizer, whose runtime the run preloads.
UNDER_THREAD_SANITIZER = "libtsan" in os.environ.get("LD_PRELOAD", "")


@pytest.fixture
def lib():
    return vesk_py._lib


@pytest.fixture
def buffers():
    return vesk_py.buffers


@pytest.fixture
def home(tmp_path):
    """A workspace home of its own for each test."""
    return str(tmp_path)


def address(buffer):
    return ctypes.cast(buffer.data, ctypes.c_void_p).value or 0


def raw_call(fn, *args):
    """Calls an export with a fresh status; returns (result, code, message)."""
    status = CallStatus()
    result = fn(*args, ctypes.byref(status))
    message = vesk_py.buffers.take(status.error_buf).decode() if status.code else ""
    return result, status.code, message


def null_buffer(capacity=0, length=0):
    return ByteBuffer(capacity, length, None)


def run(coroutine):
    return asyncio.run(coroutine)


def eventually(condition, what="condition"):
    """Workers end on their own threads after their object is gone, so what
    they give back arrives a little later; this bounds a hang, not speed."""
    give_up = time.monotonic() + 30
    while not condition():
        assert time.monotonic() < give_up, f"timed out waiting for {what}"
        time.sleep(0.002)


def given_back(*objects):
    """True once the library holds no handle of any of the objects."""
    return not any(handles.holds(o) for o in objects)
