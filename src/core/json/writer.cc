#include "core/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vesk::json {

void AppendQuoted(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(start, i - start));
    start = i + 1;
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
  out.append(text.substr(start));
  out.push_back('"');
}

std::string FormatDouble(double v, bool exponent_plus) {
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
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  if (digits == "0") {
    out += "0.0";
    return out;
  }
  const int n = static_cast<int>(digits.size());
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else if (n <= exp + 1) {
      out += digits;
      out.append(static_cast<size_t>(exp + 1 - n), '0');
      out += ".0";
    } else {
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
  out += std::to_string(exp < 0 ? -exp : exp);
  return out;
}

Writer::Writer(Style style) : style_(style) { out_.reserve(128); }

void Writer::Newline() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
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
  after_key_ = true;
}

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  stack_.push_back(Frame{});
}

void Writer::EndObject() {
  bool had = stack_.back().has_value;
  stack_.pop_back();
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
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::Uint128(u128 v) {
  BeforeValue();
  char buf[kU128MaxDigits];
  char* const end = buf + sizeof buf;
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
