#include "core/util/text.h"

#include <locale.h>
#include <stdlib.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

#include <limits>
#include <string>

namespace vesk {
namespace {

using Decoded = Utf8Step;

constexpr char32_t kReplacement = 0xFFFD;

bool InRange(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

Decoded DecodeAt(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true, false};

  std::size_t need;  // continuation bytes after the lead byte
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp;
  if (InRange(b0, 0xC2, 0xDF)) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (InRange(b0, 0xE0, 0xEF)) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (InRange(b0, 0xF0, 0xF4)) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kReplacement, 1, false, false};  // stray continuation, C0, C1, F5..FF
  }

  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (i + len >= s.size()) return {kReplacement, len, false, true};
    const auto b = static_cast<unsigned char>(s[i + len]);
    const bool ok = k == 0 ? InRange(b, lo, hi) : InRange(b, 0x80, 0xBF);
    if (!ok) return {kReplacement, len, false, false};
    cp = (cp << 6) | (b & 0x3F);
    ++len;
  }
  return {cp, len, true, false};
}

bool IsAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Byte offset just past the last character of `text` that is not whitespace,
// scanning from `from`; `from` itself when every character is whitespace.
std::size_t EndOfContent(std::string_view text, std::size_t from) {
  std::size_t end = from;
  for (std::size_t i = from; i < text.size();) {
    const Decoded d = DecodeAt(text, i);
    i += d.len;
    if (!(d.valid && is_unicode_whitespace(d.cp))) end = i;
  }
  return end;
}

std::size_t StartOfContent(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = DecodeAt(text, i);
    if (!(d.valid && is_unicode_whitespace(d.cp))) break;
    i += d.len;
  }
  return i;
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return (c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A);
  }
}

std::string_view trim_start(std::string_view text) { return text.substr(StartOfContent(text)); }

std::string_view trim_end(std::string_view text) { return text.substr(0, EndOfContent(text, 0)); }

std::string_view trim(std::string_view text) {
  const std::size_t start = StartOfContent(text);
  return text.substr(start, EndOfContent(text, start) - start);
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string_view trim_dashes(std::string_view text) {
  const std::size_t first = text.find_first_not_of('-');
  if (first == std::string_view::npos) return text.substr(text.size());
  const std::size_t last = text.find_last_not_of('-');
  return text.substr(first, last - first + 1);
}

std::string_view trim_non_alphanumeric(std::string_view text) {
  // ASCII letters and digits are single bytes and no byte of a multi-byte
  // character is one, so a byte scan stops exactly at character boundaries.
  std::size_t first = 0;
  while (first < text.size() && !IsAsciiAlnum(static_cast<unsigned char>(text[first]))) ++first;
  std::size_t last = text.size();
  while (last > first && !IsAsciiAlnum(static_cast<unsigned char>(text[last - 1]))) --last;
  return text.substr(first, last - first);
}

std::string slugify(std::string_view text) {
  std::string out;
  bool last_was_dash = false;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = DecodeAt(text, i);
    i += d.len;
    if (d.valid && d.cp < 0x80 && IsAsciiAlnum(static_cast<unsigned char>(d.cp))) {
      out.push_back(AsciiLower(static_cast<char>(d.cp)));
      last_was_dash = false;
    } else if (!last_was_dash) {
      out.push_back('-');
      last_was_dash = true;
    }
  }
  std::string slug(trim_dashes(out));
  return slug.empty() ? "agent" : slug;
}

std::string memory_file_slug(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = DecodeAt(text, i);
    i += d.len;
    const bool alnum = d.valid && d.cp < 0x80 && IsAsciiAlnum(static_cast<unsigned char>(d.cp));
    out.push_back(alnum ? AsciiLower(static_cast<char>(d.cp)) : '-');
  }
  return std::string(trim_dashes(out));
}

Utf8Step decode_utf8_at(std::string_view bytes, std::size_t i) { return DecodeAt(bytes, i); }

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = DecodeAt(bytes, i);
    if (!d.valid) return false;
    i += d.len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Valid text is copied in runs, so text that is valid throughout costs one
  // scan and one copy.
  std::size_t run = 0;  // start of the valid run not yet copied
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = DecodeAt(bytes, i);
    if (!d.valid) {
      out.append(bytes.substr(run, i - run));
      out.append("\xEF\xBF\xBD");
      run = i + d.len;
    }
    i += d.len;
  }
  out.append(bytes.substr(run));
  return out;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t next = end + DecodeAt(text, end).len;
    if (next > max_bytes) break;
    end = next;
  }
  return text.substr(0, end);
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) i += DecodeAt(text, i).len;
  return count;
}

std::string take_chars(std::string_view text, std::size_t n) {
  std::size_t end = 0;
  for (std::size_t taken = 0; taken < n && end < text.size(); ++taken) end += DecodeAt(text, end).len;
  return std::string(text.substr(0, end));
}

double parse_decimal_double(std::string_view token) {
  // strtod in the C locale, so that a host's "," decimal separator never
  // applies: it is correctly rounded on every supported system, where the
  // floating-point std::from_chars is missing from some standard libraries.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const std::string terminated(token);
  return ::strtod_l(terminated.c_str(), nullptr, c_locale);
}

std::optional<std::size_t> parse_decimal_size(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::size_t>(c - '0');
    if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace vesk
