/*
 * Pins down the byte encoding used at the foreign-function boundary. Lower functions turn values
 * into buffers and are compared with literal bytes, then Lift functions read those buffers back,
 * and finally they are fed broken ones. Bad content comes back as an error text in the lift
 * result, while a malformed buffer descriptor, a failed argument or an oversized length throws
 * FatalError. The last test covers GuardedCall, which turns such exceptions into a status code and
 * an error buffer.
 */
#include "ffi/codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>

namespace vesk::ffi {
namespace {

using Bytes = std::vector<uint8_t>;

OwnedBuffer Buffer(const Bytes& bytes) { return OwnedBuffer(CopyToBuffer(std::span(bytes))); }

Bytes Contents(const OwnedBuffer& buffer) {
  auto bytes = buffer.bytes();
  return Bytes(bytes.begin(), bytes.end());
}

// Lets an expected encoding be written with one brace group per field, so a mismatch can be
// matched to its field.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Integers are big-endian. Counts and text lengths take 4 bytes, step numbers, times and handles
// take 8, and fields follow each other without names or padding.
TEST(Codec, EncodesTheDocumentedByteForms) {
  EXPECT_EQ(Contents(LowerStringList({})), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(Contents(LowerOptionalString(std::nullopt)), (Bytes{0}));
  // An empty string is not an absent one: it has tag 1 and a zero length, where nullopt is the
  // single tag byte 0.
  EXPECT_EQ(Contents(LowerOptionalString("")), (Bytes{1, 0, 0, 0, 0}));
  EXPECT_EQ(Contents(LowerToolList({{"ab", "", "{}"}})),
            Concat({{0, 0, 0, 1}, {0, 0, 0, 2, 'a', 'b'}, {0, 0, 0, 0}, {0, 0, 0, 2, '{', '}'}}));
  EXPECT_EQ(Contents(LowerStep({1, "Act", "final", ""})),
            Concat({{0, 0, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 3, 'A', 'c', 't'}, {0, 0, 0, 5, 'f', 'i', 'n', 'a', 'l'},
                    {0, 0, 0, 0}}));
  // Kind goes out as a 4-byte integer, here 3. 1.5f is 0x3FC00000 in IEEE 754, hence 3F C0 00 00.
  // The time has eight different bytes, so any swap in their order shows.
  EXPECT_EQ(Contents(LowerMemoryEntryList({{"k", "c", VeskMemoryKind::kEntity, 1.5f, 0x0102030405060708}})),
            Concat({{0, 0, 0, 1}, {0, 0, 0, 1, 'k'}, {0, 0, 0, 1, 'c'}, {0, 0, 0, 3}, {0x3F, 0xC0, 0, 0},
                    {1, 2, 3, 4, 5, 6, 7, 8}}));
  EXPECT_EQ(Contents(LowerHandleList({0xA1B2})), (Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xA1, 0xB2}));
}

// A round trip cannot see a mistake made alike in both directions; the literal bytes in the test
// above cover that.
TEST(Codec, EveryValueRoundTrips) {
  // Seven code points in eleven bytes, so a length counted in characters instead of bytes would
  // cut the text.
  const std::string unicode = "h\xC3\xA9llo \xF0\x9F\x98\x80";
  EXPECT_EQ(LiftOptionalString(LowerOptionalString(unicode)).value(), unicode);
  // Two layers are at work: value() says that lifting succeeded, and the nullopt inside it is the
  // lifted value.
  EXPECT_EQ(LiftOptionalString(LowerOptionalString(std::nullopt)).value(), std::nullopt);
  const std::vector<std::string> strings{"", "a", unicode};
  EXPECT_EQ(LiftStringList(LowerStringList(strings)).value(), strings);
  const std::vector<VeskTool> tools{{"t1", "d", "{\"type\":\"object\"}"}, {"", "", ""}};
  EXPECT_EQ(LiftToolList(LowerToolList(tools)).value(), tools);
  // All 64 bits are set, so narrowing the number anywhere on the way would change it.
  const VeskExecutionStep step{~uint64_t{0}, "Act", "tool_call", unicode};
  EXPECT_EQ(LiftStep(LowerStep(step)).value(), step);
  const VeskRunTrace trace{"done", {step, {2, "", "", ""}}};
  EXPECT_EQ(LiftRunTrace(LowerRunTrace(trace)).value(), trace);
  EXPECT_EQ(LiftRunTrace(LowerRunTrace({})).value(), VeskRunTrace{});
  const std::vector<VeskMemoryEntry> entries{{"k1", "c1", VeskMemoryKind::kRecent, 0.25f, 1},
                                             {"k2", "c2", VeskMemoryKind::kPreference, -3.0f, 1ull << 63}};
  EXPECT_EQ(LiftMemoryEntryList(LowerMemoryEntryList(entries)).value(), entries);
  const std::vector<uint64_t> handles{1, ~uint64_t{0}};
  EXPECT_EQ(LiftHandleList(LowerHandleList(handles)).value(), handles);
}

// The lift functions return different types; hiding them behind one signature lets a single table
// drive them all.
struct ReaderErrorCase {
  const char* name;
  std::function<std::string(OwnedBuffer)> lift;  // "" on success
  Bytes bytes;
  std::string error;
};

// Drops the lifted value and keeps only the error text. An unexpected success gives "", which
// matches no expected error in the table.
template <typename Lifter>
std::function<std::string(OwnedBuffer)> ErrorOf(Lifter lifter) {
  return [lifter](OwnedBuffer buffer) {
    auto lifted = lifter(std::move(buffer));
    return lifted ? std::string() : lifted.error();
  };
}

TEST(Codec, ReaderErrorsCarryTheirTexts) {
  const auto optional = ErrorOf(LiftOptionalString);
  const auto strings = ErrorOf(LiftStringList);
  const auto tools = ErrorOf(LiftToolList);
  const auto memories = ErrorOf(LiftMemoryEntryList);
  const auto handles = ErrorOf(LiftHandleList);
  const auto trace = ErrorOf(LiftRunTrace);
  // One entry with key "k" and content "c", cut off just before its kind, so each case can add its
  // own ending.
  const Bytes entry_head = Concat({{0, 0, 0, 1}, {0, 0, 0, 1, 'k'}, {0, 0, 0, 1, 'c'}});
  // The numbers in "(1 < 3)" are bytes left and bytes needed. In "short text" the tag and length
  // use 5 of 6 bytes, leaving 1 where the length asks for 3. Counts and lengths are read as
  // signed, so FF FF FF FF is -1 and is refused before any element is read.
  const ReaderErrorCase cases[] = {
      {"empty optional", optional, {}, "not enough bytes remaining in buffer (0 < 1)"},
      {"bad tag", optional, {2}, "unexpected tag byte for an optional value: 2"},
      {"short text", optional, {1, 0, 0, 0, 3, 'a'}, "not enough bytes remaining in buffer (1 < 3)"},
      {"negative count", strings, {0xFF, 0xFF, 0xFF, 0xFF}, "out of range integral type conversion attempted"},
      {"missing element", strings, {0, 0, 0, 1}, "not enough bytes remaining in buffer (0 < 4)"},
      {"leftover bytes", strings, {0, 0, 0, 0, 0xAA, 0xBB}, "junk data left in buffer after lifting (count: 2)"},
      {"bad text", strings, {0, 0, 0, 1, 0, 0, 0, 2, 0xC3, 0x28}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"cut text", strings, {0, 0, 0, 1, 0, 0, 0, 3, 'a', 0xE2, 0x82}, "incomplete utf-8 byte sequence from index 1"},
      {"negative length", tools, {0, 0, 0, 1, 0x80, 0, 0, 0}, "out of range integral type conversion attempted"},
      {"kind 0", memories, Concat({entry_head, {0, 0, 0, 0}}), "Invalid VeskMemoryKind enum value: 0"},
      {"kind 5", memories, Concat({entry_head, {0, 0, 0, 5}}), "Invalid VeskMemoryKind enum value: 5"},
      {"kind -1", memories, Concat({entry_head, {0xFF, 0xFF, 0xFF, 0xFF}}), "Invalid VeskMemoryKind enum value: -1"},
      {"short time", memories, Concat({entry_head, {0, 0, 0, 1}, {0, 0, 0, 0}, {1, 2, 3}}),
       "not enough bytes remaining in buffer (3 < 8)"},
      {"untouched recall result", memories, {}, "not enough bytes remaining in buffer (0 < 4)"},
      {"short handle", handles, {0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7}, "not enough bytes remaining in buffer (7 < 8)"},
      {"negative steps", trace, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFE}, "out of range integral type conversion attempted"},
  };
  for (const ReaderErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.lift(Buffer(c.bytes)), c.error);
  }
}

