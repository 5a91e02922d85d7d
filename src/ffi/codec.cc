/*
 * Converts between C++ values and the flat byte form that crosses the boundary. Numbers are
 * big-endian, strings carry a signed 32-bit byte count, and optional strings start with a tag
 * byte. The Lift functions take over a buffer and decode it through Reader, whose reads all
 * advance one position by way of Take; the Lower functions encode through Writer, whose writes all
 * go through Append, and hand back the finished buffer. Records have no field names or markers, so
 * each read function must visit fields in the same order as its write function.
 */
#include "ffi/codec.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <limits>

#include "core/util/text.h"

namespace vesk::ffi {
namespace {

constexpr std::string_view kNegativeSize = "out of range integral type conversion attempted";

// Each step shifts the earlier bytes up by eight bits, so 00 00 01 02 gives 258. At most 8 bytes
// fit; the callers pass 4 or 8.
uint64_t BigEndian(std::span<const uint8_t> bytes) {
  uint64_t value = 0;
  for (uint8_t byte : bytes) value = (value << 8) | byte;
  return value;
}

}  // namespace

// Reports only the first bad sequence, by byte offset: a bad byte after "ab" is reported at index
// 2. Empty text is valid. Truncation is tested before validity so that text cut off at its end
// gets its own message.
std::optional<std::string> Utf8Error(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8_at(text, i);
    if (step.truncated) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    if (!step.valid) {
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", step.len, i);
    }
    i += step.len;
  }
  return std::nullopt;
}

// Unlike Reader::String, bad UTF-8 is no error here, but a malformed buffer still throws
// FatalError. The result is a string of its own and may outlive the buffer.
std::string TextArg(const OwnedBuffer& buffer) { return lossy_utf8(buffer.Checked().text()); }

// ---- Reader

std::span<const uint8_t> Reader::Take(size_t n) {
  // Must come before subspan, which has undefined behaviour past the end. On failure the position
  // has not moved.
  if (remaining() < n) {
    throw LiftError{fmt::format("not enough bytes remaining in buffer ({} < {})", remaining(), n)};
  }
  auto out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

uint8_t Reader::U8() { return Take(1)[0]; }
// Going through uint32_t keeps the bit pattern, so FF FF FF FE reads as -2.
int32_t Reader::I32() { return static_cast<int32_t>(static_cast<uint32_t>(BigEndian(Take(4)))); }
uint64_t Reader::U64() { return BigEndian(Take(8)); }
float Reader::F32() { return std::bit_cast<float>(static_cast<uint32_t>(BigEndian(Take(4)))); }

size_t Reader::Size() {
  const int32_t value = I32();
  // A negative count cast to size_t would become a huge length.
  if (value < 0) throw LiftError{std::string(kNegativeSize)};
  return static_cast<size_t>(value);
}

std::string Reader::String() {
  // Size() consumes the four-byte count before Take runs, so 00 00 00 02 68 69 reads as "hi". The
  // count is in bytes, not characters.
  const auto bytes = Take(Size());
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto error = Utf8Error(text)) throw LiftError{std::move(*error)};
  return text;
}

std::optional<std::string> Reader::OptionalString() {
  // Tag 0 has nothing after it and tag 1 is followed by a string; other values are refused, since
  // the length of what follows would be unknown.
  const uint8_t tag = U8();
  if (tag == 0) return std::nullopt;
  if (tag == 1) return String();
  throw LiftError{fmt::format("unexpected tag byte for an optional value: {}", tag)};
}

VeskMemoryKind Reader::MemoryKind() {
  const int32_t value = I32();
  // The range is tested on the plain integer, so the cast only sees 1 to 4.
  if (value < 1 || value > 4) throw LiftError{fmt::format("Invalid VeskMemoryKind enum value: {}", value)};
  return static_cast<VeskMemoryKind>(value);
}

void Reader::ExpectEnd() const {
  // Leftover bytes mean that the two sides disagree about the layout, even if every field read so
  // far looked valid.
  if (remaining() != 0) {
    throw LiftError{fmt::format("junk data left in buffer after lifting (count: {})", remaining())};
  }
}

// ---- Writer

void Writer::Append(const void* data, size_t size) {
  // Release() empties buffer_ first, so when ReserveBuffer throws after freeing the memory, the
  // writer's destructor does not free it again. Writing a 5-byte string into a new writer first
  // makes capacity 8 for the count, then needs 9 bytes and grows to 16.
  ByteBuffer raw = ReserveBuffer(buffer_.Release(), size);  // releases on failure
  std::memcpy(raw.data + raw.len, data, size);
  raw.len += size;
  buffer_ = OwnedBuffer(raw);
}

void Writer::U8(uint8_t value) { Append(&value, 1); }

void Writer::I32(int32_t value) {
  // On a little-endian machine the swap puts the highest byte first in memory, which is the order
  // BigEndian expects.
  const uint32_t big = std::byteswap(static_cast<uint32_t>(value));
  Append(&big, 4);
}

void Writer::U64(uint64_t value) {
  const uint64_t big = std::byteswap(value);
  Append(&big, 8);
}

void Writer::F32(float value) { I32(static_cast<int32_t>(std::bit_cast<uint32_t>(value))); }

void Writer::Size(size_t value) {
  // A larger count would turn negative in the cast, and Reader::Size refuses negative counts.
  if (value > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw FatalError(fmt::format("length {} does not fit a signed 32-bit count", value));
  }
  I32(static_cast<int32_t>(value));
}

void Writer::String(std::string_view value) {
  Size(value.size());
  // An empty string is just its zero count; its data pointer may be null and must not reach
  // memcpy.
  if (!value.empty()) Append(value.data(), value.size());
}

void Writer::OptionalString(const std::optional<std::string>& value) {
  U8(value ? 1 : 0);
  if (value) String(*value);
}

