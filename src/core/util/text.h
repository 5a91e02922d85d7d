// Text helpers shared by every subsystem: Unicode-aware trimming, the two
// slug rules that turn names into file names, and UTF-8 validation, lossy
// decoding and character-safe cutting.
//
// Every function takes UTF-8 text by view and is pure and thread-safe.
// Functions that return std::string_view return a view into their argument,
// valid for as long as the argument's storage is. Input that is not valid
// UTF-8 never causes undefined behaviour: each maximal invalid subpart (the
// unit that lossy_utf8 turns into one U+FFFD) counts as one character that
// is neither whitespace nor an ASCII letter or digit.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// True for the characters with the Unicode White_Space property:
// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_unicode_whitespace(char32_t c);

// Remove Unicode whitespace (see above) from the start, the end, or both.
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

// ASCII letters lowercased; every other byte unchanged.
std::string ascii_lowercase(std::string_view text);

// Removes every '-' at the start and at the end; inner dashes stay.
std::string_view trim_dashes(std::string_view text);

// Removes, at both ends, every character that is not an ASCII letter or
// ASCII digit (every non-ASCII character counts as such); inner characters
// stay.
std::string_view trim_non_alphanumeric(std::string_view text);

// Directory and session-file names: ASCII letters lowercased, ASCII digits
// kept, each run of other characters (one multi-byte character counts as one)
// turned into a single '-', outer dashes removed, and "agent" if nothing is
// left. "My Agent!!" -> "my-agent", "Ünïcode" -> "n-code".
std::string slugify(std::string_view text);

// Memory-store file names: each character gives exactly one character (ASCII
// letters lowercased, ASCII digits kept, everything else '-'), then outer
// dashes removed. Runs are not collapsed and an empty result stays empty.
// "a__b" -> "a--b".
std::string memory_file_slug(std::string_view text);

// One step of UTF-8 decoding at byte `i` (which must lie inside `bytes`).
// `len` is at least 1. A well-formed sequence gives its code point and
// length; an ill-formed one gives the length of its maximal subpart (the
// bytes that lossy decoding turns into one U+FFFD), and `truncated` tells
// whether the text ended inside that subpart.
struct Utf8Step {
  char32_t cp;
  std::size_t len;
  bool valid;
  bool truncated;
};
Utf8Step decode_utf8_at(std::string_view bytes, std::size_t i);

bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes`, replacing each maximal subpart of an ill-formed sequence
// with U+FFFD: "\xF0\x90\x80A" -> "\uFFFDA", "\xC0\x80" -> two U+FFFD,
// an encoded surrogate "\xED\xA0\x80" -> three U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The longest prefix of at most `max_bytes` bytes that does not split a
// character. The whole text when it is short enough.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

// Number of characters (code points).
std::size_t char_count(std::string_view text);

// The first `n` characters (the whole text when it has fewer).
std::string take_chars(std::string_view text, std::size_t n);

// The double nearest to a decimal number token ("-1.5e3": optional sign,
// digits, fraction, exponent; the caller checks the syntax), read in the C
// locale whatever locale the host process set. Correctly rounded; a value
// too large gives an infinity, one too small a zero of the token's sign.
double parse_decimal_double(std::string_view token);

// A count written as decimal digits with an optional leading "+", as the
// environment variables that set sizes take it; nullopt when the text is
// empty, holds anything else, or is too large for size_t.
std::optional<std::size_t> parse_decimal_size(std::string_view text);

}  // namespace vesk