// The reported size is the part that was well formed before the offending byte: in E1 80 41 the 41
// breaks the sequence after 2 bytes. Text that ends while its last sequence is still valid so far
// is "incomplete" instead, as with F0 9F 98.
TEST(Codec, Utf8ErrorsNameTheBadSequence) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},       // overlong lead
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"x\xE1\x80\x41", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x9F\x98\x41", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
      {"\xE0", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(Utf8Error(text), error);
  }
}

TEST(Codec, MalformedBufferIsAFatalErrorAndIsNotReleased) {
  // Null data with a capacity: no memory to free, so the sanitizer build
  // would notice a release attempt.
  EXPECT_THROW(LiftStringList(OwnedBuffer(ByteBuffer{3, 0, nullptr})), FatalError);
  // The bytes themselves encode a valid empty list, so only the descriptor, with length 4 above
  // capacity 2, can cause the throw. They live on the stack and must never reach a deallocator.
  uint8_t stack_bytes[4] = {0, 0, 0, 0};
  EXPECT_THROW(LiftStringList(OwnedBuffer(ByteBuffer{2, 4, stack_bytes})), FatalError);
  // The all-zero buffer is the empty buffer: an empty value then fails to read.
  EXPECT_EQ(LiftOptionalString(OwnedBuffer()).error(), "not enough bytes remaining in buffer (0 < 1)");
}

