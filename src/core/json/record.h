// Typed reading of records from JSON text.
//
// A record reader lists its fields in declaration order; `ReadRecord` then
// accepts the record as an object (keys in any order, unknown keys skipped,
// a repeated key "duplicate field", a missing required key "missing field",
// checked in declaration order once the object closes) or, where allowed, as
// an array of the field values in declaration order ("invalid length {},
// expected struct X with N elements" when it ends early, "trailing
// characters" when it has more). Anything else is "invalid type: {found},
// expected struct X".
//
// Example:
//   Thing t;
//   Field fields[] = {
//       {"id", [&](Reader& r) { return Assign(r.ReadString(), t.id); }},
//       {"note", [&](Reader& r) { return ReadOptional(r, t.note, ...); },
//        Field::kOptional},
//   };
//   Status s = ReadRecord(r, {"struct Thing"}, fields);
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json/reader.h"

namespace vesk::json {

struct Field {
  enum Absent {
    kRequired,  // object form: "missing field `name`"; array form: invalid length
    kOptional,  // object form: keeps its default; array form: invalid length
    kDefault,   // both forms: keeps its default (lists that default to empty)
  };
  std::string_view name;
  // Reads the field's value at the reader's position (white space not yet
  // skipped). Errors it returns should carry a place.
  std::function<Status(Reader&)> read;
  Absent absent = kRequired;
};

struct RecordSpec {
  // "struct X": the expected text of type errors and, with " with N
  // elements", of the array form's length errors.
  std::string_view struct_text;
  bool array_form = true;
  // Called for an object key that names no field, before its ':' was read.
  // Default: the value is skipped. Return an error to stop reading.
  std::function<Status(Reader&, std::string&&)> on_unknown_key = nullptr;
  // Called once every field is read and the required ones are present (the
  // object or array is not closed yet). An error without a place is placed
  // just after the record's closing bracket.
  std::function<Status()> finish = nullptr;
};

// Opens the array or object whose bracket is next (taking one nesting
// level), runs `visit` inside it, then reads the closing bracket. A failure
// of `visit` without a place is placed just after the closing bracket.
Status VisitContainer(Reader& r, const std::function<Status()>& visit);

// Reads one record at the reader's position.
Status ReadRecord(Reader& r, const RecordSpec& spec, std::span<const Field> fields);

// Reads a JSON array, calling `element` for each element (positioned at it).
// Anything else is "invalid type: {found}, expected {expected}".
Status ReadSeq(Reader& r, std::string_view expected,
               const std::function<Status(Reader&)>& element);

// Reads a JSON object, calling `entry` with each key (positioned before the
// value; the ':' was consumed).
Status ReadMap(Reader& r, std::string_view expected,
               const std::function<Status(Reader&, std::string&&)>& entry);

// A list of strings ("a sequence" of "a string").
Status ReadStringList(Reader& r, std::vector<std::string>& out);

// Stores a successful result into `out`.
template <class T, class U>
Status Assign(Result<T>&& result, U& out) {
  if (!result) return std::unexpected(std::move(result.error()));
  out = std::move(*result);
  return {};
}

// Reads null as an absent value, anything else through `read`.
template <class T>
Status ReadOptional(Reader& r, std::optional<T>& out,
                    const std::function<Result<T>(Reader&)>& read) {
  auto null = r.ReadNull();
  if (!null) return std::unexpected(null.error());
  if (*null) {
    out.reset();
    return {};
  }
  auto v = read(r);
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}

// Reads a whole text with `read`, then requires only white space after it.
// Returns the error text with its place on failure.
std::expected<void, std::string> ReadDocument(std::string_view text,
                                              const std::function<Status(Reader&)>& read);

}  // namespace vesk::json
