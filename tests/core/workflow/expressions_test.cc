/*
 * Checks the expression language behind workflow conditions and prompt templates, through tables
 * of inputs and expected results. The tests go from the parts to the whole: paths are looked up in
 * a context, literals are parsed into JSON values, conditions compare the two or fall back to
 * truthiness, and templates turn the values found into text. Integers and floats count as
 * different kinds throughout, so many expectations turn on how a number was written. The tests
 * share no state: those that need a context build a fresh one and may add keys of their own.
 */
#include "core/workflow/expressions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/json/writer.h"

namespace vesk {
namespace {

// A whole number without a sign comes out in the unsigned kind and "1.0" as a float.
// ExpectSameValue relies on this when it compares review.score with uint64_t{7}.
json::Value Parse(const std::string& text) { return json::Value::parse(text); }

// The context used by most cases: review (score 7, ok true, note "No", tags
// [a, b]), ratio 1.0, count 0, scores [1, 2], input {topic: tides}.
ContextValues ExampleContext() {
  ContextValues context;
  context["review"] = Parse(R"({"score": 7, "ok": true, "note": "No", "tags": ["a", "b"]})");
  // The decimal point matters: it makes ratio a float, so "ratio == 1" is false later on while
  // "ratio == 1.0" is true.
  context["ratio"] = Parse("1.0");
  context["count"] = Parse("0");
  context["scores"] = Parse("[1, 2]");
  context["input"] = Parse(R"({"topic": "tides"})");
  return context;
}

// Same kind (integers split into unsigned and signed) and equal value.
void ExpectSameValue(const json::Value& actual, const json::Value& expected,
                     const std::string& label) {
  // The kind needs its own check because json_values_equal calls int64_t{5} and uint64_t{5} equal.
  // Without this line a literal that came back in the wrong integer kind would pass.
  EXPECT_EQ(actual.type(), expected.type()) << label << ": got " << json::ToCompact(actual);
  // An expected value must not be NaN, since NaN does not equal itself here and the check would
  // fail even on a correct result.
  EXPECT_TRUE(json_values_equal(actual, expected))
      << label << ": got " << json::ToCompact(actual) << ", want " << json::ToCompact(expected);
}

// A path is split at its dots, the first segment picks a context entry and the later ones step
// into object members. A step into an array or a scalar ends the walk with no result.
TEST(LookupPath, WalksObjectKeysOnly) {
  ContextValues context = ExampleContext();
  context["nothing"] = nullptr;
  // The inner null separates a key that holds null from a key that is absent. The empty key gives
  // "deep..b" something to find: its segments are "deep", "" and "b", which lead to 2.
  context["deep"] = Parse(R"({"inner": null, "": {"b": 2}})");
  // An empty name at the top level makes ".x" resolve: "" finds this object and "x" finds 1. The
  // path "" finds nothing even though this entry exists.
  context[""] = Parse(R"({"x": 1})");

  struct Case {
    std::string path;
    // No value means the path must not resolve, while the text "null" means it resolves to a JSON
    // null.
    std::optional<std::string> found;  // compact JSON of the value found
  };
  const std::vector<Case> cases = {
      {"review.score", "7"},
      {"review", R"({"note":"No","ok":true,"score":7,"tags":["a","b"]})"},
      {"review.tags.0", std::nullopt},  // arrays are never indexed
      {"scores.0", std::nullopt},
      {"", std::nullopt},
      {"review.", std::nullopt},  // the empty key inside review
      {"missing", std::nullopt},
      {"review.score.x", std::nullopt},  // a step into a number
      {"review.missing", std::nullopt},
      {"nothing", "null"},  // a key holding null is found
      {"deep.inner", "null"},
      {"deep..b", "2"},  // empty segments are keys too
      {".x", "1"},
      {" review", std::nullopt},  // segments are never trimmed
      {"review .score", std::nullopt},
      {"Review", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<json::Value> found = lookup_path(context, c.path);
    // This has to be an ASSERT: the comparison below dereferences c.found whenever found is set,
    // so the two must agree first. A mismatch ends the test, and later cases are not run.
    ASSERT_EQ(found.has_value(), c.found.has_value()) << "path '" << c.path << "'";
    if (found) {
      EXPECT_EQ(json::ToCompact(*found), *c.found) << "path '" << c.path << "'";
    }
  }
}

TEST(LookupPath, KeepsNumberKinds) {
  const ContextValues context = ExampleContext();
  // The results are dereferenced unchecked, so both paths must stay present in ExampleContext.
  ExpectSameValue(*lookup_path(context, "ratio"), json::Value(1.0), "ratio");
  ExpectSameValue(*lookup_path(context, "review.score"), json::Value(uint64_t{7}), "score");
}

// Numbers are false only at exactly zero, arrays and objects only when empty. Strings are trimmed
// and compared without regard to case against a short list of false words, so " No " becomes "no"
// and is false.
TEST(IsTruthy, ByKind) {
  struct Case {
    json::Value value;
    bool truthy;
  };
  // Text is not read as a number: "0" is false because it is one of the false words, whereas "0.0"
  // is not and counts as true. The value 1e-300 shows that no tolerance around zero is applied.
  const std::vector<Case> cases = {
      {nullptr, false},
      {true, true},
      {false, false},
      {uint64_t{0}, false},
      {int64_t{0}, false},
      {0.0, false},
      {-0.0, false},
      {uint64_t{5}, true},
      {int64_t{-1}, true},
      {0.5, true},
      {1e-300, true},
      {"", false},
      {"   ", false},
      {"0", false},
      {"no", false},
      {" No ", false},
      {"FALSE", false},
      {"\u3000no\u00A0", false},  // Unicode white space is trimmed
      {"off", true},
      {"n", true},
      {"null", true},
      {"0.0", true},
      {"yes", true},
      {"n o", true},
      {json::Value::array(), false},
      {Parse("[0]"), true},
      {json::Value::object(), false},
      {Parse(R"({"a": null})"), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_truthy(c.value), c.truthy) << json::ToCompact(c.value);
  }
}

// Equality is strict about integer against float at every depth, so [1, 2] differs from [1, 2.0]
// and the same holds inside nested objects. Only signed and unsigned integers may mix.
TEST(JsonValuesEqual, KindsMustMatch) {
  struct Case {
    json::Value a, b;
    bool equal;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The pair int64_t{-1} and the largest uint64_t guards against a plain C++ comparison, which
  // would convert -1 to that same unsigned value and call the two equal.
  const std::vector<Case> cases = {
      {nullptr, nullptr, true},
      {nullptr, false, false},
      {true, true, true},
      {true, uint64_t{1}, false},
      {uint64_t{1}, 1.0, false},  // an integer never equals a float
      {int64_t{1}, 1.0, false},
      {int64_t{5}, uint64_t{5}, true},  // signed and unsigned integers compare by value
      {int64_t{-1}, std::numeric_limits<uint64_t>::max(), false},
      {int64_t{-7}, int64_t{-7}, true},
      {int64_t{-7}, int64_t{7}, false},
      {0.0, -0.0, true},
      {1.5, 1.5, true},
      {nan, nan, false},
      {"a", "a", true},
      {"a", "A", false},
      {"1", uint64_t{1}, false},
      {Parse("[1, 2]"), Parse("[1, 2]"), true},
      {Parse("[1, 2]"), Parse("[1, 2.0]"), false},
      {Parse("[1]"), Parse("[1, 1]"), false},
      {Parse("[2, 1]"), Parse("[1, 2]"), false},
      {Parse(R"({"a": 1})"), Parse(R"({"a": 1})"), true},
      {Parse(R"({"a": 1})"), Parse(R"({"a": 1.0})"), false},
      {Parse(R"({"a": 1})"), Parse(R"({"b": 1})"), false},
      {Parse(R"({"a": 1})"), Parse(R"({"a": 1, "b": 2})"), false},
      {Parse(R"({"a": [{"b": null}]})"), Parse(R"({"a": [{"b": null}]})"), true},
      {Parse(R"({"a": [{"b": 1}]})"), Parse(R"({"a": [{"b": 1.0}]})"), false},
      {json::Value::array(), json::Value::object(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_values_equal(c.a, c.b), c.equal)
        << json::ToCompact(c.a) << " vs " << json::ToCompact(c.b);
    // The swapped call checks symmetry, which matters for the mixed signed and unsigned pairs,
    // where each order can take a different branch.
    EXPECT_EQ(json_values_equal(c.b, c.a), c.equal)
        << json::ToCompact(c.b) << " vs " << json::ToCompact(c.a);
  }
}

// The text is trimmed first, then tried as a quoted string, a keyword, an integer and a float, and
// otherwise kept as text. Quotes come before the rest, which is why 'true' and "5" in quotes stay
// strings.
TEST(ParseLiteral, QuotedKeywordIntegerFloatOrText) {
  struct Case {
    std::string text;
    json::Value expected;
  };
  // Non-negative integers are expected in the unsigned kind and negative ones in the signed kind,
  // so "-0" gives unsigned 0. The integer range is still the signed one: 9223372036854775808 would
  // fit uint64_t but becomes a float. Leading zeros do not count towards the range, so the digit
  // count alone cannot decide an overflow. A lone quote stays text because an opening and a
  // closing quote are both needed.
  const std::vector<Case> cases = {
      // Quoted strings: inner text unchanged, no escapes.
      {"'a''b'", "a''b"},
      {"\"say 'hi'\"", "say 'hi'"},
      {"'mixed\"", "'mixed\""},  // different quotes: not quoted
      {"'", "'"},
      {"''", ""},
      {"  'pad'  ", "pad"},
      {"' in '", " in "},
      {"'\\n'", "\\n"},
      {"'true'", "true"},
      {"\"5\"", "5"},
      // Keywords in any ASCII case.
      {"true", true},
      {"TrUe", true},
      {"False", false},
      {"NULL", nullptr},
      {"nil", "nil"},
      // Integers inside the signed 64-bit range.
      {"+5", uint64_t{5}},
      {"007", uint64_t{7}},
      {"-3", int64_t{-3}},
      {"-0", uint64_t{0}},
      {"-000", uint64_t{0}},
      {"9223372036854775807", uint64_t{9223372036854775807u}},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"00000000000000000000000042", uint64_t{42}},
      // Beyond the range: floats.
      {"9223372036854775808", 9223372036854775808.0},
      {"-9223372036854775809", -9223372036854775809.0},
      {"18446744073709551616", 18446744073709551616.0},
      // Floats.
      {"1e3", 1000.0},
      {"1E3", 1000.0},
      {"1.5", 1.5},
      {"-2.5", -2.5},
      {"+1.5e-3", 1.5e-3},
      {".5", 0.5},
      {"5.", 5.0},
      {"1.0", 1.0},
      {"0.1", 0.1},
      {"1e-400", 0.0},  // rounds to zero: finite
      {"1.7976931348623157e308", 1.7976931348623157e308},
      // Not finite: null.
      {"1e400", nullptr},
      {"-1e400", nullptr},
      {"inf", nullptr},
      {"NaN", nullptr},
      {"-Infinity", nullptr},
      {"+nan", nullptr},
      // Everything else is the trimmed text.
      {"infin", "infin"},
      {"1_000", "1_000"},
      {"1e", "1e"},
      {"e5", "e5"},
      {"1e+", "1e+"},
      {".", "."},
      {"-", "-"},
      {"+", "+"},
      {"--1", "--1"},
      {"0x10", "0x10"},
      {"1.2.3", "1.2.3"},
      {"1 000", "1 000"},
      {"[1]", "[1]"},
      {"{}", "{}"},
      {"", ""},
      {" \t\u3000", ""},
      {" hi there ", "hi there"},
      {"No", "No"},
  };
  for (const Case& c : cases) {
    ExpectSameValue(parse_literal(c.text), c.expected, "literal '" + c.text + "'");
  }
  // An underflow keeps its sign.
  const json::Value negative_zero = parse_literal("-1e-400");
  // The table cannot cover this case, because 0.0 and -0.0 compare as equal; only the sign bit
  // tells them apart. The kind is asserted first so that get<double>() reads a float.
  ASSERT_TRUE(negative_zero.is_number_float());
  EXPECT_TRUE(std::signbit(negative_zero.get<double>()));
}

// The expression is split at the first "==", or failing that at "!="; the left side is a path and
// the right side a literal. Without an operator a leading "!" negates the truthiness of the path.
// A path that finds nothing counts as null.
TEST(EvaluateCondition, ComparisonsAndTruthiness) {
  ContextValues context = ExampleContext();
  // The value holds an operator itself, so "phrase == b == c" is true only if the split happens at
  // the first "==" and the rest stays whole.
  context["phrase"] = "b == c";
  // With this key "!!x" drops one "!", finds true under "!x" and negates it to false. If the key
  // were absent the result would be true.
  context["!x"] = true;
  context["neg"] = Parse("-3");
  // An entry that shares its name with the prefix shows how often the prefix goes:
  // "context.context.flag" becomes "context.flag" and is true, while "context.flag" becomes
  // "flag", which is missing.
  context["context"] = Parse(R"({"flag": true})");

  struct Case {
    std::string expression;
    bool result;
  };
  // The case "count != 0 == 1" fixes the order of the search. Splitting at "==" leaves the unknown
  // path "count != 0", and null against 1 is false; splitting at "!=" would compare 0 with the
  // text "0 == 1" and give true. Likewise "!= null" is an operator with an empty path, not a
  // negation. In "! review.ok" the space after "!" is trimmed, or the path would be missing and
  // the result true.
  const std::vector<Case> cases = {
      {"review.score == 7", true},
      {"review.score == 7.0", false},
      {"ratio == 1", false},
      {"ratio == 1.0", true},
      {"ratio == 1e0", true},
      {"context.review.score != 3", true},
      {"review.score != 7", false},
      {"review.score==7", true},
      {"  review.score  ==  007  ", true},
      {"\u3000review.score == 7\u00A0", true},
      {"neg == -3", true},
      {"neg == -3.0", false},
      {"review.ok == true", true},
      {"review.ok == TRUE", true},
      {"review.ok == 'true'", false},
      {"review.note == 'No'", true},
      {"review.note == No", true},
      {"review.note == \"No\"", true},
      {"review.note == no", false},
      {"review.note", false},
      {"!review.note", true},
      {"missing == null", true},
      {"missing != null", false},
      {"missing", false},
      {"!missing", true},
      {"count", false},
      {"!count", true},
      {"scores", true},
      {"ratio", true},
      {"review", true},
      {"scores == [1,2]", false},  // the literal is the string [1,2]
      {"== null", true},
      {"!= null", false},
      {"review.note == '", false},
      {"x == nan", true},  // x is missing (null); nan reads as null
      {"ratio == nan", false},
      {"input.topic == tides", true},
      {"context.input.topic == 'tides'", true},
      {"", false},
      {" \t\n", false},
      {"!", true},  // the empty path finds nothing
      {"phrase == b == c", true},  // everything after the first "==" is the literal
      {"count != 0 == 1", false},  // "==" is found first: the path is "count != 0"
      {"!!x", false},              // one '!' is dropped: the path is "!x"
      {"! review.ok", false},
      {"!context.review.ok", false},
      {"context.context.flag", true},  // "context." is dropped only once
      {"context.flag", false},
      {"review.tags.0 == a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(evaluate_condition(c.expression, context), c.result)
        << "condition '" << c.expression << "'";
  }
}

// Null becomes empty text and a top-level string is given without quotes or escapes. Other values
// take their compact JSON form, so a string inside an array keeps its quotes and escapes.
TEST(ValueToText, PlainTextsAndCompactJson) {
  struct Case {
    json::Value value;
    std::string text;
  };
  // Floats keep a mark of their kind, as in "2.0", and get enough digits to read back exactly, as
  // the sum 0.1 + 0.2 shows. Negative exponents are not padded: 1.5e-7, where printf would write
  // 1.5e-07.
  const std::vector<Case> cases = {
      {nullptr, ""},
      {"plain \"quoted\"\n{{x}}", "plain \"quoted\"\n{{x}}"},
      {true, "true"},
      {false, "false"},
      {uint64_t{7}, "7"},
      {int64_t{-2}, "-2"},
      {1.5, "1.5"},
      {2.0, "2.0"},
      {-0.0, "-0.0"},
      {1e16, "1e+16"},
      {1.5e-7, "1.5e-7"},
      {1e300, "1e+300"},
      {0.1 + 0.2, "0.30000000000000004"},
      {Parse(R"([1, "a\"b", null, 1.0])"), R"([1,"a\"b",null,1.0])"},
      {Parse(R"({"b": 1, "a": []})"), R"({"a":[],"b":1})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(value_to_text(c.value), c.text);
  }
}

// Each "{{" is paired with the next "}}" and the trimmed text between is looked up. A path that
// finds nothing renders as empty text, and a "{{" that is never closed is copied as it stands.
TEST(RenderTemplate, Placeholders) {
  ContextValues context = ExampleContext();
  context["raw"] = "{{review.score}}";
  context["big"] = 1e16;
  context["tiny"] = 1.5e-7;

  struct Case {
    std::string template_text;
    json::Value input;
    std::string rendered;
  };
  const json::Value moons = Parse(R"({"topic": "moons"})");
  // A path starting with "input." is tried in the template input first and in the context second,
  // so moons wins over tides but an empty or non-object input falls back to tides. Writing
  // "context.input.topic" skips the template input. In "{{ {{x}} }}" the first "}}" closes the
  // first "{{", so the expression is "{{x", which finds nothing, and " }}" remains.
  const std::vector<Case> cases = {
      {"Score: {{review.score}}", nullptr, "Score: 7"},
      {"{{ context.review.ok }}", nullptr, "true"},
      {"{{ ratio }}", nullptr, "1.0"},
      {"{{ scores }}", nullptr, "[1,2]"},
      {"{{ review.note }}", nullptr, "No"},
      {"{{ review }}", nullptr, R"({"note":"No","ok":true,"score":7,"tags":["a","b"]})"},
      {"{{ big }} {{ tiny }}", nullptr, "1e+16 1.5e-7"},
      {"{{\u3000review.score\u00A0}}", nullptr, "7"},
      {"{{review.score}}-{{count}}-{{ review.ok }}", nullptr, "7-0-true"},
      {"{{ missing }}!", nullptr, "!"},
      {"{{}}", nullptr, ""},
      {"{{ review.tags.0 }}", nullptr, ""},
      {"Write about {{ input.topic }}.", moons, "Write about moons."},
      {"Write about {{ input.topic }}.", json::Value::object(), "Write about tides."},
      {"Write about {{ input.topic }}.", nullptr, "Write about tides."},
      {"Write about {{ input.topic }}.", Parse("[1]"), "Write about tides."},
      // A member found in the template input is used even when it is null.
      {"[{{ input.topic }}]", Parse(R"({"topic": null})"), "[]"},
      {"{{ input.topic.x }}", moons, ""},  // walk fails, context lacks it too
      {"{{ input }}", moons, R"({"topic":"tides"})"},  // the context entry
      {"{{ input. }}", Parse(R"({"": 5})"), "5"},
      {"{{ context.input.topic }}", moons, "tides"},
      {"Hello {{ name", nullptr, "Hello {{ name"},
      {"{{a}} and {{ b", nullptr, " and {{ b"},
      {"a }} b", nullptr, "a }} b"},
      {"{{ {{x}} }}", nullptr, " }}"},
      {"{{{review.score}}}", nullptr, "}"},  // expression "{review.score" finds nothing
      {"{{raw}}", nullptr, "{{review.score}}"},  // inserted text is not scanned again
      {"Use {{ x", Parse(R"({"a": 1})"), "Use {{ x"},  // any "{{" excludes the appendix
      {"{{ missing }}", Parse(R"({"a": 1})"), ""},
  };
  for (const Case& c : cases) {
    // The result is an optional, and an empty one never equals a string, so a render that gives
    // nothing fails here too.
    EXPECT_EQ(render_template(c.template_text, c.input, context), c.rendered)
        << "template '" << c.template_text << "' input " << json::ToCompact(c.input);
  }
}

// The input is appended as indented JSON when the template has no "{{" and the input is neither
// null nor an empty object. Other empty values, such as "" and [], are still appended.
TEST(RenderTemplate, InputAppendixWithoutPlaceholders) {
  const ContextValues context = ExampleContext();
  struct Case {
    std::string template_text;
    json::Value input;
    std::string rendered;
  };
  const std::vector<Case> cases = {
      {"Summarize.", Parse("[1, 2]"), "Summarize.\n\nWorkflow input:\n[\n  1,\n  2\n]"},
      {"", Parse("[1, 2]"), "Workflow input:\n[\n  1,\n  2\n]"},
      {" \n\u3000", Parse("[1, 2]"), " \n\u3000Workflow input:\n[\n  1,\n  2\n]"},
      {"Summarize.", json::Value::object(), "Summarize."},
      {"Summarize.", nullptr, "Summarize."},
      {"Summarize.", "", "Summarize.\n\nWorkflow input:\n\"\""},
      {"Summarize.", json::Value::array(), "Summarize.\n\nWorkflow input:\n[]"},
      {"Summarize.", false, "Summarize.\n\nWorkflow input:\nfalse"},
      {"Summarize.", 1.0, "Summarize.\n\nWorkflow input:\n1.0"},
      {"Go", Parse(R"({"b": {"c": [true]}, "a": "x"})"),
       "Go\n\nWorkflow input:\n{\n  \"a\": \"x\",\n  \"b\": {\n    \"c\": [\n      true\n    ]\n  }\n}"},
      {"a }} b", Parse(R"({"k": 1})"), "a }} b\n\nWorkflow input:\n{\n  \"k\": 1\n}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_template(c.template_text, c.input, context), c.rendered)
        << "template '" << c.template_text << "' input " << json::ToCompact(c.input);
  }
}

// A bound on the rendered text: every kind of piece (template text, a
// string value, a value's JSON text, an unclosed placeholder, the input
// appendix with and without its separator) fits at the text's exact size
// and makes the render give nothing one byte below it.
TEST(RenderTemplate, BoundOnTheRenderedText) {
  ContextValues context = ExampleContext();
  // At 1000 bytes each, the two copies in the last case with its 30 dashes make 2030 bytes, so the
  // bound is crossed inside an inserted value and not in template text.
  context["big"] = std::string(1000, 'b');
  struct Case {
    std::string template_text;
    json::Value input;
  };
  const std::vector<Case> cases = {
      {"plain text", nullptr},
      {"Note: {{ review.note }}", nullptr},
      {"{{ review }} and {{ scores }}", nullptr},
      {"Hello {{ name", nullptr},
      {"{{ missing }}x", nullptr},
      {"Summarize.", Parse(R"({"a": [1, {"b": null}]})")},
      {"", Parse("[1, 2]")},
      {std::string(30, '-') + "{{big}}{{big}}", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("template '" + c.template_text + "'");
    // Rendering with the default bound gives the exact size that the two bounded calls are
    // measured against.
    const std::optional<std::string> whole = render_template(c.template_text, c.input, context);
    ASSERT_TRUE(whole);
    // An empty text would make size() - 1 wrap to the largest size_t, which is no bound at all.
    ASSERT_FALSE(whole->empty());
    // The bound is inclusive and counts rendered bytes, not template bytes: "{{ missing }}x" fits
    // a bound of 1.
    EXPECT_EQ(render_template(c.template_text, c.input, context, whole->size()), whole);
    EXPECT_EQ(render_template(c.template_text, c.input, context, whole->size() - 1),
              std::nullopt);
  }
  // A template that repeats a value far past the bound gives nothing.
  std::string repeated;
  // The full text would be 10,000,000 bytes. With 1000 bytes a copy, 65 copies fit within 65,536
  // and the 66th goes past it.
  for (int i = 0; i < 10000; ++i) repeated += "{{big}}";
  EXPECT_EQ(render_template(repeated, nullptr, context, 64 * 1024), std::nullopt);
}

}  // namespace
}  // namespace vesk
