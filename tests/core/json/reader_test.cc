/*
 * Runs the JSON reader over short texts and compares its values, or the exact words and place of
 * its errors, with what is expected. A Reader moves forward through its text, so a check that
 * needs a second look at the same text builds a second Reader. Values are read whole, skipped,
 * kept in text order or read as a given scalar or enum. Several tests hold two of these ways
 * against each other, as reading and skipping must agree on what is malformed and where.
 */
#include "core/json/reader.h"

#include <gtest/gtest.h>

#include "core/json/record.h"
#include "core/json/writer.h"

namespace vesk::json {
namespace {

// Reads one value through ReadDocument, which also rejects anything but whitespace after it, and
// drops the value. Gives "ok" or the error with its place.
std::string ReadValueError(std::string_view text) {
  auto r = ReadDocument(text, [](Reader& reader) -> Status {
    auto v = reader.ReadValue();
    if (!v) return std::unexpected(v.error());
    return {};
  });
  return r ? "ok" : r.error();
}

TEST(JsonReader, SyntaxErrorsAndTheirPlaces) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru e", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
      {"[1]\r\n\t ", "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadValueError(c.text), c.error) << "text: " << c.text;
  }
}

TEST(JsonReader, NumbersKeepTheirKind) {
  struct Case {
    std::string text;
    Value expected;
  };
  // Integers from 0 to 18446744073709551615 are unsigned and negative ones down to
  // -9223372036854775808 are signed; one step past either end gives a double. So do a fraction, an
  // exponent and "-0". A number too small for a double, 1e-400, becomes 0.0 without an error,
  // whereas 1e400 is out of range.
  const Case cases[] = {
      {"0", Value(uint64_t{0})},
      {"18446744073709551615", Value(uint64_t{18446744073709551615ull})},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-1", Value(int64_t{-1})},
      {"-9223372036854775808", Value(std::numeric_limits<int64_t>::min())},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"-0", Value(-0.0)},
      {"2.0", Value(2.0)},
      {"1e2", Value(100.0)},
      {"1E-2", Value(0.01)},
      {"1e-400", Value(0.0)},
  };
  for (const Case& c : cases) {
    Reader r(c.text);
    auto v = r.ReadValue();
    ASSERT_TRUE(v) << c.text << ": " << v.error().ToString();
    // The type is compared apart from the value, so that a right number held in the wrong kind is
    // reported as such.
    EXPECT_EQ(v->type(), c.expected.type()) << c.text;
    EXPECT_EQ(*v, c.expected) << c.text;
  }
  // The table can't tell -0.0 from 0.0, since the two compare equal as doubles; the sign bit can.
  Reader neg_zero("-0");
  EXPECT_TRUE(std::signbit(neg_zero.ReadValue()->get<double>()));
}

TEST(JsonReader, StringsAreUnescaped) {
  Reader r(R"("a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00 é")");
  auto v = r.ReadValue();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->get<std::string>(), "a\"b\\c/d\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80 \xC3\xA9");
}

TEST(JsonReader, ObjectsInValueAndKeptForms) {
  const std::string text = R"({"b":1,"a":2,"b":3})";
  Reader r1(text);
  auto value = r1.ReadValue();
  ASSERT_TRUE(value);
  // A repeated key keeps its last value, 3, and the keys come out sorted rather than in text
  // order.
  EXPECT_EQ(ToCompact(*value), R"({"a":2,"b":3})");

  Reader r2(text);
  auto kept = r2.ReadKept();
  ASSERT_TRUE(kept);
  // The kept form loses nothing: both "b" entries stay, in the order of the text, so a later step
  // can still notice the duplicate.
  ASSERT_EQ(kept->entries.size(), 3u);
  EXPECT_EQ(kept->entries[0].first, "b");
  EXPECT_EQ(kept->entries[1].first, "a");
  EXPECT_EQ(kept->entries[2].first, "b");
  EXPECT_EQ(kept->entries[2].second.number.u, 3u);
}

// Wraps the inner text in `depth` pairs of square brackets: depth 2 around "{}" gives "[[{}]]".
// The depth must not be negative, as it is cast to an unsigned size.
std::string Nested(int depth, std::string_view inner = "") {
  return std::string(static_cast<size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<size_t>(depth), ']');
}

