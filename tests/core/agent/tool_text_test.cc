/*
 * Checks how a tool call is found in free text, and the two scanners that pick JSON object spans
 * and fenced blocks out of it. Found turns a parse result into one string, so a single table
 * covers hits and misses alike. The scanners are then run by themselves on stray braces, blank
 * blocks and one-line fences.
 */
#include "core/agent/tool_text.h"

#include <gtest/gtest.h>

#include "core/json/writer.h"

namespace vesk {
namespace {

// "name|args" of the call found, or "none".
std::string Found(std::string_view text) {
  auto call = parse_tool_call_from_text(text);
  if (!call) return "none";
  EXPECT_FALSE(call->id);
  return call->name + "|" + json::ToCompact(call->arguments);
}

TEST(ToolCallFromText, FindsTheFirstCallInPriorityOrder) {
  struct Case {
    std::string text;
    std::string found;
  };
  // Three missing closing braces are made up for, as in the third case, but four are not, and an
  // object cut short after prose is not mended. A call nested inside another object does not
  // count, and a lone quote in prose hides the object after it.
  const Case cases[] = {
      {R"({"tool":"exec","args":{"command":"ls"}})", R"(exec|{"command":"ls"})"},
      {" \n{\"tool\":\"exec\"}\t", "exec|null"},
      {R"({"tool":"a","args":{"x":{"y":1)", R"(a|{"x":{"y":1}})"},
      {R"({"tool":"a","args":{"x":{"y":{"z":1)", "none"},
      {"Sure.\n```json\n{\"tool\":\"read_file\",\"args\":{\"path\":\"a\"}}\n```\nDone.",
       R"(read_file|{"path":"a"})"},
      {R"(x {"tool":5} y)", "none"},
      {R"(x {"args":1} y)", "none"},
      {R"({"tool":"w","args":"{\"path\":\"p\"}"})", R"(w|"{\"path\":\"p\"}")"},
      {R"(first {"tool":"one"} then {"tool":"two"})", "one|null"},
      {R"(outer {"wrap":{"tool":"inner"}})", "none"},
      {R"(see {"tool":"b","args":{"s":"}{\"}"}} ok)", R"(b|{"s":"}{\"}"})"},
      {R"(prose {"tool":"x")", "none"},
      {R"(a " quote {"tool":"x"})", "none"},
      {R"(} {"tool":"x"})", "x|null"},
      {"```\n  \n```\n{\"tool\":\"x\"}", "x|null"},
      {"```json\n{\"tool\":\"x\"}", "x|null"},
      {"```\n{\"tool\":\"fenced\"}\n```\n{\"tool\":\"bare\"}", "fenced|null"},
      {"text ```{\"tool\":\"x\"}```", "x|null"},
      {"plain reply", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(Found(c.text), c.found) << c.text;
}

TEST(ToolCallFromText, SpansAndBlocks) {
  // The leading } is passed over, the } inside a string closes nothing, and the unclosed {open
  // gives no span.
  auto spans = extract_json_object_spans(R"(} a {"x":{"y":"}"}} b {"z":1} {open)");
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0], R"({"x":{"y":"}"}})");
  EXPECT_EQ(spans[1], R"({"z":1})");

  auto blocks = extract_fenced_blocks("```js\n one \n```\n```\n\n```\n```two``` rest\n```");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], "one");
  // A one-line fence at the very end of the text gives its inner text.
  auto last = extract_fenced_blocks("x ```inner```");
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0], "inner");
}

}  // namespace
}  // namespace vesk
