// Value encodings at the C boundary: the first byte picks a value kind; bytes
// that its reader accepts encode back to exactly the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "ffi/buffer.h"
#include "ffi/codec.h"
#include "fuzz_check.h"

using namespace vesk::ffi;

namespace {

// Checks that seven Lift and Lower pairs are exact inverses on the bytes they accept. The first
// input byte, modulo seven, picks the pair and the rest is the encoded value, which RoundTrip
// copies into an owned buffer, lifts, lowers and compares. Bytes that Lift refuses end the run
// without a failure.
template <typename Lift, typename Lower>
void RoundTrip(std::span<const uint8_t> bytes, Lift lift, Lower lower) {
  auto value = lift(OwnedBuffer(CopyToBuffer(bytes)));
  if (!value) return;
  OwnedBuffer again = lower(*value);
  const auto out = again.bytes();
  FUZZ_CHECK(out.size() == bytes.size());
  // An empty span may hold a null pointer, which memcmp must not be given even for zero bytes.
  FUZZ_CHECK(out.empty() || std::memcmp(out.data(), bytes.data(), out.size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no byte to pick a pair with, and size - 1 would wrap around.
  if (size == 0) return 0;
  const std::span<const uint8_t> bytes(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0:
      RoundTrip(bytes, LiftOptionalString, LowerOptionalString);
      break;
    case 1:
      RoundTrip(bytes, LiftStringList, LowerStringList);
      break;
    case 2:
      RoundTrip(bytes, LiftToolList, LowerToolList);
      break;
    case 3:
      RoundTrip(bytes, LiftMemoryEntryList, LowerMemoryEntryList);
      break;
    case 4:
      RoundTrip(bytes, LiftStep, LowerStep);
      break;
    case 5:
      RoundTrip(bytes, LiftRunTrace, LowerRunTrace);
      break;
    case 6:
      RoundTrip(bytes, LiftHandleList, LowerHandleList);
      break;
  }
  return 0;
}
