/*
 * Turns an in-memory Kept tree into typed results, with errors that say what was found and what
 * was expected but not where. ReadRecord matches an object's entries or an array's elements to the
 * caller's fields and hands each matched value to that field's read callback, which can use the
 * scalar and list readers below. The first failure ends the read, and whatever earlier callbacks
 * have stored is not undone.
 */
#include "core/json/tree.h"

#include <limits>

namespace vesk::json::tree {

Status ReadRecord(const Kept& value, std::string_view struct_text,
                  std::span<const Field> fields, bool array_form) {
  if (value.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, item] : value.entries) {
      size_t k = 0;
      while (k < fields.size() && fields[k].name != key) ++k;
      // A repeated unknown key is not reported either, because it never reaches the `seen` check.
      if (k == fields.size()) continue;
      if (seen[k]) return Fail(DuplicateFieldMessage(key));
      seen[k] = true;
      if (auto s = fields[k].read(item); !s) return s;
    }
    // Missing keys are looked for after the last entry, so a repeated key or a failing field is
    // reported first.
    for (size_t k = 0; k < fields.size(); ++k) {
      if (!seen[k] && fields[k].absent == Field::kRequired) {
        return Fail(MissingFieldMessage(fields[k].name));
      }
    }
    return {};
  }
  if (value.is_array() && array_form) {
    for (size_t k = 0; k < fields.size(); ++k) {
      // With three fields and one element, the field at index 1 fails with length 1 unless it is
      // kDefault; kOptional does not help here as it does in the object form.
      if (k >= value.items.size()) {
        if (fields[k].absent == Field::kDefault) continue;
        return Fail(InvalidLengthMessage(k, StructWithElements(struct_text, fields.size())));
      }
      if (auto s = fields[k].read(value.items[k]); !s) return s;
    }
    if (value.items.size() > fields.size()) {
      return Fail(InvalidLengthMessage(value.items.size(), "fewer elements in array"));
    }
    return {};
  }
  return Fail(InvalidTypeMessage(Describe(value), struct_text));
}

Result<std::string> ReadString(const Kept& value, std::string_view expected) {
  if (!value.is_string()) return Fail(InvalidTypeMessage(Describe(value), expected));
  return value.string;
}

Result<bool> ReadBool(const Kept& value, std::string_view expected) {
  if (value.kind != Kept::Kind::kBool) {
    return Fail(InvalidTypeMessage(Describe(value), expected));
  }
  return value.boolean;
}

Result<uint64_t> ReadU64(const Kept& value, std::string_view expected) {
  if (value.kind == Kept::Kind::kNumber) {
    switch (value.number.kind) {
      case Number::Kind::kUnsigned:
        return value.number.u;
      // A negative integer has the right type but is out of range, so -3 is an invalid value,
      // while 2.0 leaves the switch and is an invalid type.
      case Number::Kind::kSigned:
        return Fail(InvalidValueMessage(DescribeSigned(value.number.i), expected));
      case Number::Kind::kFloat:
        break;
    }
  }
  return Fail(InvalidTypeMessage(Describe(value), expected));
}

Result<std::vector<std::string>> ReadStringList(const Kept& value) {
  if (!value.is_array()) return Fail(InvalidTypeMessage(Describe(value), "a sequence"));
  std::vector<std::string> out;
  for (const Kept& item : value.items) {
    auto s = ReadString(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<size_t> ReadIdentifier(const Kept& value, std::span<const std::string_view> names) {
  if (!value.is_string()) {
    return Fail(InvalidTypeMessage(Describe(value), "variant identifier"));
  }
  for (size_t k = 0; k < names.size(); ++k) {
    // The result is the position in `names`, so reordering that list changes what a name maps to.
    if (names[k] == value.string) return k;
  }
  return Fail(UnknownVariantMessage(value.string, names));
}

}  // namespace vesk::json::tree
