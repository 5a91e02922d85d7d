// The adapters between the host's handlers and the core's interfaces.
#include "host/adapters.h"

#include <gtest/gtest.h>

#include "core/json/reader.h"
#include "host/fake_handlers.h"

namespace vesk::host {
namespace {

using testing::FakeLlm;
using testing::FakeMemory;
using testing::Record;

// Each recorded call reads "complete:", the model, the conversation and the tools, split by "|".
// The empty model name goes through as it is, so both expected entries begin "complete:|", while
// name() still answers "python".
TEST(ForeignLlmAdapter, SendsModelConversationAndToolsInTheHandlersForm) {
  auto record = std::make_shared<Record>();
  ForeignLlmAdapter adapter("", std::make_shared<FakeLlm>(record, std::vector<std::string>{"ok"}));
  EXPECT_EQ(adapter.name(), "python");
  // One message holds quotes, the other a two-byte character and a newline, so escaping and
  // untouched UTF-8 are both checked, as are a null and a set tool_call_id.
  std::vector<LlmMessage> messages = {
      {LlmRole::System, "be \"brief\"", std::nullopt},
      {LlmRole::Tool, "caf\xC3\xA9\n", "call-1"},
  };
  ASSERT_TRUE(adapter.complete(messages));
  // An empty conversation must be sent as "[]", and a tool without a description keeps the key
  // with null.
  ASSERT_TRUE(adapter.complete_with_tools({}, {{"exec", "Run it."}, {"bare", std::nullopt}}));
  EXPECT_EQ(record->Calls(),
            (std::vector<std::string>{
                "complete:|[{\"role\":\"System\",\"content\":\"be \\\"brief\\\"\",\"tool_call_id\":null},"
                "{\"role\":\"Tool\",\"content\":\"caf\xC3\xA9\\n\",\"tool_call_id\":\"call-1\"}]|[]",
                "complete:|[]|[{\"name\":\"exec\",\"description\":\"Run it.\"},"
                "{\"name\":\"bare\",\"description\":null}]",
            }));
}

// The adapter keeps the conversation text between calls and writes only
// what changed; every call must still send exactly the plain text of its
// messages, whatever the previous call sent.
TEST(ForeignLlmAdapter, KeptConversationTextEqualsThePlainTextAtEveryCall) {
  // These contents need escaping or hold a byte that is not valid UTF-8, so the length of the
  // written text differs from that of the raw content. An adapter that worked out where to cut its
  // kept text from raw lengths would fail here.
  const LlmMessage system{LlmRole::System, "be \"brief\"\t\x01", std::nullopt};
  const LlmMessage user{LlmRole::User, "caf\xC3\xA9 \\ \xFF", std::nullopt};
  const LlmMessage assistant{LlmRole::Assistant, "", std::nullopt};
  const LlmMessage tool{LlmRole::Tool, "out\n", "call-1"};
  // This message and the next two keep the content "out\n" and differ from `tool` in one field
  // each: the id, the missing id, the role. Comparing contents alone would resend stale text for
  // them.
  const LlmMessage other_id{LlmRole::Tool, "out\n", "call-2"};
  const LlmMessage no_id{LlmRole::Tool, "out\n", std::nullopt};
  const LlmMessage other_role{LlmRole::User, "out\n", "call-1"};
  using Messages = std::vector<LlmMessage>;
  // The order of the rows matters: each one is sent on top of the text kept from the row before
  // it.
  const Messages calls[] = {
      {},
      {system},
      {system, user},                             // grows
      {system, user, assistant, tool},            // grows by two
      {system, user, assistant, tool},            // the same again
      {system, user, assistant, other_id},        // last id differs
      {system, user, assistant, no_id},           // last id gone
      {system, user, assistant, other_role},      // last role differs
      {system, user},                             // shorter
      {system, tool, assistant, tool, user},      // differs in the middle
      {user, tool, assistant, tool, user},        // differs at the start
      {},                                         // empty again
      {tool, tool, tool},                         // repeats
      {tool, tool, tool, system, user, assistant, tool},
  };
  auto record = std::make_shared<Record>();
  // One adapter serves the whole sequence; a new one for each row would have nothing kept to get
  // wrong.
  ForeignLlmAdapter adapter("m", std::make_shared<FakeLlm>(record, std::vector<std::string>{"ok"}));
  std::vector<std::string> expected;
  for (const Messages& messages : calls) {
    ASSERT_TRUE(adapter.complete(messages));
    // The expected text is written from the full list each time, so it does not depend on earlier
    // rows.
    expected.push_back("complete:m|" + write_handler_messages(messages) + "|[]");
  }
  EXPECT_EQ(record->Calls(), expected);
}

// The last two expected fields show which way a reply was read. The exact form keeps the reply's
// model "host" and its own finish reason, null if missing; the lenient way puts in the caller's
// "mine" and "stop".
TEST(ForeignLlmAdapter, ReadsTheExactReplyUnchangedAndAnyOtherReplyLeniently) {
  struct Case {
    const char* name;
    std::string reply;
    LlmResponse expected;
  };
  const LlmUsage usage{1, 2, 3};
  // The array form is ordered content, usage, tool calls, model, finish reason. 4294967296 is
  // 2^32, one more than a 32-bit count can hold. With a repeated key the last value wins, "b"
  // here, but the reply no longer counts as exact, so its model "m" gives way to "mine".
  const Case cases[] = {
      {"exact form", R"({"content":"c","tool_calls":["{\"a\":1}"],"model":"host"})",
       {"c", std::nullopt, {"{\"a\":1}"}, "host", std::nullopt}},
      {"exact form with everything",
       R"( {"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3},"extra":[1],)"
       R"("finish_reason":"length","model":"host","tool_calls":[],"content":"c"} )",
       {"c", usage, {}, "host", "length"}},
      {"five-element array", R"(["c",[1,2,3],["x"],"host",null])", {"c", usage, {"x"}, "host", std::nullopt}},
      {"only content", R"({"content":"hi"})", {"hi", std::nullopt, {}, "mine", "stop"}},
      {"plain text keeps its blanks", "  Hello there \n", {"  Hello there \n", std::nullopt, {}, "mine", "stop"}},
      {"empty reply", "", {"", std::nullopt, {}, "mine", "stop"}},
      {"JSON string literal", R"("just text")", {"", std::nullopt, {}, "mine", "stop"}},
      {"object then more text", R"({"content":"a"} tail)",
       {R"({"content":"a"} tail)", std::nullopt, {}, "mine", "stop"}},
      {"object tool calls, null content",
       R"({"content":null,"tool_calls":[{"z":1,"a":{"y":2,"b":3}},7]})",
       {"", std::nullopt, {R"({"a":{"b":3,"y":2},"z":1})", "7"}, "mine", "stop"}},
      // A count the usage reader refuses sends the reply to the fallback; the
      // tool calls survive, a string element as its contents.
      {"negative usage count",
       R"({"content":"c","tool_calls":["{\"id\":\"1\"}"],"model":"host","finish_reason":"x",)"
       R"("usage":{"prompt_tokens":-1}})",
       {"c", std::nullopt, {"{\"id\":\"1\"}"}, "mine", "stop"}},
      {"fractional usage count",
       R"({"content":"c","tool_calls":["t"],"model":"host","usage":{"total_tokens":1.5}})",
       {"c", std::nullopt, {"t"}, "mine", "stop"}},
      {"usage count above 32 bits",
       R"({"content":"c","tool_calls":["t"],"model":"host","usage":{"total_tokens":4294967296}})",
       {"c", std::nullopt, {"t"}, "mine", "stop"}},
      {"repeated key", R"({"content":"a","content":"b","tool_calls":[],"model":"m"})",
       {"b", std::nullopt, {}, "mine", "stop"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_handler_reply(c.reply, "mine"), c.expected) << c.name;
  }
}

