#include "core/workflow/expressions.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/json/writer.h"
#include "core/util/text.h"

namespace vesk {
namespace {

constexpr std::string_view kContextPrefix = "context.";
constexpr std::string_view kInputPrefix = "input.";

// Splits on every '.', keeping empty segments: "a..b" -> {a, "", b},
// "" -> {""}.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> segments;
  while (true) {
    const std::size_t dot = path.find('.');
    if (dot == std::string_view::npos) {
      segments.push_back(path);
      return segments;
    }
    segments.push_back(path.substr(0, dot));
    path.remove_prefix(dot + 1);
  }
}

// Walks `segments` down from `start`, each one a key of the object reached
// so far. Null when a step meets a non-object or a missing key.
const json::Value* Walk(const json::Value& start, const std::vector<std::string_view>& segments,
                        std::size_t first) {
  const json::Value* current = &start;
  for (std::size_t i = first; i < segments.size(); ++i) {
    if (!current->is_object()) return nullptr;
    const auto it = current->find(std::string(segments[i]));
    if (it == current->end()) return nullptr;
    current = &*it;
  }
  return current;
}

std::string_view DropContextPrefix(std::string_view path) {
  if (path.starts_with(kContextPrefix)) path.remove_prefix(kContextPrefix.size());
  return path;
}

json::Value LookupOrNull(const ContextValues& context, std::string_view path) {
  std::optional<json::Value> found = lookup_path(context, path);
  return found ? std::move(*found) : json::Value(nullptr);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// [+-]digits whose value lies in the signed 64-bit range.
std::optional<json::Value> ParseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return std::nullopt;  // outside the range
    magnitude = magnitude * 10 + digit;
  }
  if (!negative || magnitude == 0) return json::Value(magnitude);
  // 0 - magnitude wraps to the two's complement of the negative value.
  return json::Value(static_cast<int64_t>(uint64_t{0} - magnitude));
}

// The decimal float syntax: [+-] then inf, infinity or nan in any case, or
// digits with an optional fraction (at least one digit in all) and an
// optional exponent e[+-]digits. Gives a float when the value is finite and
// null when it is not; nothing when the text is not a float at all.
std::optional<json::Value> ParseFloat(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  const std::string lower = ascii_lowercase(body);
  if (lower == "inf" || lower == "infinity" || lower == "nan") return json::Value(nullptr);

  // Check the syntax: digits with an optional fraction, at least one digit
  // in all, then an optional exponent.
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < body.size() && IsDigit(body[i])) {
    ++i;
    ++digits;
  }
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && IsDigit(body[i])) {
      ++i;
      ++digits;
    }
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < body.size() && IsDigit(body[i])) ++i;
    if (i == start) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;

  // Correctly rounded: a value too large for a double is infinite (null), a
  // value too small is a zero of the text's sign.
  const double value = parse_decimal_double(text);
  if (!std::isfinite(value)) return json::Value(nullptr);
  return json::Value(value);
}

bool IntegersEqual(const json::Value& a, const json::Value& b) {
  const auto negative = [](const json::Value& v) {
    return v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0;
  };
  if (negative(a) != negative(b)) return false;
  if (negative(a)) return a.get<int64_t>() == b.get<int64_t>();
  return a.get<uint64_t>() == b.get<uint64_t>();
}

// The value at a dotted path of `context` in place, as lookup_path finds it;
// null when nothing is found.
const json::Value* FindPath(const ContextValues& context, std::string_view path) {
  if (path.empty()) return nullptr;
  const auto segments = SplitPath(path);
  const auto it = context.find(std::string(segments.front()));
  if (it == context.end()) return nullptr;
  return Walk(it->second, segments, 1);
}

// The value of one placeholder expression (already trimmed), in place; null
// when nothing is found.
const json::Value* PlaceholderValue(std::string_view expression, const json::Value& input,
                                    const ContextValues& context) {
  if (expression.starts_with(kInputPrefix)) {
    const auto segments = SplitPath(expression.substr(kInputPrefix.size()));
    if (const json::Value* found = Walk(input, segments, 0)) return found;
  }
  return FindPath(context, DropContextPrefix(expression));
}

// Appends to `out` what a template inserts for `value` (value_to_text),
// unless that would make `out` longer than `max_bytes`: false then, with
// `out` unchanged and the text not built.
bool AppendValueText(std::string& out, const json::Value& value, std::size_t max_bytes) {
  const std::size_t room = max_bytes - out.size();
  if (value.is_null()) return true;
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() > room) return false;
    out += text;
    return true;
  }
  if (json::CompactSize(value, room) > room) return false;
  out += json::ToCompact(value);
  return true;
}

}  // namespace

std::optional<json::Value> lookup_path(const ContextValues& context, std::string_view path) {
  const json::Value* found = FindPath(context, path);
  if (found == nullptr) return std::nullopt;
  return *found;
}

