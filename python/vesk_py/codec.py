"""Byte forms of the values that cross the boundary.

A serialised value is one optional, list or record with no outer length or
tag. Numbers are big-endian; a string is an i32 byte length and UTF-8 bytes;
an optional is a tag byte (0 absent, 1 present) and the value; a list is an
i32 count and the elements; a record is its fields in order; an enumeration
is an i32 counted from 1. Reader errors carry the same texts as the
library's readers.
"""

import enum
import struct
from dataclasses import dataclass, field
from typing import List, Optional

_I32_MAX = 0x7FFFFFFF


class LiftError(ValueError):
    """A value could not be read; str() is the reader's error text."""


class VeskMemoryKind(enum.IntEnum):
    """What a recalled memory is; the memory context shows it as "recent",
    "summary", "entity" or "preference". An IntEnum: from Python 3.11 on,
    str() of a kind is its number ("1" for RECENT); its name is .name."""

    RECENT = 1
    SUMMARY = 2
    ENTITY = 3
    PREFERENCE = 4


@dataclass
class VeskTool:
    """A host tool given to an agent's constructor.

    `name` is what the model calls it by (a host tool named "exec",
    "read_file" or "write_file" takes that built-in's place); `description`
    and `parameters_json` (the JSON text of the arguments' schema, any JSON
    value) are shown to the model in the system prompt. Calls reach the
    agent's VeskToolHandler; their arguments are not checked against the
    schema.
    """

    name: str
    description: str
    parameters_json: str

    def __post_init__(self):
        # Checked here, where the caller gave them: a wrong type would
        # otherwise surface only as the agent's constructor encodes the list.
        for what in ("name", "description", "parameters_json"):
            value = getattr(self, what)
            if not isinstance(value, str):
                hint = " (the schema's JSON text: pass json.dumps(schema))" if what == "parameters_json" else ""
                raise TypeError(f"VeskTool's {what} must be str{hint}, not {type(value).__name__}")


@dataclass
class VeskExecutionStep:
    """One step of a turn, also exported as ExecutionStep.

    `index` counts from 1; `phase` is "Understand", "Observe", "Act",
    "Recover" or "Finalize"; `kind` is one of "start", "iteration",
    "tool_call", "tool_result", "continue", "retry", "stop", "final",
    "failed", "error" (a loop handler's steps keep what it gave); `detail`
    is a sentence about it.
    """

    index: int
    phase: str
    kind: str
    detail: str


@dataclass
class VeskRunTrace:
    """What run_with_trace and run_with_events return, also exported as
    RunTrace: `output` is the reply (the same text run returns) and `steps`
    the turn's VeskExecutionStep list in order. The last step's kind is
    "final" for a real answer; a reply without any step comes from an agent
    that could not start or has stopped.
    """

    output: str
    steps: List[VeskExecutionStep] = field(default_factory=list)


@dataclass
class VeskMemoryEntry:
    """One memory, as VeskMemoryHandler.recall returns it.

    `content` is what the model reads, as the line "- [kind] content" of the
    session's memory context; `kind` a VeskMemoryKind. Entries of all
    memories are merged: higher `score` (a float) first, then newer
    `timestamp_ns` (an unsigned 64-bit number); an entry whose `key` and
    `content` both repeat an earlier one is dropped; at most 6 are kept.
    """

    key: str
    content: str
    kind: VeskMemoryKind
    score: float
    timestamp_ns: int


def _sequence_width(lead):
    if lead < 0x80:
        return 1
    if 0xC2 <= lead <= 0xDF:
        return 2
    if 0xE0 <= lead <= 0xEF:
        return 3
    if 0xF0 <= lead <= 0xF4:
        return 4
    return 0


_SECOND_BYTE = {0xE0: (0xA0, 0xBF), 0xED: (0x80, 0x9F), 0xF0: (0x90, 0xBF), 0xF4: (0x80, 0x8F)}


def utf8_error(data: bytes) -> Optional[str]:
    """The reader's text for the first bad UTF-8 sequence, or None."""
    i, size = 0, len(data)
    while i < size:
        lead = data[i]
        width = _sequence_width(lead)
        if width == 1:
            i += 1
            continue
        good = 1
        if width:
            while good < width:
                if i + good >= size:
                    return f"incomplete utf-8 byte sequence from index {i}"
                low, high = _SECOND_BYTE.get(lead, (0x80, 0xBF)) if good == 1 else (0x80, 0xBF)
                if not low <= data[i + good] <= high:
                    break
                good += 1
            if good == width:
                i += width
                continue
        return f"invalid utf-8 sequence of {good} bytes from index {i}"
    return None


