/*
 * Checks how conversation messages are built, read from JSON, reduced to what a model is sent, and
 * saved per session. A pushed payload gets a new id, a link to the message before it and a sender
 * taken from its role. Saved sessions are arrays of such messages, and the reader also accepts
 * bare payloads without this envelope. The last test covers the agent's directory layout, whose
 * names use the same kind of slug as session files.
 */
#include "core/message/message.h"

#include <gtest/gtest.h>

#include "core/agent/workspace.h"
#include "core/util/fs.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

using json::Value;

TEST(Messages, PushChainsIdsAndPicksSenders) {
  Conversation c;
  push_message(c, Value::parse(R"({"role":"user","content":"hi"})"));
  push_message(c, Value::parse(R"({"content":"x"})"));
  // A payload need not be an object; without a string role the sender falls back to "assistant".
  push_message(c, Value("bare"));
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].message_id.rfind("msg-", 0), 0u);
  EXPECT_FALSE(c[0].prev_message_id);
  EXPECT_EQ(c[1].prev_message_id, c[0].message_id);
  EXPECT_EQ(c[2].prev_message_id, c[1].message_id);
  EXPECT_NE(c[0].message_id, c[1].message_id);
  EXPECT_EQ(c[0].sender, "user");
  EXPECT_EQ(c[1].sender, "assistant");
  EXPECT_EQ(c[2].sender, "assistant");
  // Members are written in sorted order, and the first message has no prev_message_id member at
  // all, not a null one.
  EXPECT_EQ(c[0].to_json().dump(),
            R"({"message_id":")" + c[0].message_id +
                R"(","payload":{"content":"hi","role":"user"},"sender":"user"})");
}

TEST(Messages, ReadingElements) {
  struct Case {
    std::string element;
    size_t index;
    std::string expected;  // "id|sender|prev|payload" or "none"
  };
  // Without a "payload" member, an object with a string role is itself the payload, and ids inside
  // it stay there unused. With one, the outer ids and sender count, but an id that is no string is
  // replaced by one made from the index, so index 4 gives "legacy-msg-4". A given sender beats the
  // payload's role.
  const Case cases[] = {
      {R"({"role":"user","content":"hi","message_id":"m","prev_message_id":"p"})", 2,
       R"(legacy-msg-2|user|-|{"content":"hi","message_id":"m","prev_message_id":"p","role":"user"})"},
      {R"({"payload":null})", 4, "legacy-msg-4|assistant|-|null"},
      {R"({"payload":{"role":"tool"},"sender":"x","message_id":7,"prev_message_id":null})", 0,
       R"(legacy-msg-0|x|-|{"role":"tool"})"},
      {R"({"payload":{"role":"user"},"message_id":"a","prev_message_id":"b"})", 0,
       R"(a|user|b|{"role":"user"})"},
      {"5", 0, "none"},
      {R"("s")", 0, "none"},
      {"[]", 0, "none"},
      {"{}", 0, "none"},
      {R"({"role":5})", 0, "none"},
  };
  for (const Case& c : cases) {
    auto m = message_from_json(Value::parse(c.element), c.index);
    std::string got = m ? m->message_id + "|" + m->sender + "|" +
                              m->prev_message_id.value_or("-") + "|" + m->payload.dump()
                        : "none";
    EXPECT_EQ(got, c.expected) << c.element;
  }
}

TEST(Messages, ModelView) {
  auto view = [](std::string_view payload) -> std::string {
    Message m{"id", "s", Value::parse(payload), std::nullopt};
    auto v = llm_message_from_payload(m);
    if (!v) return "none";
    return std::string(llm_role_text(v->role)) + "|" + v->content + "|" +
           v->tool_call_id.value_or("-");
  };
  // Only role, text and tool call id get through; the "tool_calls" member is left out. Content
  // that is not a string becomes empty text, while an unknown role, matched with regard to case,
  // rejects the message.
  EXPECT_EQ(view(R"({"role":"tool","content":"out","tool_call_id":"c1","tool_calls":[1]})"), "Tool|out|c1");
  EXPECT_EQ(view(R"({"role":"assistant","content":5})"), "Assistant||-");
  EXPECT_EQ(view(R"({"role":"User","content":"x"})"), "none");
  EXPECT_EQ(view("{}"), "none");
  EXPECT_EQ(view(R"("text")"), "none");
}

