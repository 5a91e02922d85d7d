// Unsigned 128-bit integers. Times are nanoseconds since the Unix epoch held
// in this type, and JSON carries them as bare decimal integers of up to 39
// digits, so they are converted to and from text here and never pass through
// a floating-point type.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk {

using u128 = unsigned __int128;

inline constexpr u128 kU128Max = ~static_cast<u128>(0);

// The most decimal digits a u128 has (2^128-1 has 39).
inline constexpr int kU128MaxDigits = 39;

// Writes the decimal digits of `value` (without sign or padding, "0" for
// zero) so that they end just before `end`, in a buffer of at least
// kU128MaxDigits bytes before it; returns where they begin.
char* format_u128(u128 value, char* end);

// Decimal digits of `value`, without sign or padding ("0" for zero).
std::string u128_to_string(u128 value);

// Parses a non-empty run of ASCII digits. Returns nullopt for the empty text,
// any other character (signs and blanks included) or a value above 2^128-1.
// Leading zeros are accepted.
std::optional<u128> parse_u128(std::string_view digits);

}  // namespace vesk