class Reader:
    def __init__(self, data: bytes):
        self._data = bytes(data)
        self._pos = 0

    def remaining(self):
        return len(self._data) - self._pos

    def _take(self, n):
        if self.remaining() < n:
            raise LiftError(f"not enough bytes remaining in buffer ({self.remaining()} < {n})")
        out = self._data[self._pos:self._pos + n]
        self._pos += n
        return out

    def u8(self):
        return self._take(1)[0]

    def i32(self):
        return struct.unpack(">i", self._take(4))[0]

    def u64(self):
        return struct.unpack(">Q", self._take(8))[0]

    def f32(self):
        return struct.unpack(">f", self._take(4))[0]

    def size(self):
        value = self.i32()
        if value < 0:
            raise LiftError("out of range integral type conversion attempted")
        return value

    def string(self):
        raw = self._take(self.size())
        error = utf8_error(raw)
        if error:
            raise LiftError(error)
        return raw.decode("utf-8")

    def optional_string(self):
        tag = self.u8()
        if tag == 0:
            return None
        if tag == 1:
            return self.string()
        raise LiftError(f"unexpected tag byte for an optional value: {tag}")

    def memory_kind(self):
        value = self.i32()
        if not 1 <= value <= 4:
            raise LiftError(f"Invalid VeskMemoryKind enum value: {value}")
        return VeskMemoryKind(value)

    def list(self, read_element):
        return [read_element(self) for _ in range(self.size())]

    def expect_end(self):
        if self.remaining():
            raise LiftError(f"junk data left in buffer after lifting (count: {self.remaining()})")


class Writer:
    def __init__(self):
        self._parts = []

    def u8(self, value):
        self._parts.append(struct.pack(">B", value))

    def i32(self, value):
        self._parts.append(struct.pack(">i", value))

    def u64(self, value):
        self._parts.append(struct.pack(">Q", value))

    def f32(self, value):
        self._parts.append(struct.pack(">f", value))

    def size(self, value):
        if value > _I32_MAX:
            raise ValueError(f"length {value} does not fit a signed 32-bit count")
        self.i32(value)

    def string(self, value: str):
        # Lone surrogates go out as their bytes: the library's reader is the
        # one that judges the text (and reports it as a conversion error).
        raw = value.encode("utf-8", "surrogatepass")
        self.size(len(raw))
        self._parts.append(raw)

    def optional_string(self, value):
        self.u8(0 if value is None else 1)
        if value is not None:
            self.string(value)

    def list(self, items, write_element):
        items = list(items)
        self.size(len(items))
        for item in items:
            write_element(self, item)

    def finish(self) -> bytes:
        return b"".join(self._parts)


def lift(data: bytes, read):
    """Reads one serialised value; every byte must be used."""
    reader = Reader(data)
    value = read(reader)
    reader.expect_end()
    return value


def _lower(write, value) -> bytes:
    writer = Writer()
    write(writer, value)
    return writer.finish()


def _read_tool(r):
    return VeskTool(r.string(), r.string(), r.string())


def _write_tool(w, tool):
    w.string(tool.name)
    w.string(tool.description)
    w.string(tool.parameters_json)


def _read_step(r):
    return VeskExecutionStep(r.u64(), r.string(), r.string(), r.string())


def _write_step(w, step):
    w.u64(step.index)
    w.string(step.phase)
    w.string(step.kind)
    w.string(step.detail)


def _read_trace(r):
    return VeskRunTrace(r.string(), r.list(_read_step))


def _write_trace(w, trace):
    w.string(trace.output)
    w.list(trace.steps, _write_step)


def _read_entry(r):
    return VeskMemoryEntry(r.string(), r.string(), r.memory_kind(), r.f32(), r.u64())


def _write_entry(w, entry):
    w.string(entry.key)
    w.string(entry.content)
    w.i32(int(entry.kind))
    w.f32(entry.score)
    w.u64(entry.timestamp_ns)


def lower_optional_string(value: Optional[str]) -> bytes:
    return _lower(Writer.optional_string, value)


def lift_optional_string(data: bytes) -> Optional[str]:
    return lift(data, Reader.optional_string)


def lower_string_list(values) -> bytes:
    return _lower(lambda w, v: w.list(v, Writer.string), values)


def lift_string_list(data: bytes) -> List[str]:
    return lift(data, lambda r: r.list(Reader.string))


def lower_tool_list(tools) -> bytes:
    return _lower(lambda w, v: w.list(v, _write_tool), tools)


def lift_tool_list(data: bytes) -> List[VeskTool]:
    return lift(data, lambda r: r.list(_read_tool))


def lower_step(step: VeskExecutionStep) -> bytes:
    return _lower(_write_step, step)


def lift_step(data: bytes) -> VeskExecutionStep:
    return lift(data, _read_step)


def lower_run_trace(trace: VeskRunTrace) -> bytes:
    return _lower(_write_trace, trace)


def lift_run_trace(data: bytes) -> VeskRunTrace:
    return lift(data, _read_trace)


def lower_memory_entry_list(entries) -> bytes:
    return _lower(lambda w, v: w.list(v, _write_entry), entries)


def lift_memory_entry_list(data: bytes) -> List[VeskMemoryEntry]:
    return lift(data, lambda r: r.list(_read_entry))


def lower_handle_list(handles) -> bytes:
    return _lower(lambda w, v: w.list(v, Writer.u64), handles)


def lift_handle_list(data: bytes) -> List[int]:
    return lift(data, lambda r: r.list(Reader.u64))
