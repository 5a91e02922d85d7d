// Unsigned 128-bit integers: nanosecond times that may exceed 2^64.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk {

using u128 = unsigned __int128;

// Decimal digits, no sign, no leading zeros ("0" for zero).
std::string u128_to_string(u128 v);
// Digits only, no sign; nullopt when empty, not all digits, or above 2^128-1.
std::optional<u128> parse_u128(std::string_view digits);

}  // namespace vesk
