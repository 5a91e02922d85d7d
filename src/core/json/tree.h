// Typed reading of records from an in-memory value (`Kept`, or a `Value`
// turned into one with ToKept). The rules match record.h, but errors carry no
// place: an object's entries are visited in order (repeats give "duplicate
// field"), an array fills the fields in declaration order and may not hold
// more ("invalid length {n}, expected fewer elements in array").
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/error.h"
#include "core/json/value.h"

namespace vesk::json::tree {

struct Field {
  enum Absent { kRequired, kOptional, kDefault };
  std::string_view name;
  std::function<Status(const Kept&)> read;
  Absent absent = kRequired;
};

Status ReadRecord(const Kept& value, std::string_view struct_text,
                  std::span<const Field> fields, bool array_form = true);

Result<std::string> ReadString(const Kept& value, std::string_view expected = "a string");
Result<bool> ReadBool(const Kept& value, std::string_view expected = "a boolean");
Result<uint64_t> ReadU64(const Kept& value, std::string_view expected = "u64");
Result<std::vector<std::string>> ReadStringList(const Kept& value);
// A variant name as a string; "invalid type: {}, expected variant
// identifier" otherwise, "unknown variant" for a name not in `names`.
Result<size_t> ReadIdentifier(const Kept& value, std::span<const std::string_view> names);

}  // namespace vesk::json::tree