TEST(ForeignToolAdapter, SendsCompactSortedArgumentsAndDirectoriesAsText) {
  // Keeps only the latest call, which is why the second check below can read seen[0] again.
  struct Directories : VeskToolHandler {
    std::vector<std::string> seen;
    std::string execute(std::string_view, std::string_view arguments_json, std::string_view agent_dir,
                        std::string_view workspace_dir, std::string_view sessions_dir) override {
      // The arguments are views, so they are copied into strings before the call returns.
      seen = {std::string(arguments_json), std::string(agent_dir), std::string(workspace_dir),
              std::string(sessions_dir)};
      return "";
    }
  };
  auto handler = std::make_shared<Directories>();
  ForeignToolAdapter tool("t", "", json::Value::object(), handler);
  // The byte FF cannot occur in UTF-8; the handler gets the replacement character EF BF BD in its
  // place, and the rest of the path is unchanged.
  const ToolContext context{"/a", "/w\xFF/x", "/s"};
  EXPECT_EQ(tool.execute(*json::ParseDocument(R"({"z":{"b":1,"a":[true]},"a":"x"})"), context), "");
  EXPECT_EQ(handler->seen, (std::vector<std::string>{R"({"a":"x","z":{"a":[true],"b":1}})", "/a",
                                                     "/w\xEF\xBF\xBD/x", "/s"}));
  // A value that is a plain string is still sent as JSON, so its quotes arrive with it.
  tool.execute(json::Value("not json"), context);
  EXPECT_EQ(handler->seen[0], R"("not json")");
}

// The handler's limit has 32 bits. 2^40 must become 4294967295; cutting off the high bits would
// ask for 0 entries.
TEST(ForeignMemoryAdapter, RecallClampsTheLimitAndKeepsEveryEntryAsGiven) {
  auto record = std::make_shared<Record>();
  // The entry with 0.5 comes before the one with 2.0, so sorting or capping that number would
  // show. 1 << 63 does not fit a signed 64-bit integer and must widen without turning negative.
  const std::vector<VeskMemoryEntry> given = {
      {"k2", "second", VeskMemoryKind::kPreference, 0.5f, 1ull << 63},
      {"k1", "first", VeskMemoryKind::kRecent, 2.0f, 7},
  };
  ForeignMemoryAdapter memory("notes", std::make_shared<FakeMemory>(record, given));
  auto entries = memory.recall("s", "q", uint64_t{1} << 40);
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, (std::vector<MemoryEntry>{
                          {"k2", "second", MemoryKind::Preference, 0.5f, u128(1ull << 63)},
                          {"k1", "first", MemoryKind::Recent, 2.0f, 7},
                      }));
  EXPECT_EQ(memory.recall("s", "q", 1)->size(), 2u);  // not cut to the limit
  EXPECT_EQ(record->Calls(), (std::vector<std::string>{"recall:notes:4294967295", "recall:notes:1"}));

  StaticMemoryRouter router({"b", "a", "b"});
  // The route keeps the order of the names and the repeated "b". HostAgent's memory test shows the
  // 6 at work: one name is asked for 6 entries, two names for 3 each.
  EXPECT_EQ(router.route("anything"), (MemoryRoute{{"b", "a", "b"}, 6}));
}

}  // namespace
}  // namespace vesk::host