TEST(Codec, ConversionFailureAndOverlongLengths) {
  try {
    LiftArg("memories", LiftStringList(Buffer({0, 0, 0, 1})));
    // Without this, a LiftArg that returned normally would let the test pass unnoticed.
    FAIL() << "expected a conversion failure";
  } catch (const FatalError& error) {
    EXPECT_EQ(error.message(), "Failed to convert arg 'memories':\nnot enough bytes remaining in buffer (0 < 4)");
  }
  Writer writer;
  // 2^31 is one more than a signed 32-bit length can hold, the same limit that makes the readers
  // refuse a set top bit.
  EXPECT_THROW(writer.Size(size_t{1} << 31), FatalError);
}

TEST(GuardedCall, TurnsFailuresIntoCode2AndLeavesSuccessAlone) {
  CallStatus status{0, {0, 0, nullptr}};
  EXPECT_EQ(GuardedCall(&status, [] { return 5; }), 5);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.error_buf.data, nullptr);

  // The explicit return type is needed because a lambda that only throws would deduce void, which
  // does not fit the std::function. A FatalError without a message and a thrown int both fall back
  // to the fixed text.
  const std::pair<std::function<uint64_t()>, std::string_view> failures[] = {
      {[]() -> uint64_t { throw FatalError("failed to spawn thread: again"); }, "failed to spawn thread: again"},
      {[]() -> uint64_t { throw FatalError(); }, kUnknownFailureText},
      {[]() -> uint64_t { throw std::runtime_error("broken invariant"); }, "broken invariant"},
      {[]() -> uint64_t { throw 7; }, kUnknownFailureText},
  };
  for (const auto& [body, text] : failures) {
    CallStatus failed{0, {0, 0, nullptr}};
    // A failed call still has to return something, and it is zero; the status code is what tells
    // failure from a real 0.
    EXPECT_EQ(GuardedCall(&failed, body), 0u);
    EXPECT_EQ(failed.code, 2);
    EXPECT_EQ(OwnedBuffer(failed.error_buf).text(), text);
  }
}

}  // namespace
}  // namespace vesk::ffi
