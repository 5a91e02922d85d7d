/*
 * Reads JSON objects, arrays and maps through caller-supplied callbacks, without building a tree
 * in between. ReadRecord, ReadSeq and ReadMap check the opening byte and then hand a visitor to
 * VisitContainer, which handles depth, both brackets and error places. Each callback shares the
 * one Reader and must consume exactly its own value, because the loops continue from wherever it
 * stopped. ReadDocument wraps a whole text and turns the error into a string.
 */
#include "core/json/record.h"

#include <vector>

namespace vesk::json {
namespace {

// Keys may come in any order and are matched by a linear search, with `seen` running parallel to
// `fields`. Absent fields are looked for after the last key, and the first one in `fields` order
// is reported. `finish` runs only when all of this succeeded.
Status VisitObject(Reader& r, const RecordSpec& spec, std::span<const Field> fields) {
  std::vector<bool> seen(fields.size(), false);
  bool first = true;
  while (true) {
    auto key = r.NextKey(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    size_t k = 0;
    while (k < fields.size() && fields[k].name != **key) ++k;
    if (k == fields.size()) {
      if (spec.on_unknown_key) {
        // The colon has not been consumed yet, so the callback has to read it as well as the
        // value.
        if (auto s = spec.on_unknown_key(r, std::move(**key)); !s) return s;
      } else {
        if (auto s = r.ParseColon(); !s) return s;
        if (auto s = r.SkipValue(); !s) return s;
      }
      continue;
    }
    // Tested before the colon, so the second value is not read and cannot overwrite the first.
    if (seen[k]) return Fail(DuplicateFieldMessage(fields[k].name));
    seen[k] = true;
    if (auto s = r.ParseColon(); !s) return s;
    if (auto s = fields[k].read(r); !s) return s;
  }
  for (size_t k = 0; k < fields.size(); ++k) {
    if (!seen[k] && fields[k].absent == Field::kRequired) {
      return Fail(MissingFieldMessage(fields[k].name));
    }
  }
  if (spec.finish) return spec.finish();
  return {};
}

// Elements are matched to fields by position. Elements beyond the last field are left unread, and
// EndArray then refuses them.
Status VisitArray(Reader& r, const RecordSpec& spec, std::span<const Field> fields) {
  bool first = true;
  for (size_t k = 0; k < fields.size(); ++k) {
    auto more = r.NextElement(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      // A short array may omit only kDefault fields, whereas an object tolerates any field that is
      // not kRequired. NextElement keeps returning false at the bracket, so the loop can go on
      // checking the remaining fields. With two required fields, [1] fails with length 1.
      if (fields[k].absent == Field::kDefault) continue;
      return Fail(InvalidLengthMessage(
          k, StructWithElements(spec.struct_text, fields.size())));
    }
    if (auto s = fields[k].read(r); !s) return s;
  }
  if (spec.finish) return spec.finish();
  return {};
}

}  // namespace

// The reader must already stand on the opening bracket, since it is peeked at and eaten without a
// check.
Status VisitContainer(Reader& r, const std::function<Status()>& visit) {
  const bool object = r.Peek() == '{';
  if (auto s = r.Enter(); !s) return s;
  r.Eat();
  Status visited = visit();
  r.Leave();
  // The closing bracket is read even when the visitor failed, so a failure
  // without a place is placed just after it.
  Status closed = object ? r.EndObject() : r.EndArray();
  // The visitor's error comes first; after it, a failed close is usually just a consequence of
  // stopping midway.
  if (!visited) return std::unexpected(r.FixPosition(std::move(visited.error())));
  if (!closed) return std::unexpected(r.FixPosition(std::move(closed.error())));
  return {};
}

Status ReadRecord(Reader& r, const RecordSpec& spec, std::span<const Field> fields) {
  auto p = r.SkipWhitespace();
  if (!p) return std::unexpected(r.ErrorAfterPeek("EOF while parsing a value"));
  const bool object = *p == '{';
  if (!object && !(*p == '[' && spec.array_form)) {
    return std::unexpected(r.InvalidType(spec.struct_text));
  }
  return VisitContainer(r, [&] {
    return object ? VisitObject(r, spec, fields) : VisitArray(r, spec, fields);
  });
}

Status ReadSeq(Reader& r, std::string_view expected,
               const std::function<Status(Reader&)>& element) {
  auto p = r.SkipWhitespace();
  if (!p) return std::unexpected(r.ErrorAfterPeek("EOF while parsing a value"));
  if (*p != '[') return std::unexpected(r.InvalidType(expected));
  return VisitContainer(r, [&]() -> Status {
    bool first = true;
    while (true) {
      auto more = r.NextElement(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      if (auto s = element(r); !s) return s;
    }
  });
}

// Repeated keys are not detected here: `entry` is called for each one and decides what to do.
Status ReadMap(Reader& r, std::string_view expected,
               const std::function<Status(Reader&, std::string&&)>& entry) {
  auto p = r.SkipWhitespace();
  if (!p) return std::unexpected(r.ErrorAfterPeek("EOF while parsing a value"));
  if (*p != '{') return std::unexpected(r.InvalidType(expected));
  return VisitContainer(r, [&]() -> Status {
    bool first = true;
    while (true) {
      auto key = r.NextKey(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) return {};
      if (auto s = r.ParseColon(); !s) return s;
      if (auto s = entry(r, std::move(**key)); !s) return s;
    }
  });
}

Status ReadStringList(Reader& r, std::vector<std::string>& out) {
  // Clearing first means that old contents do not survive; after a failure the list holds the
  // strings read before it.
  out.clear();
  return ReadSeq(r, "a sequence", [&](Reader& e) -> Status {
    auto s = e.ReadString();
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
    return {};
  });
}

std::expected<void, std::string> ReadDocument(
    std::string_view text, const std::function<Status(Reader&)>& read) {
  Reader r(text);
  Status s = read(r);
  // Trailing text is checked only after a successful read, so it cannot hide the earlier error.
  if (s) s = r.End();
  if (!s) return std::unexpected(r.FixPosition(s.error()).ToString());
  return {};
}

}  // namespace vesk::json
