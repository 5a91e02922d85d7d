/*
 * Produces JSON text, and measures it without building the whole of it. Writer appends to one
 * buffer: a value first goes through BeforeValue, which places the comma and, in the pretty style,
 * the line break according to the innermost open container, while Key sets a flag so that its
 * value follows directly. Begin and End calls must pair up, and each key needs one value after it.
 * The size functions walk a Value by the same rules as Writer::Json, so a change to the written
 * form has to be made in both.
 */
#include "core/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace vesk::json {

namespace {

// The length of the run of bytes from `i` on that a JSON string holds as
// they are (not '"', not '\\', not a control character), scanning eight
// bytes at a time where it can.
size_t PlainRun(std::string_view text, size_t i) {
  const size_t start = i;
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  while (i + 8 <= text.size()) {
    uint64_t x;
    // Copying the bytes allows a load from any alignment. Their order within `x` does not matter,
    // since the test only asks whether some byte stops the run.
    std::memcpy(&x, text.data() + i, 8);
    // A high bit for each byte below 0x20, equal to '"' or equal to '\\'
    // (bytes of 0x80 and above never count: the tests mask them out).
    const uint64_t below = (x - kOnes * 0x20) & ~x;
    // The XOR turns a byte equal to '"' into zero, and subtracting one then sets its high bit:
    // 0x22 gives 0x00, then 0xFF. The next byte value, 0x23, gives 0x01, then 0x00, and is not
    // flagged.
    const uint64_t quote = ((x ^ (kOnes * '"')) - kOnes) & ~(x ^ (kOnes * '"'));
    const uint64_t slash = ((x ^ (kOnes * '\\')) - kOnes) & ~(x ^ (kOnes * '\\'));
    // A borrow can flag the byte above a real match too, but never without a real match below it.
    // So the flags only end the fast loop, and the byte loop finds the exact position.
    if ((below | quote | slash) & kHighs) break;
    i += 8;
  }
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == '"' || c == '\\') break;
    ++i;
  }
  return i - start;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (true) {
    const size_t plain = PlainRun(text, i);
    out.append(text.substr(i, plain));
    i += plain;
    // PlainRun stops short of the end only at a byte that needs an escape, so the switch below
    // never sees a plain one.
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i++]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.push_back('"');
}

std::string FormatDouble(double v, bool exponent_plus) {
  // JSON has no notation for infinities or NaN.
  if (!std::isfinite(v)) return "null";
  // Shortest round-trip digits in scientific form, e.g. "1.5e-07".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e_pos = sci.find('e');
  std::string digits;
  // Splits the text into bare digits and an exponent: 1500 arrives as "1.5e+03" and becomes digits
  // "15" with exp 3, the decimal point belonging after the first digit.
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  // The sign was already written, so negative zero comes out as "-0.0".
  if (digits == "0") {
    out += "0.0";
    return out;
  }
  const int n = static_cast<int>(digits.size());
  // Plain notation covers exponents -5 to 15: 1.5e-05 gets four zeros after "0." and becomes
  // 0.000015, and 1e15 is written out in full, while 1e16 takes the exponent form below.
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else if (n <= exp + 1) {
      // All digits lie before the point: "15" with exp 3 is padded with two zeros to 1500.0. The
      // ".0" makes the number read back as a double and not as an integer.
      out += digits;
      out.append(static_cast<size_t>(exp + 1 - n), '0');
      out += ".0";
    } else {
      // The point falls inside the digits: "1234" with exp 1 becomes 12.34.
      out += digits.substr(0, static_cast<size_t>(exp + 1));
      out.push_back('.');
      out += digits.substr(static_cast<size_t>(exp + 1));
    }
    return out;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  out.push_back('e');
  if (exp < 0) {
    out.push_back('-');
  } else if (exponent_plus) {
    out.push_back('+');
  }
  // The exponent is written without padding, so 1.5e-07 becomes 1.5e-7.
  out += std::to_string(exp < 0 ? -exp : exp);
  return out;
}

