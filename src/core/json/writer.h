// JSON writing.
//
// `Writer` appends JSON text to a string in one of two styles:
//   compact: no white space at all;
//   pretty:  each member of a non-empty object or array on its own line,
//            indented by two spaces per level, ": " after keys, the closing
//            bracket on its own line, "{}" / "[]" when empty, no line feed at
//            the end.
// Records are written field by field in declaration order (Key() then a
// value); dynamic values (`Value`) are embedded at any depth with their object
// members in byte order of the keys. Writing never fails and never throws
// (apart from std::bad_alloc): any bytes of a text are written, escaped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "core/util/u128.h"

namespace vesk::json {

// Appends `text` as a JSON string: '"' and '\' escaped with a backslash,
// control bytes as \b \t \n \f \r or \u00xx (lower-case hex), every other
// byte (solidus, DEL and non-ASCII included) unchanged.
void AppendQuoted(std::string& out, std::string_view text);

// The shortest text that reads back as the same double: plain notation for
// decimal exponents -5..15 ("100.0", "0.00001", "1.5"), otherwise exponent
// notation ("1e+16", "1.5e-7"). Non-finite values give "null". With
// `exponent_plus` false the exponent's '+' is left out ("1e16"), the form
// used when a float is described inside an error text.
std::string FormatDouble(double v, bool exponent_plus = true);

class Writer {
 public:
  enum class Style { kCompact, kPretty };

  explicit Writer(Style style = Style::kCompact);

  // Containers. Every Begin must be matched by the End of the same kind.
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();

  // Starts the next member of the open object: separator, line break and
  // indentation as the style wants, the quoted key and ":" or ": ".
  void Key(std::string_view key);

  // Scalars and dynamic values. Inside an array each call is one element;
  // inside an object each must follow a Key().
  void String(std::string_view s);
  void OptionalString(const std::optional<std::string>& s);
  void Null();
  void Bool(bool b);
  void Uint(uint64_t v);
  void Int(int64_t v);
  void Uint128(u128 v);
  void OptionalUint128(const std::optional<u128>& v);
  void Double(double v);
  void Json(const Value& v);
  void StringList(const std::vector<std::string>& list);
  // Appends already-rendered JSON text as one value (no checks).
  void Raw(std::string_view json_text);

  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  struct Frame {
    bool has_value = false;
  };
  void BeforeValue();
  void Newline();

  Style style_;
  std::string out_;
  std::vector<Frame> stack_;
  bool after_key_ = false;
};

// The number of bytes ToCompact(v) gives, counted without writing. Counting
// stops early once the count passes `stop_after`; the result is then some
// number above it.
size_t CompactSize(const Value& v, size_t stop_after = SIZE_MAX);
// The number of bytes ToPretty(v) gives, counted the same way.
size_t PrettySize(const Value& v, size_t stop_after = SIZE_MAX);
// The deepest nesting of arrays and objects in `v` (0 for a scalar, 1 for
// a flat array or object). Counting stops once it passes `stop_after`; the
// result is then `stop_after` + 1.
size_t NestingDepth(const Value& v, size_t stop_after = SIZE_MAX);
// The bytes AppendQuoted writes for `text`.
size_t QuotedSize(std::string_view text);

// Whole-value shortcuts.
std::string ToCompact(const Value& v);
std::string ToPretty(const Value& v);
// A compact JSON array of strings: "[", quoted texts separated by ",", "]".
std::string StringListCompact(const std::vector<std::string>& list);

}  // namespace vesk::json
