/*
 * Pins the exact bytes the JSON writer produces, and checks that its size and depth counts agree
 * with that text. Values go out as compact or pretty text and are compared with a literal, with a
 * slow reference escaper or with a second pass through the reader. A change on the reading side
 * can therefore fail a test here too.
 */
#include "core/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "core/json/reader.h"

namespace vesk::json {
namespace {

// Plain notation still covers 0.00001 and 1e15, while 0.000001 and 1e16 already take an exponent.
// Whole numbers in plain notation keep a trailing .0, and NaN and the infinities become null,
// because JSON has no number for them.
TEST(JsonWriter, FloatText) {
  struct Case {
    double value;
    std::string text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1e21, "1e+21"},
      {1.5e-7, "1.5e-7"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDouble(c.value), c.text);
    if (std::isfinite(c.value)) {
      // The text reads back as the same double.
      Reader r(c.text);
      auto v = r.ReadValue();
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(v->get<double>(), c.value) << c.text;
    }
  }
  EXPECT_EQ(FormatDouble(1e16, false), "1e16");
}

TEST(JsonWriter, Escaping) {
  std::string out;
  // The explicit length of 19 takes in the final zero byte, at which a string built from the bare
  // literal would end.
  AppendQuoted(out, std::string("q\"b\\n\nt\tx\x01\x1f/\x7f\xC3\xA9\b\f\r\0", 19));
  EXPECT_EQ(out, "\"q\\\"b\\\\n\\nt\\tx\\u0001\\u001f/\x7f\xC3\xA9\\b\\f\\r\\u0000\"");
  // Invalid UTF-8 is written as it stands; writing never fails.
  out.clear();
  AppendQuoted(out, "\xFF\xFE");
  EXPECT_EQ(out, "\"\xFF\xFE\"");
}

// The escaping scans plain runs several bytes at a time: every byte value,
// at every offset within and across those blocks, must come out exactly as
// a byte-by-byte escaper writes it, and CompactSize must count those bytes.
TEST(JsonWriter, EscapingAndSizesMatchAPlainByteLoop) {
  auto reference = [](std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
      // Where char is signed, a byte such as 0xC3 would be negative and pass the test for c <
      // 0x20, so it is made unsigned first.
      const auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20) {
            static const char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += ch;
          }
      }
    }
    return out + "\"";
  };
  std::vector<std::string> texts;
  for (int c = 0; c < 256; ++c) {
    // Offsets 7, 8, 9 and 15, 16 lie on both sides of 8- and 16-byte boundaries, and 20 is the
    // last of the 21 bytes, in the tail left after whole blocks.
    for (size_t at : {0, 3, 7, 8, 9, 15, 16, 20}) {
      std::string text(21, 'a');
      text[at] = static_cast<char>(c);
      texts.push_back(text);
    }
  }
  // The fixed seed repeats the same texts on each run. Lengths go from 0 to 39, and about one byte
  // in four is drawn from the full range.
  std::mt19937 rng(3);
  for (int k = 0; k < 2000; ++k) {
    std::string text(rng() % 40, ' ');
    for (char& ch : text) ch = static_cast<char>(rng() % 4 == 0 ? rng() % 256 : 'a' + rng() % 26);
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    std::string out;
    AppendQuoted(out, text);
    ASSERT_EQ(out, reference(text));
    ASSERT_EQ(QuotedSize(text), out.size());
  }

  const Value value = Value::parse(
      R"({"a":[1,-2,18446744073709551615,-9223372036854775808,2.5,1e300,true,false,null],)"
      R"("b":{"":{},"c":[],"d\n\u0001":"\"x\\"},"e":[[[]]],"f":0.1})");
  // Each style's count, for the value, a scalar, empty containers and a
  // deep one whose indentation outweighs its content.
  const Value deep = Value::parse(R"([[[[1,2,{"k":[3,{}]}]]],[],{}])");
  for (const Value& v : {value, Value(7), Value::array(), Value::object(), deep}) {
    const size_t compact = ToCompact(v).size();
    const size_t pretty = ToPretty(v).size();
    EXPECT_EQ(CompactSize(v), compact) << ToCompact(v);
    EXPECT_EQ(PrettySize(v), pretty) << ToCompact(v);
    // Counting stops early once past the bound, with a number above it.
    for (size_t stop : {size_t{0}, compact / 2, compact - 1}) {
      // The shortest text here is 7, one byte long, so compact - 1 cannot wrap below zero; for
      // that value the three stops are all 0.
      EXPECT_GT(CompactSize(v, stop), stop);
    }
    for (size_t stop : {size_t{0}, pretty / 2, pretty - 1}) {
      EXPECT_GT(PrettySize(v, stop), stop);
    }
    EXPECT_EQ(CompactSize(v, compact), compact);
    EXPECT_EQ(PrettySize(v, pretty), pretty);
  }
}