Writer::Writer(Style style) : style_(style) { out_.reserve(128); }

void Writer::Newline() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

void Writer::BeforeValue() {
  // The comma and line break were already placed before the key, so its value adds neither.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has no separator; a second one would be appended directly to the first.
  if (stack_.empty()) return;
  Frame& frame = stack_.back();
  if (frame.has_value) out_.push_back(',');
  frame.has_value = true;
  if (style_ == Style::kPretty) Newline();
}

void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key);
  out_ += style_ == Style::kPretty ? ": " : ":";
  // Set only after BeforeValue has run for the key itself, which would otherwise take the flag as
  // its own and skip the comma.
  after_key_ = true;
}

void Writer::BeginObject() {
  // Has to run before the push, because the comma and the has_value mark belong to the enclosing
  // container.
  BeforeValue();
  out_.push_back('{');
  stack_.push_back(Frame{});
}

void Writer::EndObject() {
  // Needs an open container, since back() on an empty stack is undefined.
  bool had = stack_.back().has_value;
  stack_.pop_back();
  // With the frame already popped, the closing brace is indented like the line that opened the
  // object. An empty object gets no line break and stays {}.
  if (had && style_ == Style::kPretty) Newline();
  out_.push_back('}');
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  stack_.push_back(Frame{});
}

void Writer::EndArray() {
  bool had = stack_.back().has_value;
  stack_.pop_back();
  if (had && style_ == Style::kPretty) Newline();
  out_.push_back(']');
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
}

void Writer::OptionalString(const std::optional<std::string>& s) {
  if (s) {
    String(*s);
  } else {
    Null();
  }
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::Int(int64_t v) {
  BeforeValue();
  // The longest case, the minimum int64_t, takes 20 characters with its sign.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::Uint128(u128 v) {
  BeforeValue();
  char buf[kU128MaxDigits];
  char* const end = buf + sizeof buf;
  // The digits are laid down against the end of the buffer, and the call returns where they start.
  out_.append(format_u128(v, end), end);
}

void Writer::OptionalUint128(const std::optional<u128>& v) {
  if (v) {
    Uint128(*v);
  } else {
    Null();
  }
}

void Writer::Double(double v) {
  BeforeValue();
  out_ += FormatDouble(v);
}

void Writer::Raw(std::string_view json_text) {
  // The text is inserted unchecked and not re-indented, so it must be exactly one complete JSON
  // value for the output to stay valid.
  BeforeValue();
  out_ += json_text;
}

void Writer::StringList(const std::vector<std::string>& list) {
  BeginArray();
  for (const std::string& s : list) String(s);
  EndArray();
}

void Writer::Json(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
    case Value::value_t::binary:
      Null();
      return;
    case Value::value_t::boolean:
      Bool(v.get<bool>());
      return;
    case Value::value_t::number_unsigned:
      Uint(v.get<uint64_t>());
      return;
    case Value::value_t::number_integer:
      Int(v.get<int64_t>());
      return;
    case Value::value_t::number_float:
      Double(v.get<double>());
      return;
    case Value::value_t::string:
      String(v.get_ref<const std::string&>());
      return;
    case Value::value_t::array:
      BeginArray();
      for (const Value& item : v) Json(item);
      EndArray();
      return;
    case Value::value_t::object:
      BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        Key(it.key());
        Json(it.value());
      }
      EndObject();
      return;
  }
}

size_t QuotedSize(std::string_view text) {
  size_t n = 2;
  size_t i = 0;
  while (true) {
    const size_t plain = PlainRun(text, i);
    n += plain;
    i += plain;
    if (i == text.size()) return n;
    const auto c = static_cast<unsigned char>(text[i++]);
    const bool short_escape = c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' ||
                              c == '\f' || c == '\r';
    // The short escapes must match the cases of AppendQuoted. For example, a letter and a line
    // break measure 2 + 1 + 2 = 5.
    n += short_escape ? 2 : 6;  // \u00XX otherwise
  }
}

