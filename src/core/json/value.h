// Generic JSON values.
//
// `Value` is the dynamic value used for payloads, contexts, inputs and
// outputs: objects keep their keys in byte order and a repeated key keeps the
// last value; numbers are unsigned 64-bit, negative signed 64-bit or double.
//
// `Kept` is the document-order form: objects are lists of entries in the
// order the text gave them, repeated keys included. Readers that must see an
// object's entries exactly as written (before they know how to read them)
// hold them as `Kept`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk::json {

using Value = nlohmann::json;

// A JSON number as read from text: non-negative integers that fit 64 bits are
// unsigned, negative integers that fit are signed, everything else is a
// double ("-0", "2.0" and "1e2" are doubles).
struct Number {
  enum class Kind { kUnsigned, kSigned, kFloat };
  Kind kind = Kind::kUnsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;

  static Number Unsigned(uint64_t v) { return {Kind::kUnsigned, v, 0, 0}; }
  static Number Signed(int64_t v) { return {Kind::kSigned, 0, v, 0}; }
  static Number Float(double v) { return {Kind::kFloat, 0, 0, v}; }
};

struct Kept {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  using Entry = std::pair<std::string, Kept>;

  // Defined where Kept is complete: a vector of pairs holding Kept must not
  // need its destructor while Kept is still being declared.
  Kept();
  Kept(const Kept&);
  Kept(Kept&&) noexcept;
  Kept& operator=(const Kept&);
  Kept& operator=(Kept&&) noexcept;
  ~Kept();

  Kind kind = Kind::kNull;
  bool boolean = false;
  Number number;
  std::string string;
  std::vector<Kept> items;     // kArray
  std::vector<Entry> entries;  // kObject, document order, repeats kept

  bool is_null() const { return kind == Kind::kNull; }
  bool is_string() const { return kind == Kind::kString; }
  bool is_array() const { return kind == Kind::kArray; }
  bool is_object() const { return kind == Kind::kObject; }

  static Kept Null() { return Kept{}; }
  static Kept Bool(bool b);
  static Kept Num(Number n);
  static Kept Str(std::string s);
};

// The generic value of a kept value (later repeats of a key win).
Value ToValue(const Kept& kept);
// The kept form of a generic value (object entries in key order).
Kept ToKept(const Value& value);

// Whether two values are written alike: of the same kind (an unsigned, a
// signed and a floating-point number are three kinds, unlike for
// operator==), floats bit for bit (so -0.0 is not 0.0), containers element
// by element and key by key.
bool SameValue(const Value& a, const Value& b);

// Descriptions of a found value in "invalid type" texts: "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
std::string Describe(const Kept& value);
std::string Describe(const Value& value);
std::string DescribeNumber(const Number& n);
std::string DescribeString(std::string_view s);
// `s` in double quotes with `"`, `\`, line breaks, tabs and NUL written as
// backslash escapes and other control bytes as "\u{hex}": the form the
// descriptions above and the host's callback failure texts show a text in.
std::string DebugQuoted(std::string_view s);
// The integer of an "invalid value: integer `{}`" text.
std::string DescribeUnsigned(uint64_t v);
std::string DescribeSigned(int64_t v);

}  // namespace vesk::json