bool is_truthy(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::boolean:
      return value.get<bool>();
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_float:
      return value.get<double>() != 0.0;
    case json::Value::value_t::string: {
      const std::string lowered = ascii_lowercase(trim(value.get_ref<const std::string&>()));
      return !(lowered.empty() || lowered == "0" || lowered == "no" || lowered == "false");
    }
    case json::Value::value_t::array:
    case json::Value::value_t::object:
      return !value.empty();
    case json::Value::value_t::null:
    case json::Value::value_t::binary:
    case json::Value::value_t::discarded:
      return false;
  }
  return false;
}

json::Value parse_literal(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.size() >= 2 && (trimmed.front() == '\'' || trimmed.front() == '"') &&
      trimmed.back() == trimmed.front()) {
    return json::Value(std::string(trimmed.substr(1, trimmed.size() - 2)));
  }
  const std::string lower = ascii_lowercase(trimmed);
  if (lower == "true") return json::Value(true);
  if (lower == "false") return json::Value(false);
  if (lower == "null") return json::Value(nullptr);
  if (std::optional<json::Value> integer = ParseInteger(trimmed)) return std::move(*integer);
  if (std::optional<json::Value> number = ParseFloat(trimmed)) return std::move(*number);
  return json::Value(std::string(trimmed));
}

bool json_values_equal(const json::Value& a, const json::Value& b) {
  using T = json::Value::value_t;
  if (a.is_number_integer() || b.is_number_integer()) {
    // is_number_integer covers signed and unsigned integers.
    return a.is_number_integer() && b.is_number_integer() && IntegersEqual(a, b);
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::null:
      return true;
    case T::boolean:
      return a.get<bool>() == b.get<bool>();
    case T::number_float:
      return a.get<double>() == b.get<double>();
    case T::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case T::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_values_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case T::object: {
      if (a.size() != b.size()) return false;
      // Both objects iterate in key order, so equal objects pair up.
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (x.key() != y.key() || !json_values_equal(x.value(), y.value())) return false;
      }
      return true;
    }
    case T::binary:
      return a == b;
    case T::number_integer:
    case T::number_unsigned:
    case T::discarded:
      return false;
  }
  return false;
}

bool evaluate_condition(std::string_view expression, const ContextValues& context) {
  const std::string_view text = trim(expression);

  bool equality = true;
  std::size_t op = text.find("==");
  if (op == std::string_view::npos) {
    equality = false;
    op = text.find("!=");
  }
  if (op != std::string_view::npos) {
    const std::string_view left = DropContextPrefix(trim(text.substr(0, op)));
    const json::Value actual = LookupOrNull(context, left);
    const json::Value expected = parse_literal(text.substr(op + 2));
    return json_values_equal(actual, expected) == equality;
  }

  if (text.empty()) return false;
  if (text.front() == '!') {
    const std::string_view path = DropContextPrefix(trim(text.substr(1)));
    return !is_truthy(LookupOrNull(context, path));
  }
  return is_truthy(LookupOrNull(context, DropContextPrefix(text)));
}

std::string value_to_text(const json::Value& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return json::ToCompact(value);
}

std::optional<std::string> render_template(std::string_view template_text,
                                           const json::Value& input, const ContextValues& context,
                                           std::size_t max_bytes) {
  constexpr std::string_view kOpen = "{{";
  constexpr std::string_view kClose = "}}";

  std::string result;
  // Appends `text` unless the result would pass the bound.
  const auto append = [&](std::string_view text) {
    if (text.size() > max_bytes - result.size()) return false;
    result.append(text);
    return true;
  };
  std::string_view rest = template_text;
  while (true) {
    const std::size_t open = rest.find(kOpen);
    if (open == std::string_view::npos) {
      if (!append(rest)) return std::nullopt;
      break;
    }
    if (!append(rest.substr(0, open))) return std::nullopt;
    const std::size_t close = rest.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) {
      // An unclosed placeholder stays as written.
      if (!append(rest.substr(open))) return std::nullopt;
      break;
    }
    const std::string_view expression =
        trim(rest.substr(open + kOpen.size(), close - open - kOpen.size()));
    if (const json::Value* value = PlaceholderValue(expression, input, context)) {
      if (!AppendValueText(result, *value, max_bytes)) return std::nullopt;
    }
    rest.remove_prefix(close + kClose.size());
  }

  // A template without placeholders still shows the task its input.
  const bool empty_input = input.is_null() || (input.is_object() && input.empty());
  if (!empty_input && template_text.find(kOpen) == std::string_view::npos) {
    if (!trim(result).empty() && !append("\n\n")) return std::nullopt;
    if (!append("Workflow input:\n")) return std::nullopt;
    const std::size_t room = max_bytes - result.size();
    if (json::PrettySize(input, room) > room) return std::nullopt;
    result += json::ToPretty(input);
  }
  return result;
}

}  // namespace vesk
