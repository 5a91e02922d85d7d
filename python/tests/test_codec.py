import ctypes
import sys

import pytest

from vesk_py import codec
from vesk_py.codec import VeskExecutionStep, VeskMemoryEntry, VeskMemoryKind, VeskRunTrace, VeskTool


@pytest.mark.parametrize("args, message", [
    (("t", "d", {"type": "object"}),
     "VeskTool's parameters_json must be str (the schema's JSON text: pass json.dumps(schema)), not dict"),
    ((7, "d", "{}"), "VeskTool's name must be str, not int"),
    (("t", None, "{}"), "VeskTool's description must be str, not NoneType"),
    ((b"t", "d", "{}"), "VeskTool's name must be str, not bytes"),
])
def test_a_tool_refuses_a_wrong_argument_where_it_is_given(args, message):
    with pytest.raises(TypeError) as raised:
        VeskTool(*args)
    assert str(raised.value) == message


def test_documented_byte_forms():
    assert codec.lower_string_list([]) == bytes(4)
    assert codec.lower_optional_string(None) == b"\x00"
    assert codec.lower_optional_string("") == b"\x01\x00\x00\x00\x00"
    assert codec.lower_tool_list([VeskTool("ab", "", "{}")]) == bytes.fromhex("00000001 00000002 6162 00000000 00000002 7b7d")
    assert codec.lower_step(VeskExecutionStep(1, "Act", "final", "")) == bytes.fromhex(
        "0000000000000001 00000003 416374 00000005 66696e616c 00000000")
    assert codec.lower_memory_entry_list([VeskMemoryEntry("k", "c", VeskMemoryKind.ENTITY, 1.5, 0x0102030405060708)]) \
        == bytes.fromhex("00000001 00000001 6b 00000001 63 00000003 3fc00000 0102030405060708")
    assert codec.lower_handle_list([0xA1B2]) == bytes.fromhex("00000001 000000000000a1b2")


UNICODE = "h\u00e9llo \U0001F600"

ROUND_TRIPS = [
    (codec.lower_optional_string, codec.lift_optional_string, UNICODE),
    (codec.lower_optional_string, codec.lift_optional_string, None),
    (codec.lower_string_list, codec.lift_string_list, ["", "a", UNICODE]),
    (codec.lower_tool_list, codec.lift_tool_list, [VeskTool("t1", "d", '{"type":"object"}'), VeskTool("", "", "")]),
    (codec.lower_step, codec.lift_step, VeskExecutionStep(2**64 - 1, "Act", "tool_call", UNICODE)),
    (codec.lower_run_trace, codec.lift_run_trace,
     VeskRunTrace("done", [VeskExecutionStep(1, "Observe", "start", ""), VeskExecutionStep(2, "", "", "x")])),
    (codec.lower_run_trace, codec.lift_run_trace, VeskRunTrace("", [])),
    (codec.lower_memory_entry_list, codec.lift_memory_entry_list,
     [VeskMemoryEntry("k1", "c1", VeskMemoryKind.RECENT, 0.25, 1),
      VeskMemoryEntry("k2", "c2", VeskMemoryKind.PREFERENCE, -3.0, 2**63)]),
    (codec.lower_handle_list, codec.lift_handle_list, [1, 2**64 - 1]),
]


@pytest.mark.parametrize("lower, lift, value", ROUND_TRIPS)
def test_round_trip_through_library_buffers(buffers, lower, lift, value):
    # The encoded bytes travel in library memory, grown by reserve, and back.
    encoded = lower(value)
    buffer = buffers.reserve(buffers.alloc(0), len(encoded))
    ctypes.memmove(buffer.data, encoded, len(encoded))
    buffer.len = len(encoded)
    assert lift(buffers.take(buffer)) == value


ENTRY_HEAD = bytes.fromhex("00000001 00000001 6b 00000001 63")