namespace {

size_t DecimalDigits(uint64_t v) {
  size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// Adds the size of `v` to `total`, as the compact style writes it or, when
// `pretty`, as the pretty style writes it inside `depth` open containers;
// false once `total` passed `stop_after`.
bool AddSize(const Value& v, bool pretty, size_t depth, size_t stop_after, size_t& total) {
  // A pretty container puts each member on a line indented one level deeper
  // than itself, and its closing bracket on a line of its own.
  const auto pretty_lines = [&](size_t members) {
    // Each member costs a line break and its indent, and the closing bracket a line break and the
    // container's own indent. For [1,2] at depth 0 that is 2 * 3 + 1 = 7 on top of the 5 compact
    // bytes.
    return members * (1 + 2 * (depth + 1)) + 1 + 2 * depth;
  };
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
    case Value::value_t::binary:
      total += 4;
      break;
    case Value::value_t::boolean:
      total += v.get<bool>() ? 4 : 5;
      break;
    case Value::value_t::number_unsigned:
      total += DecimalDigits(v.get<uint64_t>());
      break;
    case Value::value_t::number_integer: {
      const int64_t i = v.get<int64_t>();
      // Negating in unsigned arithmetic also works for the minimum int64_t, whose positive
      // counterpart does not fit the signed type.
      total += i < 0 ? 1 + DecimalDigits(0 - static_cast<uint64_t>(i))
                     : DecimalDigits(static_cast<uint64_t>(i));
      break;
    }
    case Value::value_t::number_float:
      total += FormatDouble(v.get<double>()).size();
      break;
    case Value::value_t::string:
      total += QuotedSize(v.get_ref<const std::string&>());
      break;
    case Value::value_t::array:
      total += v.empty() ? 2 : 1 + v.size();  // brackets and commas
      if (pretty && !v.empty()) total += pretty_lines(v.size());
      for (const Value& item : v) {
        if (!AddSize(item, pretty, depth + 1, stop_after, total)) return false;
      }
      break;
    case Value::value_t::object:
      // Two members need 2 braces, 2 colons and 1 comma, which is 1 + 2 * 2 = 5.
      total += v.empty() ? 2 : 1 + 2 * v.size();  // braces, colons and commas
      if (pretty && !v.empty()) total += pretty_lines(v.size()) + v.size();  // ": "
      for (auto it = v.begin(); it != v.end(); ++it) {
        total += QuotedSize(it.key());
        if (!AddSize(it.value(), pretty, depth + 1, stop_after, total)) return false;
      }
      break;
  }
  return total <= stop_after;
}

}  // namespace

// A result up to `stop_after` is the exact size. A larger one only tells that the limit was
// passed, because the walk ends early and the rest is not counted.
size_t CompactSize(const Value& v, size_t stop_after) {
  size_t total = 0;
  AddSize(v, false, 0, stop_after, total);
  return total;
}

size_t PrettySize(const Value& v, size_t stop_after) {
  size_t total = 0;
  AddSize(v, true, 0, stop_after, total);
  return total;
}

size_t NestingDepth(const Value& v, size_t stop_after) {
  if (!v.is_array() && !v.is_object()) return 0;
  // At the limit a container counts as 1 without being entered, so the result is at most
  // stop_after + 1 and the recursion is bounded. With a limit of 2, four nested arrays give 3,
  // which means deeper than allowed.
  if (stop_after == 0) return 1;
  size_t deepest = 0;
  for (const Value& item : v) {
    deepest = std::max(deepest, NestingDepth(item, stop_after - 1));
    if (deepest >= stop_after) break;
  }
  return 1 + deepest;
}

std::string ToCompact(const Value& v) {
  Writer w(Writer::Style::kCompact);
  w.Json(v);
  return w.Take();
}

std::string ToPretty(const Value& v) {
  Writer w(Writer::Style::kPretty);
  w.Json(v);
  return w.Take();
}

std::string StringListCompact(const std::vector<std::string>& list) {
  Writer w(Writer::Style::kCompact);
  w.StringList(list);
  return w.Take();
}

}  // namespace vesk::json
