/*
 * Converts unsigned 128-bit integers to decimal text, filling a caller's buffer backwards from its
 * end, and parses such text back with an exact overflow check.
 */
#include "core/util/u128.h"

#include <cstdint>

namespace vesk {

char* format_u128(u128 value, char* end) {
  char* p = end;
  // 128-bit divisions are slow: split off 19 digits at a time and convert
  // each chunk with 64-bit arithmetic.
  constexpr uint64_t kChunk = 10000000000000000000ULL;  // 10^19
  while (value >= kChunk) {
    uint64_t low = static_cast<uint64_t>(value % kChunk);
    value /= kChunk;
    // Always writes 19 digits, zeros included, since higher digits follow: 10^19 gives nineteen
    // zeros here, then "1" from the last loop.
    for (int k = 0; k < 19; ++k) {
      *--p = static_cast<char>('0' + low % 10);
      low /= 10;
    }
  }
  uint64_t rest = static_cast<uint64_t>(value);
  do {
    *--p = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  return p;
}

std::string u128_to_string(u128 value) {
  char buf[kU128MaxDigits];
  char* const end = buf + sizeof buf;
  return std::string(format_u128(value, end), end);
}

std::optional<u128> parse_u128(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  u128 value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap silently; the maximum ends in 5,
    // so at max/10 a digit 5 passes and 6 fails.
    if (value > (kU128Max - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace vesk
