/*
 * Checks how records are read from JSON, both straight from text and from a value already parsed.
 * A table of fields ties a name to a function that reads the value into a local variable, and
 * ReadRecord walks the input and calls the matching ones. The same table serves the object form,
 * matched by name, and the array form, matched by position. The error tables pin down the wording
 * and, for text, the place.
 */
#include "core/json/record.h"

#include <gtest/gtest.h>

#include "core/json/tree.h"

namespace vesk::json {
namespace {

// A small record shaped like the library's records: two required texts, an
// optional count, a list that defaults to empty, then an optional enum.
struct Sample {
  std::string id;
  std::string name;
  std::optional<uint64_t> count;
  std::vector<std::string> tags;
  std::optional<size_t> mode;
};

std::string ReadSample(std::string_view text, Sample* out = nullptr) {
  Sample s;
  const std::vector<std::string_view> modes = {"fast", "slow"};
  // The order here is the order of elements in the array form, so moving a row changes what that
  // form means. A row without a flag must be present in an object; the flagged ones may be left
  // out.
  const Field fields[] = {
      {"id", [&](Reader& r) { return Assign(r.ReadString(), s.id); }},
      {"name", [&](Reader& r) { return Assign(r.ReadString(), s.name); }},
      {"count",
       [&](Reader& r) {
         // A null leaves `count` empty; any other value goes to the inner reader, whose errors
         // pass through unchanged.
         return ReadOptional<uint64_t>(r, s.count, [](Reader& e) { return e.ReadU64("usize"); });
       },
       Field::kOptional},
      {"tags", [&](Reader& r) { return ReadStringList(r, s.tags); }, Field::kDefault},
      {"mode",
       [&](Reader& r) {
         return ReadOptional<size_t>(r, s.mode, [&](Reader& e) { return e.ReadUnitEnum(modes); });
       },
       Field::kOptional},
  };
  auto result = ReadDocument(text, [&](Reader& r) {
    return ReadRecord(r, RecordSpec{"struct Sample"}, fields);
  });
  // The copy is made on failure too, so the caller then sees the fields read before the error.
  if (out) *out = s;
  return result ? "ok" : result.error();
}

TEST(JsonRecord, ObjectAndArrayForms) {
  Sample s;
  // The unknown key "x" is skipped with its nested value, and the keys need not follow the table's
  // order. "slow" is the second mode, so its index is 1.
  ASSERT_EQ(ReadSample(R"({"name":"N","x":[1,{"y":null}],"id":"i","count":null,"mode":"slow"})", &s),
            "ok");
  EXPECT_EQ(s.id, "i");
  EXPECT_EQ(s.name, "N");
  EXPECT_FALSE(s.count);
  EXPECT_TRUE(s.tags.empty());
  EXPECT_EQ(s.mode, 1u);

  ASSERT_EQ(ReadSample(R"(["i","N",3,["a"],{"fast":null}])", &s), "ok");
  EXPECT_EQ(s.count, 3u);
  EXPECT_EQ(s.tags, std::vector<std::string>{"a"});
  EXPECT_EQ(s.mode, 0u);
}

TEST(JsonRecord, ErrorsAndPlaces) {
  struct Case {
    std::string text;
    std::string error;
  };
  // In the array form a kDefault field may be missing but a kOptional one may not: ["i","N",null]
  // passes over `tags` and fails at `mode`, index 4, hence "invalid length 4". A field counts as
  // seen by its key and not its value, so a second "count" is a duplicate even though the first
  // was null. "ID" is merely an unknown key, which leaves `id` missing.
  const Case cases[] = {
      {"{}", "missing field `id` at line 1 column 2"},
      {R"({"name":"N"})", "missing field `id` at line 1 column 12"},
      {R"({"id":"i"} )", "missing field `name` at line 1 column 10"},
      {R"({"id":"i","id" :"j","name":"N"})", "duplicate field `id` at line 1 column 15"},
      {R"({"id":"i","name":"N","count":null,"count":null})",
       "duplicate field `count` at line 1 column 41"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":"i","name":"N","tags":null})",
       "invalid type: null, expected a sequence at line 1 column 32"},
      {R"({"id":"i","name":"N","tags":{}})",
       "invalid type: map, expected a sequence at line 1 column 28"},
      {R"({"id":"i","name":"N","tags":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 30"},
      {R"({"id":"i","name":"N","count":-1})",
       "invalid value: integer `-1`, expected usize at line 1 column 31"},
      {R"({"id":"i","name":"N","mode":"Fast"})",
       "unknown variant `Fast`, expected `fast` or `slow` at line 1 column 34"},
      {R"({"ID":"i","name":"N"})", "missing field `id` at line 1 column 21"},
      {"[]", "invalid length 0, expected struct Sample with 5 elements at line 1 column 2"},
      {R"(["i","N"])", "invalid length 2, expected struct Sample with 5 elements at line 1 column 9"},
      {R"(["i","N",null])", "invalid length 4, expected struct Sample with 5 elements at line 1 column 14"},
      {R"(["i","N",null,[],null,1])", "trailing characters at line 1 column 23"},
      {R"(["i","N",null,[],null,])", "trailing comma at line 1 column 23"},
      {"\"x\"", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {"null", "invalid type: null, expected struct Sample at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"id":"i","name":"N"} {})", "trailing characters at line 1 column 23"},
      {"{\"id\":\"i\",\n\"name\":\"N\",\n\"count\":1.5}",
       "invalid type: floating point `1.5`, expected usize at line 3 column 11"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadSample(c.text), c.error) << c.text;
}

TEST(JsonRecord, DepthCountsReadValuesButNotSkippedOnes) {
  // 300 levels would be far too deep for ReadValue, but they sit under an unknown key and are
  // skipped.
  std::string deep_skipped = R"({"id":"i","name":"N","x":)" + std::string(300, '[') +
                             std::string(300, ']') + "}";
  EXPECT_EQ(ReadSample(deep_skipped), "ok");

  // The record is level 1; a value read into it at level 128 fails.
  auto read_value_at = [](int levels) {
    std::string text = R"({"v":)" + std::string(static_cast<size_t>(levels), '[') +
                       std::string(static_cast<size_t>(levels), ']') + "}";
    Value v;
    const Field fields[] = {{"v", [&](Reader& r) { return Assign(r.ReadValue(), v); }}};
    auto result = ReadDocument(text, [&](Reader& r) {
      return ReadRecord(r, RecordSpec{"struct V"}, fields);
    });
    return result ? "ok" : result.error();
  };
  // With 126 arrays the innermost is at level 127 and passes. With 127 it is at level 128, and its
  // bracket is at column 132: five characters of {"v": and then 127 brackets.
  EXPECT_EQ(read_value_at(126), "ok");
  EXPECT_EQ(read_value_at(127), "recursion limit exceeded at line 1 column 132");
}

TEST(JsonTree, RecordsFromValues) {
  auto read = [](std::string_view json) {
    std::string path, content;
    const tree::Field fields[] = {
        {"path", [&](const Kept& v) { return Assign(tree::ReadString(v), path); }},
        {"content", [&](const Kept& v) { return Assign(tree::ReadString(v), content); }},
    };
    // The input is a parsed value and no longer text, so these errors have no line or column.
    auto s = tree::ReadRecord(ToKept(Value::parse(json)), "struct WriteFileParams", fields);
    return s ? path + "|" + content : s.error().ToString();
  };
  EXPECT_EQ(read(R"({"path":"p","content":"c","x":1})"), "p|c");
  EXPECT_EQ(read(R"(["p","c"])"), "p|c");
  EXPECT_EQ(read("{}"), "missing field `path`");
  EXPECT_EQ(read(R"({"content":5,"path":"p"})"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(read(R"(["p"])"), "invalid length 1, expected struct WriteFileParams with 2 elements");
  // An array that is too long is reported by its length here, where the text reader stops at the
  // extra element with "trailing characters".
  EXPECT_EQ(read(R"(["p","c","x"])"), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(read("null"), "invalid type: null, expected struct WriteFileParams");
  EXPECT_EQ(read("2.5"), "invalid type: floating point `2.5`, expected struct WriteFileParams");
  EXPECT_EQ(read(R"("a\"b")"), "invalid type: string \"a\\\"b\", expected struct WriteFileParams");
}

}  // namespace
}  // namespace vesk::json
