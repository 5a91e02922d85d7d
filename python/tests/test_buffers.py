import ctypes

import pytest

from conftest import address, null_buffer, raw_call
from vesk_py._ffi import ByteBuffer, CallStatus, HostBytes

PLACEHOLDER = 1


def test_alloc(lib, buffers):
    empty, code, _ = raw_call(lib.ffi_vesk_py_buffer_alloc, 0)
    assert (code, empty.capacity, empty.len, address(empty)) == (0, 0, 0, PLACEHOLDER)
    _, code, _ = raw_call(lib.ffi_vesk_py_buffer_free, empty)  # accepted, nothing released
    assert code == 0

    five, code, _ = raw_call(lib.ffi_vesk_py_buffer_alloc, 5)
    assert (code, five.capacity, five.len) == (0, 5, 5)
    assert buffers.take(five) == b"\0" * 5

    for size in (2**63, 2**64 - 1):
        result, code, message = raw_call(lib.ffi_vesk_py_buffer_alloc, size)
        assert (code, message) == (2, "capacity overflow")
        assert (result.capacity, result.len, address(result)) == (0, 0, 0)


NULL_NONZERO_LENGTH = "lent bytes with a null data pointer had a non-zero length"


@pytest.mark.parametrize("length, data, outcome", [
    (3, b"abc", (0, 3, b"abc")),
    (0, None, (0, 0, b"")),
    (0, b"x", (0, 0, b"")),
    (5, None, (2, NULL_NONZERO_LENGTH)),
    (-1, None, (2, NULL_NONZERO_LENGTH)),
    (-1, b"abc", (2, "bytes length negative or overflowed: out of range integral type conversion attempted")),
])
def test_from_bytes(lib, buffers, length, data, outcome):
    source = (ctypes.c_uint8 * len(data)).from_buffer_copy(data) if data else None
    lent = HostBytes(length, ctypes.cast(source, ctypes.POINTER(ctypes.c_uint8)) if source else None)
    result, code, message = raw_call(lib.ffi_vesk_py_buffer_from_bytes, lent)
    if code == 0:
        assert (code, result.capacity, buffers.read(result)) == outcome
        if result.capacity == 0:
            assert address(result) == PLACEHOLDER
        buffers.free(result)
    else:
        assert (code, message) == outcome
        assert (result.capacity, result.len, address(result)) == (0, 0, 0)


@pytest.mark.parametrize("buffer, message", [
    (null_buffer(), None),
    (null_buffer(capacity=3), "buffer with a null data pointer had a non-zero capacity"),
    (null_buffer(length=3), "buffer with a null data pointer had a non-zero length"),
])
def test_free_shape_checks(lib, buffer, message):
    _, code, text = raw_call(lib.ffi_vesk_py_buffer_free, buffer)
    assert (code, text or None) == ((2, message) if message else (0, None))


def test_free_rejects_length_above_capacity_without_releasing(lib, buffers):
    buffer = buffers.alloc(4)
    buffer.len = 5
    _, code, message = raw_call(lib.ffi_vesk_py_buffer_free, buffer)
    assert (code, message) == (2, "buffer length 5 exceeds its capacity 4")
    buffer.len = 4
    buffers.free(buffer)  # still ours: the rejected call released nothing


def sized(buffers, capacity, length, fill=b""):
    buffer = buffers.alloc(capacity)
    ctypes.memmove(buffer.data, fill, len(fill))
    buffer.len = length
    return buffer


@pytest.mark.parametrize("capacity, length, additional, new_capacity", [
    (10, 4, 6, 10),   # fits: the same buffer comes back
    (10, 4, 7, 20),   # twice the capacity
    (10, 10, 25, 35),  # len + additional
    (0, 0, 3, 8),     # at least 8
    (0, 0, 0, 0),
])
def test_reserve_growth(lib, buffers, capacity, length, additional, new_capacity):
    content = b"abcdefghij"[:length]
    buffer = sized(buffers, capacity, length, content) if capacity else buffers.alloc(0)
    before = address(buffer)
    grown = buffers.reserve(buffer, additional)
    assert (grown.capacity, grown.len) == (new_capacity, length)
    assert buffers.read(grown) == content
    if new_capacity == capacity:
        assert address(grown) == before
    buffers.free(grown)


def test_reserve_of_the_null_buffer_and_its_errors(lib, buffers):
    empty = buffers.reserve(null_buffer(), 0)
    assert (empty.capacity, empty.len, address(empty)) == (0, 0, PLACEHOLDER)

    result, code, message = raw_call(lib.ffi_vesk_py_buffer_reserve, sized(buffers, 4, 2), 2**64 - 1)
    assert (code, message) == (2, "capacity overflow")  # the buffer passed in is already released
    assert (result.capacity, result.len, address(result)) == (0, 0, 0)

    _, code, message = raw_call(lib.ffi_vesk_py_buffer_reserve, null_buffer(capacity=1), 1)
    assert (code, message) == (2, "buffer with a null data pointer had a non-zero capacity")


def test_success_leaves_the_status_exactly_as_given(lib):
    status = CallStatus(0, ByteBuffer(7, 3, ctypes.cast(ctypes.c_void_p(0x1234), ctypes.POINTER(ctypes.c_char))))
    result = lib.ffi_vesk_py_buffer_alloc(2, ctypes.byref(status))
    assert (status.code, status.error_buf.capacity, status.error_buf.len, address(status.error_buf)) == (0, 7, 3, 0x1234)
    lib.ffi_vesk_py_buffer_free(result, ctypes.byref(CallStatus()))
