// The contract between the library and the host module: the version, and one
// checksum per function of the interface, derived from its signature so that
// a host module declaring a function differently is noticed at import.
#pragma once

#include <cstdint>
#include <string_view>

namespace vesk::ffi {

inline constexpr uint32_t kContractVersion = 30;

// 32-bit FNV-1a over the text, folded to 16 bits (high half xor low half).
constexpr uint16_t Fnv16(std::string_view text) {
  uint32_t hash = 2166136261u;
  for (char c : text) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 16777619u;
  }
  return static_cast<uint16_t>((hash >> 16) ^ (hash & 0xFFFFu));
}

// The checksum of an entry of checksums.inc: stem and signature hashed as
// one text, e.g. "func_init_logger(string)->void".
constexpr uint16_t SignatureChecksum(std::string_view stem, std::string_view signature) {
  uint32_t hash = 2166136261u;
  for (std::string_view part : {stem, signature}) {
    for (char c : part) {
      hash ^= static_cast<uint8_t>(c);
      hash *= 16777619u;
    }
  }
  return static_cast<uint16_t>((hash >> 16) ^ (hash & 0xFFFFu));
}

static_assert(SignatureChecksum("func_init_logger", "(string)->void") ==
              Fnv16("func_init_logger(string)->void"));

}  // namespace vesk::ffi
