import ctypes

import pytest

import vesk_py
from vesk_py._ffi import ByteBuffer, CallStatus


@pytest.fixture
def lib():
    return vesk_py._lib


@pytest.fixture
def buffers():
    return vesk_py.buffers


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