TEST(JsonReader, NestingLimitAppliesToReadValuesOnly) {
  // 127 nested arrays are read; the 128th opening bracket fails, and since the text starts with
  // the brackets, its column is 128 as well.
  EXPECT_EQ(ReadValueError(Nested(127)), "ok");
  EXPECT_EQ(ReadValueError(Nested(128)), "recursion limit exceeded at line 1 column 128");

  // A skipped value may nest far deeper, without recursion.
  const std::string deep = Nested(200000);
  Reader r(deep);
  EXPECT_TRUE(r.SkipValue());
  // Reaching the end shows that the skip consumed the whole value and did not stop at an inner
  // bracket.
  EXPECT_TRUE(r.End());

  Reader bad("[[[1,]]]");
  EXPECT_EQ(bad.SkipValue().error().ToString(), "trailing comma at line 1 column 6");
  // The error names the innermost open container, here the list inside the object, so the skip has
  // to remember the kind of what it is in even though it does not recurse.
  Reader unclosed("{\"a\":[1");
  EXPECT_EQ(unclosed.SkipValue().error().ToString(),
            "EOF while parsing a list at line 1 column 7");
  Reader key("{\"a\":1,2}");
  EXPECT_EQ(key.SkipValue().error().ToString(), "key must be a string at line 1 column 8");
}

// Malformed text fails with the same words at the same place whether the
// value is read or skipped (as the value of an unknown key); only a number's
// range is left unchecked when skipping.
TEST(JsonReader, SkippedValuesFailLikeReadValues) {
  const std::string cases[] = {
      "[1,]", "{\"a\":1,}", "[1,", "{\"a\":1,", "{\"a\":[1,2,]}", "[[[", "{\"a\"",
      "{\"a\":", "{\"a\" 1}", "{1:2}", "{,}", "[,1]", "[1 2]", "{\"a\":1 \"b\":2}",
      "[1}", "{\"a\":1]", "-", "1.", "1e", "1e+", "-x", "01", "1.x", "nul", "tru", "fals",
      "\"abc", "\"\\x\"", "\"\\u12\"", "\"\\uD800\"", "\"\x01\"", "\"\xff\"", "",
      "   ", "]", "}", ":", "[\"a\":1]", "{\"a\":{\"b\":[true,false,null,]}}", "[{}, []]",
  };
  // Both readers start at the beginning of the same text, so neither one's progress can affect the
  // other's place.
  for (const std::string& text : cases) {
    Reader read(text);
    auto value = read.ReadValue();
    Reader skip(text);
    auto skipped = skip.SkipValue();
    ASSERT_EQ(value.has_value(), skipped.has_value()) << text;
    if (!value) {
      EXPECT_EQ(skipped.error().ToString(), value.error().ToString()) << text;
    } else {
      // The valid "[{}, []]" gets here: a skip must leave the reader just where a read would, or
      // whatever follows the value would be misread.
      EXPECT_EQ(skip.index(), read.index()) << text;
    }
  }
  Reader huge("1e400");
  EXPECT_EQ(huge.ReadValue().error().ToString(), "number out of range at line 1 column 5");
  Reader skipped_huge("1e400");
  EXPECT_TRUE(skipped_huge.SkipValue());
}

TEST(JsonReader, LimitedSkipsCountNesting) {
  // The outer array plus 126 levels makes 127, which passes; the second sibling adds an object and
  // reaches 128, which fails. The depth must fall back after the first sibling, or the error would
  // come too early in the second and its column would differ from the read's.
  const std::string siblings = "[" + Nested(126) + "," + Nested(126, "{}") + "]";
  for (const std::string& text :
       {Nested(127), Nested(128), Nested(300, "{\"k\":[]}"), Nested(126, "{\"k\":[]}"),
        siblings}) {
    Reader read(text);
    auto value = read.ReadValue();
    Reader skip(text);
    // With the limit on, a skip fails at the same depth and place as ReadValue; without it, the
    // 200000 levels skipped in the nesting test above pass.
    skip.LimitSkippedDepth();
    auto skipped = skip.SkipValue();
    ASSERT_EQ(value.has_value(), skipped.has_value()) << text;
    if (!value) {
      EXPECT_EQ(skipped.error().ToString(), value.error().ToString()) << text;
    }
  }
}