class SessionFiles : public ::testing::Test {
 protected:
  vesk::testing::TempDir dir_;
  std::filesystem::path sessions() { return dir_.path() / "sessions"; }
};

TEST_F(SessionFiles, SaveThenLoadRoundTrips) {
  // A missing file, or even a missing directory, means an empty conversation and not an error.
  EXPECT_EQ(load_session(sessions(), "Chat 1")->size(), 0u);  // new session, no file
  Conversation empty;
  ASSERT_TRUE(write_session_file(sessions(), "Chat 1", empty));
  EXPECT_EQ(*CurrentEnv()->ReadToString(sessions() / "chat-1.json"), "[]");

  Conversation c;
  push_message(c, Value::parse(R"({"role":"user","content":"a\"b","meta":{}})"));
  push_message(c, Value::parse(R"({"role":"assistant","content":"é"})"));
  ASSERT_TRUE(write_session_file(sessions(), "Chat 1", c));
  // Both spellings of the name lead to the same slug and so to the same file, which the write
  // above replaced as a whole.
  auto loaded = load_session(sessions(), "chat-1");
  ASSERT_TRUE(loaded) << loaded.error();
  // Equality covers ids and links too: loading must keep them and not number the messages anew.
  EXPECT_EQ(*loaded, c);
  EXPECT_EQ(*CurrentEnv()->ReadToString(sessions() / "chat-1.json"),
            "[\n  {\n    \"message_id\": \"" + c[0].message_id +
                "\",\n    \"payload\": {\n      \"content\": \"a\\\"b\",\n      \"meta\": {},\n"
                "      \"role\": \"user\"\n    },\n    \"sender\": \"user\"\n  },\n"
                "  {\n    \"message_id\": \"" + c[1].message_id +
                "\",\n    \"payload\": {\n      \"content\": \"é\",\n      \"role\": \"assistant\"\n"
                "    },\n    \"prev_message_id\": \"" + c[0].message_id +
                "\",\n    \"sender\": \"assistant\"\n  }\n]");
}

TEST_F(SessionFiles, LoadFailures) {
  auto env = CurrentEnv();
  // The loop writes its files directly, without write_session_file, so the directory has to be
  // there first.
  ASSERT_TRUE(env->CreateDirAll(sessions()));
  struct Case {
    std::string content;
    std::string error;
  };
  // One element that cannot be decoded, here the 5, fails the whole load, so a caller never gets a
  // conversation with silent gaps.
  const Case cases[] = {
      {R"({"a":1})",
       "Session state error: Failed to parse session state: invalid type: map, expected a "
       "sequence at line 1 column 0"},
      {"[1", "Session state error: Failed to parse session state: EOF while parsing a list at line 1 column 2"},
      {R"([{"role":"user"}, 5])", "Session state error: Failed to decode session messages."},
      {"\xFF", "Session state error: Failed to read session state: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(env->WriteFile(sessions() / "s.json", c.content));
    auto r = load_session(sessions(), "s");
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error(), c.error);
  }
  // A file where the sessions directory should be: the write fails.
  ASSERT_TRUE(env->WriteFile(dir_.path() / "blocked", "x"));
  auto w = write_session_file(dir_.path() / "blocked", "s", {});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "Failed to create session directory: File exists (os error 17)");
}

TEST(Workspace, LayoutAndModelResolution) {
  auto ws = AgentWorkspace::New("My Agent!!", std::string("/srv/x"));
  EXPECT_EQ(ws.agent_dir, "/srv/x/.brellowick/agents/my-agent");
  EXPECT_EQ(ws.memory_dir, "/srv/x/.brellowick/agents/my-agent/memory");
  EXPECT_EQ(ws.sessions_dir, "/srv/x/.brellowick/agents/my-agent/sessions");
  EXPECT_EQ(ws.tasks_dir, "/srv/x/.brellowick/agents/my-agent/tasks");
  EXPECT_EQ(session_file_path("/s", "Chat 1"), session_file_path("/s", "chat-1"));
  // The model name comes back exactly as given, including the blanks around it.
  EXPECT_EQ(*resolve_model("  gpt  "), "  gpt  ");
}

}  // namespace
}  // namespace vesk