@pytest.mark.parametrize("lift, data, error", [
    (codec.lift_optional_string, b"", "not enough bytes remaining in buffer (0 < 1)"),
    (codec.lift_optional_string, b"\x02", "unexpected tag byte for an optional value: 2"),
    (codec.lift_optional_string, b"\x01\x00\x00\x00\x03a", "not enough bytes remaining in buffer (1 < 3)"),
    (codec.lift_string_list, b"\xff\xff\xff\xff", "out of range integral type conversion attempted"),
    (codec.lift_string_list, bytes.fromhex("00000001"), "not enough bytes remaining in buffer (0 < 4)"),
    (codec.lift_string_list, bytes.fromhex("00000000 aabb"), "junk data left in buffer after lifting (count: 2)"),
    (codec.lift_string_list, bytes.fromhex("00000001 00000002 c328"), "invalid utf-8 sequence of 1 bytes from index 0"),
    (codec.lift_string_list, bytes.fromhex("00000001 00000003 61e282"), "incomplete utf-8 byte sequence from index 1"),
    (codec.lift_tool_list, bytes.fromhex("00000001 80000000"), "out of range integral type conversion attempted"),
    (codec.lift_memory_entry_list, ENTRY_HEAD + bytes.fromhex("00000000"), "Invalid VeskMemoryKind enum value: 0"),
    (codec.lift_memory_entry_list, ENTRY_HEAD + bytes.fromhex("00000005"), "Invalid VeskMemoryKind enum value: 5"),
    (codec.lift_memory_entry_list, ENTRY_HEAD + bytes.fromhex("ffffffff"), "Invalid VeskMemoryKind enum value: -1"),
    (codec.lift_memory_entry_list, ENTRY_HEAD + bytes.fromhex("00000001 00000000 010203"),
     "not enough bytes remaining in buffer (3 < 8)"),
    (codec.lift_memory_entry_list, b"", "not enough bytes remaining in buffer (0 < 4)"),
    (codec.lift_handle_list, bytes.fromhex("00000001 01020304050607"), "not enough bytes remaining in buffer (7 < 8)"),
    (codec.lift_run_trace, bytes.fromhex("00000000 fffffffe"), "out of range integral type conversion attempted"),
    (codec.lift_step, bytes.fromhex("0000000000000001 00000000 00000000 00000000 00"),
     "junk data left in buffer after lifting (count: 1)"),
])
def test_reader_errors(lift, data, error):
    with pytest.raises(codec.LiftError) as raised:
        lift(data)
    assert str(raised.value) == error


@pytest.mark.parametrize("data, error", [
    ("plain \u00e9 \u20ac \U0001F600".encode(), None),
    (b"\x80", "invalid utf-8 sequence of 1 bytes from index 0"),
    (b"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"),
    (b"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"),
    (b"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"),
    (b"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"),
    (b"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"),
    (b"x\xe1\x80\x41", "invalid utf-8 sequence of 2 bytes from index 1"),
    (b"\xf0\x9f\x98\x41", "invalid utf-8 sequence of 3 bytes from index 0"),
    (b"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"),
    (b"\xe0", "incomplete utf-8 byte sequence from index 0"),
])
def test_utf8_errors(data, error):
    assert codec.utf8_error(data) == error


def test_overlong_lengths_cannot_be_written():
    writer = codec.Writer()
    with pytest.raises(ValueError):
        writer.size(2**31)


@pytest.mark.skipif(sys.version_info < (3, 11), reason="an IntEnum prints as its number from Python 3.11 on")
def test_memory_kinds_are_numbered_from_one_and_print_as_their_number():
    # The numbers are the kinds' byte form; str() and f-strings give them, not
    # the names the model reads ("recent", ...).
    kinds = [(kind.name, int(kind), str(kind), f"{kind}") for kind in VeskMemoryKind]
    assert kinds == [("RECENT", 1, "1", "1"), ("SUMMARY", 2, "2", "2"), ("ENTITY", 3, "3", "3"),
                     ("PREFERENCE", 4, "4", "4")]