TEST(JsonReader, TypedScalars) {
  struct Case {
    std::string text;
    std::string result;
  };
  // The name passed to ReadU64 is the word its errors use after "expected".
  auto u64 = [](std::string_view text) {
    Reader r(text);
    auto v = r.ReadU64("usize");
    return v ? std::to_string(*v) : v.error().ToString();
  };
  // An integer outside the type is an invalid value; anything else is an invalid type. 2.0, -0 and
  // 18446744073709551616 count as floating point, since the reader holds them as doubles, and are
  // refused even where the number is whole. Scalars are reported at their last character, but an
  // array or object before it is entered, hence column 0.
  const Case u64_cases[] = {
      {"0", "0"},
      {" 42", "42"},
      {"-1", "invalid value: integer `-1`, expected usize at line 1 column 2"},
      {"2.5", "invalid type: floating point `2.5`, expected usize at line 1 column 3"},
      {"2.0", "invalid type: floating point `2.0`, expected usize at line 1 column 3"},
      {"-0", "invalid type: floating point `-0.0`, expected usize at line 1 column 2"},
      {"18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected usize at line 1 column 20"},
      {"null", "invalid type: null, expected usize at line 1 column 4"},
      {"\"5\"", "invalid type: string \"5\", expected usize at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected usize at line 1 column 4"},
      {"[1]", "invalid type: sequence, expected usize at line 1 column 0"},
      {"{}", "invalid type: map, expected usize at line 1 column 0"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : u64_cases) EXPECT_EQ(u64(c.text), c.result) << c.text;

  auto u32 = [](std::string_view text) {
    Reader r(text);
    auto v = r.ReadU32();
    return v ? std::to_string(*v) : v.error().ToString();
  };
  EXPECT_EQ(u32("4294967295"), "4294967295");
  EXPECT_EQ(u32("4294967296"), "invalid value: integer `4294967296`, expected u32 at line 1 column 10");

  auto u128 = [](std::string_view text) {
    Reader r(text);
    auto v = r.ReadU128();
    return v ? u128_to_string(*v) : v.error().ToString();
  };
  // The first number is the largest that fits in 128 bits, and one more is out of range at its
  // 39th digit. A minus sign is a range error here, and a string or null is an invalid number
  // rather than an invalid type.
  const Case u128_cases[] = {
      {"340282366920938463463374607431768211455", "340282366920938463463374607431768211455"},
      {"340282366920938463463374607431768211456", "number out of range at line 1 column 39"},
      {"0", "0"},
      {"-1", "number out of range at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"\"1\"", "invalid number at line 1 column 1"},
      {"null", "invalid number at line 1 column 1"},
  };
  for (const Case& c : u128_cases) EXPECT_EQ(u128(c.text), c.result) << c.text;
}

TEST(JsonReader, UnitEnumForms) {
  const std::vector<std::string_view> names = {"continue_best_effort", "fail_workflow",
                                               "pause_for_intervention"};
  // ReadUnitEnum gives an index into `names`, turned back into its name here. End runs after a
  // successful read, so text left over would show up as an error.
  auto read = [&](std::string_view text) {
    Reader r(text);
    auto v = r.ReadUnitEnum(names);
    if (v) {
      auto end = r.End();
      if (!end) return end.error().ToString();
    }
    return v ? std::string(names[*v]) : v.error().ToString();
  };
  struct Case {
    std::string text;
    std::string result;
  };
  // A variant is written as a string or as an object whose one key is the name and whose value is
  // null. A second key is refused at column 22, the end of the null, where the closing brace
  // should have followed. Names are case-sensitive.
  const Case cases[] = {
      {"\"fail_workflow\"", "fail_workflow"},
      {"{ \"fail_workflow\" : null }", "fail_workflow"},
      {"\"Fail_Workflow\"",
       "unknown variant `Fail_Workflow`, expected one of `continue_best_effort`, "
       "`fail_workflow`, `pause_for_intervention` at line 1 column 15"},
      {"{\"fail_workflow\": 1}", "invalid type: integer `1`, expected unit at line 1 column 19"},
      {"{\"fail_workflow\": null, \"x\": null}", "expected value at line 1 column 22"},
      {"{}", "expected value at line 1 column 2"},
      {"{1:null}", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {"{\"fail_workflow\" null}", "expected `:` at line 1 column 18"},
      {"{\"fail_workflow\": nul}", "expected ident at line 1 column 22"},
      {"{\"fail_workflow\": null", "EOF while parsing an object at line 1 column 22"},
      {"2", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
      {"[\"fail_workflow\"]", "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.text), c.result) << c.text;

  // Two names are joined with "or", while three or more are listed after "one of". `message` holds
  // the words without the line and column.
  std::vector<std::string_view> two = {"pending", "resolved"};
  Reader r("\"done\"");
  EXPECT_EQ(r.ReadUnitEnum(two).error().message,
            "unknown variant `done`, expected `pending` or `resolved`");
}

}  // namespace
}  // namespace vesk::json
