/*
 * Converts between the two JSON forms, words values for error messages and compares values
 * strictly. ToValue and ToKept walk a tree recursively and copy it; going to Value loses the entry
 * order and the earlier repeats of a key, which ToKept cannot bring back. The Describe functions
 * narrow a value down by kind until one of them formats the text, and a scalar Value passes
 * through ToKept first so that both forms share one wording.
 */
#include "core/json/value.h"

#include <fmt/format.h>

#include <bit>

#include "core/json/writer.h"

namespace vesk::json {

Kept::Kept() = default;
Kept::Kept(const Kept&) = default;
Kept::Kept(Kept&&) noexcept = default;
Kept& Kept::operator=(const Kept&) = default;
Kept& Kept::operator=(Kept&&) noexcept = default;
Kept::~Kept() = default;

Kept Kept::Bool(bool b) {
  Kept k;
  k.kind = Kind::kBool;
  k.boolean = b;
  return k;
}

Kept Kept::Num(Number n) {
  Kept k;
  k.kind = Kind::kNumber;
  k.number = n;
  return k;
}

Kept Kept::Str(std::string s) {
  Kept k;
  k.kind = Kind::kString;
  k.string = std::move(s);
  return k;
}

Value ToValue(const Kept& kept) {
  switch (kept.kind) {
    case Kept::Kind::kNull:
      return Value(nullptr);
    case Kept::Kind::kBool:
      return Value(kept.boolean);
    case Kept::Kind::kNumber:
      switch (kept.number.kind) {
        case Number::Kind::kUnsigned:
          return Value(kept.number.u);
        case Number::Kind::kSigned:
          return Value(kept.number.i);
        case Number::Kind::kFloat:
          return Value(kept.number.f);
      }
      break;
    case Kept::Kind::kString:
      return Value(kept.string);
    case Kept::Kind::kArray: {
      Value array = Value::array();
      for (const Kept& item : kept.items) array.push_back(ToValue(item));
      return array;
    }
    case Kept::Kind::kObject: {
      Value object = Value::object();
      // Assigning through operator[] replaces what an earlier repeat stored, so the entries a:1,
      // a:2 give {"a":2}.
      for (const auto& [key, item] : kept.entries) object[key] = ToValue(item);
      return object;
    }
  }
  return Value(nullptr);
}

Kept ToKept(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return Kept{};
    case Value::value_t::boolean:
      return Kept::Bool(value.get<bool>());
    case Value::value_t::number_unsigned:
      return Kept::Num(Number::Unsigned(value.get<uint64_t>()));
    case Value::value_t::number_integer: {
      int64_t i = value.get<int64_t>();
      // A Value built from a plain int is of the signed type even when it holds 5. Turning it into
      // Unsigned(5) keeps the rule that only negative integers are signed in a Kept, which the
      // readers in tree.cc depend on: ReadU64 rejects every signed number.
      if (i >= 0) return Kept::Num(Number::Unsigned(static_cast<uint64_t>(i)));
      return Kept::Num(Number::Signed(i));
    }
    case Value::value_t::number_float:
      return Kept::Num(Number::Float(value.get<double>()));
    case Value::value_t::string:
      return Kept::Str(value.get<std::string>());
    case Value::value_t::binary:
      // Kept has no binary kind, so the bytes are dropped and the value becomes null.
      return Kept{};
    case Value::value_t::array: {
      Kept k;
      k.kind = Kept::Kind::kArray;
      for (const Value& item : value) k.items.push_back(ToKept(item));
      return k;
    }
    case Value::value_t::object: {
      Kept k;
      k.kind = Kept::Kind::kObject;
      for (auto it = value.begin(); it != value.end(); ++it) {
        k.entries.emplace_back(it.key(), ToKept(it.value()));
      }
      return k;
    }
  }
  return Kept{};
}

std::string DescribeUnsigned(uint64_t v) { return fmt::format("integer `{}`", v); }

std::string DescribeSigned(int64_t v) { return fmt::format("integer `{}`", v); }

std::string DescribeNumber(const Number& n) {
  switch (n.kind) {
    case Number::Kind::kUnsigned:
      return DescribeUnsigned(n.u);
    case Number::Kind::kSigned:
      return DescribeSigned(n.i);
    case Number::Kind::kFloat:
      break;
  }
  // Passing false leaves out the plus sign, so 1e16 is shown as `1e16`. A whole double keeps its
  // fraction, as in `2.0`, which tells it apart from an integer.
  return fmt::format("floating point `{}`", FormatDouble(n.f, false));
}

std::string DescribeString(std::string_view s) { return "string " + DebugQuoted(s); }

std::string DebugQuoted(std::string_view s) {
  std::string out = "\"";
  // The bytes are taken as unsigned so that those of 0x80 and above, as in UTF-8 text, are copied
  // unchanged. Where char is signed they would be negative and pass the test for control bytes.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string Describe(const Kept& value) {
  switch (value.kind) {
    case Kept::Kind::kNull:
      return "null";
    case Kept::Kind::kBool:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case Kept::Kind::kNumber:
      return DescribeNumber(value.number);
    case Kept::Kind::kString:
      return DescribeString(value.string);
    case Kept::Kind::kArray:
      return "sequence";
    case Kept::Kind::kObject:
      return "map";
  }
  return "null";
}

std::string Describe(const Value& value) {
  switch (value.type()) {
    // Containers are answered here because their text does not depend on their contents; going
    // through ToKept would copy the whole tree first.
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    default:
      return Describe(ToKept(value));
  }
}

bool SameValue(const Value& a, const Value& b) {
  // The getters below read `b` as the type of `a`, so this check has to come first. It also makes
  // a signed 5 differ from an unsigned 5.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::null:
      return true;
    case Value::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case Value::value_t::number_unsigned:
      return a.get<uint64_t>() == b.get<uint64_t>();
    case Value::value_t::number_integer:
      return a.get<int64_t>() == b.get<int64_t>();
    case Value::value_t::number_float:
      // Comparing bits also makes a NaN the same as another NaN with identical bits, which == on
      // doubles would deny.
      return std::bit_cast<uint64_t>(a.get<double>()) == std::bit_cast<uint64_t>(b.get<double>());
    case Value::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Value::value_t::array: {
      if (a.size() != b.size()) return false;
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (!SameValue(*x, *y)) return false;
      }
      return true;
    }
    case Value::value_t::object: {
      if (a.size() != b.size()) return false;
      // Both objects iterate in key order, so equal key sets line up pair by pair and the first
      // differing key settles the answer.
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (x.key() != y.key() || !SameValue(x.value(), y.value())) return false;
      }
      return true;
    }
    // These are not alike even when a value is compared with itself.
    case Value::value_t::binary:
    case Value::value_t::discarded:
      return false;
  }
  return false;
}

}  // namespace vesk::json
