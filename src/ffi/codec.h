// Byte forms of the values that cross the boundary.
//
// A serialised value is one optional, list or record in a ByteBuffer, with
// no outer length or tag. Inside it, numbers are big-endian; a string is an
// i32 byte length and UTF-8 bytes; an optional is a tag byte (0 absent,
// 1 present) and the value; a list is an i32 count and the elements; a record
// is its fields in order; an enumeration is an i32 counted from 1.
//
// Readers stop at the first error and report it as text; the texts are part
// of the interface and must not change.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ffi/buffer.h"
#include "ffi/fatal.h"
#include "host/handlers.h"

namespace vesk::ffi {

// Records of the interface, fields in wire order. The tool and memory-entry
// records are the host layer's own (they travel with its handlers), and a
// step is the core's own trace entry.
using host::VeskMemoryEntry;
using host::VeskMemoryKind;
using host::VeskTool;
using VeskExecutionStep = vesk::ExecutionStep;

struct VeskRunTrace {
  std::string output;
  std::vector<VeskExecutionStep> steps;
  bool operator==(const VeskRunTrace&) const = default;
};

// A reader's failure; thrown inside Reader, returned as text by Lift.
struct LiftError {
  std::string text;
};

// A value read from a buffer, or the reader's error text.
template <typename T>
using Lifted = std::expected<T, std::string>;

// Reads elements from the front of a byte span. Every method throws LiftError.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  uint8_t U8();
  int32_t I32();
  uint64_t U64();
  float F32();
  // A string length or list count: an i32 that must not be negative.
  size_t Size();
  std::string String();
  std::optional<std::string> OptionalString();
  VeskMemoryKind MemoryKind();

  template <typename ReadElement>
  auto List(ReadElement&& read_element) -> std::vector<std::invoke_result_t<ReadElement&, Reader&>> {
    const size_t count = Size();
    std::vector<std::invoke_result_t<ReadElement&, Reader&>> out;
    out.reserve(std::min(count, remaining()));  // never trust the count for memory
    for (size_t i = 0; i < count; ++i) out.push_back(read_element(*this));
    return out;
  }

  size_t remaining() const { return bytes_.size() - pos_; }
  // Fails with the leftover-bytes error unless every byte was read.
  void ExpectEnd() const;

 private:
  std::span<const uint8_t> Take(size_t n);

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// Appends elements to a new library buffer, growing it by the reserve rule.
// Throws FatalError for a string or list too long for its i32 length.
class Writer {
 public:
  void U8(uint8_t value);
  void I32(int32_t value);
  void U64(uint64_t value);
  void F32(float value);
  void Size(size_t value);
  void String(std::string_view value);
  void OptionalString(const std::optional<std::string>& value);
  void MemoryKind(VeskMemoryKind kind) { I32(static_cast<int32_t>(kind)); }

  template <typename T, typename WriteElement>
  void List(const std::vector<T>& items, WriteElement&& write_element) {
    Size(items.size());
    for (const T& item : items) write_element(*this, item);
  }

  // Hands the finished buffer over.
  OwnedBuffer Finish() && { return std::move(buffer_); }

 private:
  void Append(const void* data, size_t size);

  OwnedBuffer buffer_{EmptyBuffer()};
};

// Reads one serialised value from `buffer`: shape checks (a rejection throws
// FatalError and leaves the buffer alone), then `read`, then the check that
// no byte is left. The buffer is released whatever the outcome.
template <typename Read>
auto Lift(OwnedBuffer buffer, Read&& read) -> Lifted<std::invoke_result_t<Read&, Reader&>> {
  buffer.Checked();
  Reader reader(buffer.bytes());
  try {
    auto value = read(reader);
    reader.ExpectEnd();
    return value;
  } catch (LiftError& error) {
    return std::unexpected(std::move(error.text));
  }
}

// An argument of an export: its value, or the conversion fatal error
// "Failed to convert arg '{name}':\n{reader error}".
template <typename T>
T LiftArg(std::string_view arg_name, Lifted<T> lifted) {
  if (!lifted) throw ConversionFailure(arg_name, lifted.error());
  return std::move(*lifted);
}

// Element readers and writers of the records.
VeskTool ReadTool(Reader& reader);
void WriteTool(Writer& writer, const VeskTool& tool);
VeskExecutionStep ReadStep(Reader& reader);
void WriteStep(Writer& writer, const VeskExecutionStep& step);
VeskRunTrace ReadRunTrace(Reader& reader);
void WriteRunTrace(Writer& writer, const VeskRunTrace& trace);
VeskMemoryEntry ReadMemoryEntry(Reader& reader);
void WriteMemoryEntry(Writer& writer, const VeskMemoryEntry& entry);

// Whole values of the interface.
Lifted<std::optional<std::string>> LiftOptionalString(OwnedBuffer buffer);
Lifted<std::vector<std::string>> LiftStringList(OwnedBuffer buffer);
Lifted<std::vector<VeskTool>> LiftToolList(OwnedBuffer buffer);
Lifted<std::vector<VeskMemoryEntry>> LiftMemoryEntryList(OwnedBuffer buffer);
Lifted<VeskExecutionStep> LiftStep(OwnedBuffer buffer);
Lifted<VeskRunTrace> LiftRunTrace(OwnedBuffer buffer);
// Handles are read as plain values; the caller adopts them (one reference
// each) only once the whole list has been read.
Lifted<std::vector<uint64_t>> LiftHandleList(OwnedBuffer buffer);

OwnedBuffer LowerOptionalString(const std::optional<std::string>& value);
OwnedBuffer LowerStringList(const std::vector<std::string>& values);
OwnedBuffer LowerToolList(const std::vector<VeskTool>& tools);
OwnedBuffer LowerMemoryEntryList(const std::vector<VeskMemoryEntry>& entries);
OwnedBuffer LowerStep(const VeskExecutionStep& step);
OwnedBuffer LowerRunTrace(const VeskRunTrace& trace);
OwnedBuffer LowerHandleList(const std::vector<uint64_t>& handles);

// A top-level string from the host (a text argument of an export, the text
// result of a handler method) as the library keeps it: the buffer's bytes
// (shape-checked, a FatalError when malformed) with each invalid UTF-8
// sequence turned into U+FFFD, as lossy_utf8 does; valid text passes byte
// for byte. Such texts reach file contents, file names and replies, which
// must all be UTF-8. Arguments read as JSON keep their bytes (and their
// reader's errors) instead.
std::string TextArg(const OwnedBuffer& buffer);

// The workspace_home argument of the constructors: a serialised optional
// string that, being a path handed to the system, must not hold a nul byte
// ("workspace_home must not contain a nul byte").
Lifted<std::optional<std::string>> LiftWorkspaceHome(OwnedBuffer buffer);

// Checks that `text` is UTF-8. The error text is the reader's: "invalid utf-8
// sequence of {n} bytes from index {i}" or "incomplete utf-8 byte sequence
// from index {i}".
std::optional<std::string> Utf8Error(std::string_view text);

}  // namespace vesk::ffi