// ---- Records

VeskTool ReadTool(Reader& reader) {
  // Fields are told apart by position alone, so swapping two of these strings would still decode
  // without an error but mix up their contents.
  VeskTool tool;
  tool.name = reader.String();
  tool.description = reader.String();
  tool.parameters_json = reader.String();
  return tool;
}

void WriteTool(Writer& writer, const VeskTool& tool) {
  writer.String(tool.name);
  writer.String(tool.description);
  writer.String(tool.parameters_json);
}

VeskExecutionStep ReadStep(Reader& reader) {
  VeskExecutionStep step;
  step.index = reader.U64();
  step.phase = reader.String();
  step.kind = reader.String();
  step.detail = reader.String();
  return step;
}

void WriteStep(Writer& writer, const VeskExecutionStep& step) {
  writer.U64(step.index);
  writer.String(step.phase);
  writer.String(step.kind);
  writer.String(step.detail);
}

VeskRunTrace ReadRunTrace(Reader& reader) {
  VeskRunTrace trace;
  trace.output = reader.String();
  // The list comes last and applies ReadStep to each element, so a change to the step layout
  // changes the trace layout as well.
  trace.steps = reader.List(ReadStep);
  return trace;
}

void WriteRunTrace(Writer& writer, const VeskRunTrace& trace) {
  writer.String(trace.output);
  writer.List(trace.steps, WriteStep);
}

VeskMemoryEntry ReadMemoryEntry(Reader& reader) {
  VeskMemoryEntry entry;
  entry.key = reader.String();
  entry.content = reader.String();
  // An unknown kind throws here, before score and timestamp are read, and the partly filled entry
  // is discarded.
  entry.kind = reader.MemoryKind();
  entry.score = reader.F32();
  entry.timestamp_ns = reader.U64();
  return entry;
}

void WriteMemoryEntry(Writer& writer, const VeskMemoryEntry& entry) {
  writer.String(entry.key);
  writer.String(entry.content);
  writer.MemoryKind(entry.kind);
  writer.F32(entry.score);
  writer.U64(entry.timestamp_ns);
}

// ---- Whole values

namespace {

// Free functions in the same form as ReadTool and WriteTool, so that List can take strings and
// handles like records.
std::string ReadString(Reader& reader) { return reader.String(); }
void WriteString(Writer& writer, const std::string& value) { writer.String(value); }
uint64_t ReadHandle(Reader& reader) { return reader.U64(); }
void WriteHandle(Writer& writer, const uint64_t& handle) { writer.U64(handle); }

template <typename T, typename WriteElement>
OwnedBuffer LowerList(const std::vector<T>& items, WriteElement write_element) {
  Writer writer;
  writer.List(items, write_element);
  return std::move(writer).Finish();
}

}  // namespace

Lifted<std::optional<std::string>> LiftOptionalString(OwnedBuffer buffer) {
  // The buffer is moved in, so it is consumed whether or not decoding succeeds, and callers must
  // not use it afterwards.
  return Lift(std::move(buffer), [](Reader& r) { return r.OptionalString(); });
}

Lifted<std::optional<std::string>> LiftWorkspaceHome(OwnedBuffer buffer) {
  Lifted<std::optional<std::string>> home = LiftOptionalString(std::move(buffer));
  // The tests run from outside in: decoding worked, a value is present, and only then is its text
  // searched. An absent home passes through unchanged, as does a decoding error.
  if (home && *home && (*home)->find('\0') != std::string::npos) {
    return std::unexpected(std::string("workspace_home must not contain a nul byte"));
  }
  return home;
}

Lifted<std::vector<std::string>> LiftStringList(OwnedBuffer buffer) {
  return Lift(std::move(buffer), [](Reader& r) { return r.List(ReadString); });
}

Lifted<std::vector<VeskTool>> LiftToolList(OwnedBuffer buffer) {
  return Lift(std::move(buffer), [](Reader& r) { return r.List(ReadTool); });
}

Lifted<std::vector<VeskMemoryEntry>> LiftMemoryEntryList(OwnedBuffer buffer) {
  return Lift(std::move(buffer), [](Reader& r) { return r.List(ReadMemoryEntry); });
}

Lifted<VeskExecutionStep> LiftStep(OwnedBuffer buffer) { return Lift(std::move(buffer), ReadStep); }

Lifted<VeskRunTrace> LiftRunTrace(OwnedBuffer buffer) { return Lift(std::move(buffer), ReadRunTrace); }

Lifted<std::vector<uint64_t>> LiftHandleList(OwnedBuffer buffer) {
  return Lift(std::move(buffer), [](Reader& r) { return r.List(ReadHandle); });
}

OwnedBuffer LowerOptionalString(const std::optional<std::string>& value) {
  Writer writer;
  writer.OptionalString(value);
  return std::move(writer).Finish();
}

OwnedBuffer LowerStringList(const std::vector<std::string>& values) { return LowerList(values, WriteString); }
OwnedBuffer LowerToolList(const std::vector<VeskTool>& tools) { return LowerList(tools, WriteTool); }
OwnedBuffer LowerMemoryEntryList(const std::vector<VeskMemoryEntry>& entries) {
  return LowerList(entries, WriteMemoryEntry);
}
OwnedBuffer LowerHandleList(const std::vector<uint64_t>& handles) { return LowerList(handles, WriteHandle); }

OwnedBuffer LowerStep(const VeskExecutionStep& step) {
  Writer writer;
  WriteStep(writer, step);
  return std::move(writer).Finish();
}

OwnedBuffer LowerRunTrace(const VeskRunTrace& trace) {
  Writer writer;
  WriteRunTrace(writer, trace);
  return std::move(writer).Finish();
}

}  // namespace vesk::ffi