TEST(JsonWriter, NestingDepthMatchesTheReadersLimit) {
  struct Case {
    const char* text;
    size_t depth;
  };
  // Each array or object adds a level and the deepest branch counts: the fifth text goes outer
  // array, object, array, array, which makes 4.
  const Case cases[] = {{"1", 0}, {"\"x\"", 0}, {"[]", 1}, {"{}", 1}, {"[1,[2],{\"a\":[[3]]}]", 4},
                        {"{\"a\":{},\"b\":{\"c\":[]}}", 3}};
  for (const Case& c : cases) {
    EXPECT_EQ(NestingDepth(*Reader(c.text).ReadValue()), c.depth) << c.text;
  }
  // Counting stops one level past the limit it is given.
  EXPECT_EQ(NestingDepth(*Reader("[[[[[]]]]]").ReadValue(), 2), 3u);

  // The deepest value the reader takes, and one level more, which it refuses.
  const std::string deepest = std::string(kMaxNestingDepth, '[') + std::string(kMaxNestingDepth, ']');
  auto read = Reader(deepest).ReadValue();
  ASSERT_TRUE(read);
  EXPECT_EQ(NestingDepth(*read), static_cast<size_t>(kMaxNestingDepth));
  // The brackets still balance, so the depth is the only reason left for refusing this text.
  EXPECT_FALSE(Reader("[" + deepest + "]").ReadValue());
}

TEST(JsonWriter, CompactAndPrettyFraming) {
  Value v = Value::parse(R"({"b":[1,{"y":null,"x":true}],"a":{},"c":[],"d":-5,"e":"s"})");
  EXPECT_EQ(ToCompact(v), R"({"a":{},"b":[1,{"x":true,"y":null}],"c":[],"d":-5,"e":"s"})");
  EXPECT_EQ(ToPretty(v),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": true,\n"
            "      \"y\": null\n"
            "    }\n"
            "  ],\n"
            "  \"c\": [],\n"
            "  \"d\": -5,\n"
            "  \"e\": \"s\"\n"
            "}");
  EXPECT_EQ(ToPretty(Value::object()), "{}");
  EXPECT_EQ(ToPretty(Value::array()), "[]");
  // Keys come out in byte order, so B (0x42) precedes a (0x61).
  EXPECT_EQ(ToCompact(Value::parse(R"({"b":1,"B":2,"a":3})")), R"({"B":2,"a":3,"b":1})");
}

TEST(JsonWriter, RecordsInDeclaredOrderWithEmbeddedValues) {
  // Writer emits keys in the order of the calls, unlike a Value, whose keys come out sorted:
  // z_first stays ahead of opt.
  Writer w(Writer::Style::kPretty);
  w.BeginObject();
  w.Key("z_first");
  w.Uint128(~static_cast<u128>(0));
  w.Key("opt");
  w.OptionalString(std::nullopt);
  w.Key("list");
  w.StringList({"a", "b"});
  w.Key("empty");
  w.StringList({});
  w.Key("value");
  // The embedded value takes on the depth of its place, so k is indented by four spaces and not by
  // the two it would get on its own.
  w.Json(Value::parse(R"({"k":[1.5]})"));
  w.EndObject();
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"z_first\": 340282366920938463463374607431768211455,\n"
            "  \"opt\": null,\n"
            "  \"list\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"value\": {\n"
            "    \"k\": [\n"
            "      1.5\n"
            "    ]\n"
            "  }\n"
            "}");
}

TEST(JsonWriter, RoundTripIsByteIdentical) {
  const std::string texts[] = {
      R"({"a":[1,-2,3.5,1e+100,"x\n",null,true,false,{}],"b":18446744073709551615})",
      R"([[],{},"\u0001\"\\",0.0,-0.0,1e-7])",
  };
  for (const std::string& text : texts) {
    Reader r(text);
    auto v = r.ReadValue();
    ASSERT_TRUE(v) << text;
    std::string once = ToCompact(*v);
    Reader again(once);
    auto v2 = again.ReadValue();
    ASSERT_TRUE(v2);
    // The first output, not the input text, is the yardstick: reading it and writing it again must
    // change nothing.
    EXPECT_EQ(ToCompact(*v2), once);
    std::string pretty = ToPretty(*v2);
    Reader p(pretty);
    EXPECT_EQ(ToPretty(*p.ReadValue()), pretty);
  }
}

}  // namespace
}  // namespace vesk::json
