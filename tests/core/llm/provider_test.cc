/*
 * Pins the JSON text written for messages and tool specs, the reading of replies into LlmResponse,
 * and the error strings for replies that do not fit. Errors are compared whole, with line and
 * column, so rewording one or reporting it at another point of the parse fails a test.
 */
#include "core/llm/provider.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(ModelRecords, ModelRequestForms) {
  EXPECT_EQ(write_llm_messages({}), "[]");
  EXPECT_EQ(write_llm_tool_specs({}), "[]");
  EXPECT_EQ(write_llm_messages({{LlmRole::User, "hi \"you\"\\\n\xC3\xA9", std::nullopt},
                                {LlmRole::Tool, "out", "call-1"},
                                {LlmRole::System, "s", std::nullopt},
                                {LlmRole::Assistant, "", std::nullopt}}),
            "[{\"role\":\"User\",\"content\":\"hi \\\"you\\\"\\\\\\n\xC3\xA9\"},"
            "{\"role\":\"Tool\",\"content\":\"out\",\"tool_call_id\":\"call-1\"},"
            "{\"role\":\"System\",\"content\":\"s\"},"
            "{\"role\":\"Assistant\",\"content\":\"\"}]");
  // An absent description is written as null, whereas an absent tool_call_id in the messages above
  // is left out altogether.
  EXPECT_EQ(write_llm_tool_specs({{"exec", "Run a command."}, {"x", std::nullopt}}),
            R"([{"name":"exec","description":"Run a command."},{"name":"x","description":null}])");
}

TEST(ModelRecords, ReadsModelReplies) {
  // The unknown field extra is skipped together with its nested value, and the absent usage and
  // finish_reason read as nullopt.
  auto minimal = read_llm_response(R"({"content":"c","tool_calls":[],"model":"m","extra":{"a":[1]}})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(*minimal, (LlmResponse{"c", std::nullopt, {}, "m", std::nullopt}));

  auto full = read_llm_response(
      R"({"finish_reason":"stop","usage":{"prompt_tokens":null,"total_tokens":4294967295},)"
      R"("tool_calls":["{\"name\":\"x\"}"],"model":"m","content":""})");
  ASSERT_TRUE(full) << full.error();
  // A null count and an absent one both read as nullopt. 4294967295 is the largest u32, so it must
  // still be accepted.
  EXPECT_EQ(full->usage, (LlmUsage{std::nullopt, std::nullopt, 4294967295u}));
  EXPECT_EQ(full->tool_calls, std::vector<std::string>{R"({"name":"x"})"});
  EXPECT_EQ(full->finish_reason, "stop");

  // A record may also come as an array, its elements taken in declared order: content, usage,
  // tool_calls, model, finish_reason. The nested usage follows the same rule.
  auto array = read_llm_response(R"(["c",[1,2,3],[],"m",null])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->usage, (LlmUsage{1, 2, 3}));

  auto null_usage = read_llm_response(R"({"content":"c","usage":{"prompt_tokens":null},"tool_calls":[],"model":"m"})");
  ASSERT_TRUE(null_usage);
  // A usage object with nothing but nulls still counts as present: it yields an LlmUsage with
  // empty counts, not nullopt.
  EXPECT_EQ(null_usage->usage, LlmUsage{});

  struct Case {
    std::string text;
    std::string error;
  };
  // The column is where the reader stood when it gave up. A missing field shows only at the
  // closing brace, column 31 in the first case, while a duplicate is reported at the end of the
  // repeated key, column 24, before its value is read. With several fields missing, content is
  // named ahead of tool_calls.
  const Case cases[] = {
      {R"({"content":"c","tool_calls":[]})", "missing field `model` at line 1 column 31"},
      {R"({"model":"m"})", "missing field `content` at line 1 column 13"},
      {R"({"content":"c","model":"m"})", "missing field `tool_calls` at line 1 column 27"},
      {R"({"content":"c","content":"d"})", "duplicate field `content` at line 1 column 24"},
      {R"({"content":"c","usage":{"total_tokens":-1},"tool_calls":[],"model":"m"})",
       "invalid value: integer `-1`, expected u32 at line 1 column 41"},
      {R"({"content":"c","usage":{"total_tokens":4294967296},"tool_calls":[],"model":"m"})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 49"},
      {R"({"content":"c","usage":{"total_tokens":1.5},"tool_calls":[],"model":"m"})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 42"},
      {R"({"content":"c","usage":[1,2],"tool_calls":[],"model":"m"})",
       "invalid length 2, expected struct LlmUsage with 3 elements at line 1 column 28"},
      {R"({"content":"c","tool_calls":[1],"model":"m"})",
       "invalid type: integer `1`, expected a string at line 1 column 30"},
      {R"(["c",null,[]])", "invalid length 3, expected struct LlmResponse with 5 elements at line 1 column 13"},
      {"42", "invalid type: integer `42`, expected struct LlmResponse at line 1 column 2"},
      {"plain text", "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto r = read_llm_response(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(ModelRecords, DisplayTexts) {
  EXPECT_EQ(LlmError::Config("bad").display(), "Config error: bad");
  EXPECT_EQ(LlmError::Provider("down").display(), "Provider error: down");
  EXPECT_EQ(llm_role_text(LlmRole::Assistant), "Assistant");
}

}  // namespace
}  // namespace vesk
