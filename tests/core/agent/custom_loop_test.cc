/*
 * Runs an agent whose loop is replaced by a hook with a canned reply, then checks the JSON request
 * the hook received, how the reply was interpreted, and what reached the result and the session
 * file. RunWith builds a new agent and hook each time but keeps one temporary home, so s1.json
 * carries over between runs of a test and is deleted where a case needs an empty history. Session
 * reads through the current agent's workspace, so RunWith must come first.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/agent/agent.h"
#include "core/util/fs.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

using json::Value;

// A call is recorded as a test failure without aborting, and the returned error lets the run
// finish.
class NoModel : public LlmProvider {
 public:
  LlmResult complete_with_tools(const std::vector<LlmMessage>&,
                                const std::vector<LlmToolSpec>&) override {
    ADD_FAILURE() << "the custom loop never calls the model";
    return std::unexpected(LlmError::Provider("unused"));
  }
  std::string name() const override { return "none"; }
};

// Keeps the requests in arrival order and gives the same reply to each, so a test can inspect what
// was sent once the run is over.
class FixedHook : public AgentLoopHook {
 public:
  explicit FixedHook(std::string reply) : reply_(std::move(reply)) {}
  std::string run(std::string request) override {
    requests.push_back(std::move(request));
    return reply_;
  }
  std::vector<std::string> requests;

 private:
  std::string reply_;
};

class CustomLoop : public ::testing::Test {
 protected:
  AgentRunResult RunWith(const std::string& reply, StepCallback on_step = nullptr) {
    auto agent = Agent::New(AgentDefinition{"Bob", "Be brief.", "", 7}, home_.path().string(),
                            std::make_unique<DefaultToolCaller>(), {}, std::make_unique<NoModel>(),
                            nullptr);
    EXPECT_TRUE(agent);
    agent_ = std::move(*agent);
    // The fixture keeps its own handle because the agent sees the hook only through the loop.
    hook_ = std::make_shared<FixedHook>(reply);
    agent_->agent_loop = std::make_unique<CallbackAgentLoop>(hook_);
    return run_agent_block(*agent_, "s1", "hello", RunOptions{}, std::move(on_step));
  }
  Value Session() {
    // Parses the file on disk rather than agent state, so the checks cover what was really saved.
    return Value::parse(*CurrentEnv()->ReadToString(agent_->workspace.sessions_dir / "s1.json"));
  }
  std::string Steps(const AgentRunResult& r) {
    std::string out;
    for (const auto& s : r.steps) out += fmt::format("{} {} {}: {}\n", s.index, s.phase, s.kind, s.detail);
    return out;
  }

  // Declared first and so destroyed last: the directory outlives the agent that works in it.
  vesk::testing::TempDir home_;
  std::unique_ptr<Agent> agent_;
  std::shared_ptr<FixedHook> hook_;
};

TEST_F(CustomLoop, RequestForm) {
  RunWith("done");
  ASSERT_EQ(hook_->requests.size(), 1u);
  Value request = Value::parse(hook_->requests[0]);
  const std::string& text = hook_->requests[0];
  // Top-level members in their fixed order.
  std::vector<std::string> order = {"session_id", "user_message", "agent_name", "model",
                                    "max_iterations", "system_prompt", "messages", "tools",
                                    "agent_dir", "workspace_dir", "sessions_dir"};
  // The first key sits at offset 1, right after the opening brace, so it too passes the strict
  // comparison with 0.
  size_t last = 0;
  for (const std::string& key : order) {
    size_t at = text.find("\"" + key + "\":");
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last == 0 ? 0 : last) << key;
    last = at;
  }
  // With a start position of 0, rfind can match only at the beginning, so a result of 0 means the
  // text has this prefix.
  EXPECT_EQ(text.rfind("{\"session_id\":\"s1\",\"user_message\":\"hello\",\"agent_name\":\"Bob\","
                       "\"model\":\"\",\"max_iterations\":7,\"system_prompt\":\"You are Bob.",
                       0),
            0u);
  EXPECT_EQ(request["messages"].size(), 2u);
  EXPECT_EQ(request["messages"][1]["content"], "hello");
  EXPECT_EQ(request["system_prompt"], request["messages"][0]["content"]);
  EXPECT_EQ(request["tools"].size(), 3u);
  EXPECT_EQ(request["workspace_dir"], (agent_->workspace.tasks_dir / "s1").string());
}

TEST_F(CustomLoop, ReplyForms) {
  struct Case {
    std::string reply;
    std::string content;
    // Without a messages array the two prepared messages plus the reply give 3. An array replaces
    // the conversation, so its own length counts, even 0; null acts as absent.
    size_t session_size;  // messages saved
  };
  // An array reply is read by position, content first. Having both content and output, or text
  // after the closing brace, makes the whole reply plain text. Empty content falls back to the
  // assistant message in the list.
  const Case cases[] = {
      {"  plain text  ", "plain text", 3},
      {R"({"output":"  word  "})", "word", 3},
      {R"({"content":"a","output":"b"})", R"({"content":"a","output":"b"})", 3},
      {R"({"content":"x"} trailing)", R"({"content":"x"} trailing)", 3},
      {R"([" in array "])", "in array", 3},
      {R"({"content":"","messages":[{"role":"assistant","content":"  from messages "}]})",
       "from messages", 1},
      {R"({"content":"kept","messages":[]})", "kept", 0},
      {R"({"content":"c","messages":null,"extra":[1,2]})", "c", 3},
  };
  for (const Case& c : cases) {
    AgentRunResult r = RunWith(c.reply);
    EXPECT_EQ(r.content, c.content) << c.reply;
    EXPECT_TRUE(r.steps.empty()) << c.reply;
    Value session = Session();
    EXPECT_EQ(session.size(), c.session_size) << c.reply;
    // Otherwise the next case would start from this one's saved messages and its count would be
    // off.
    std::filesystem::remove(agent_->workspace.sessions_dir / "s1.json");
  }
  RunWith(R"({"content":"","messages":[{"role":"assistant","content":"  from messages "}]})");
  Value session = Session();
  // A message sent without an id gets one from its zero-based position, and the first has no
  // predecessor to link to.
  EXPECT_EQ(session[0]["message_id"], "legacy-msg-0");
  EXPECT_EQ(session[0]["sender"], "assistant");
  EXPECT_FALSE(session[0].contains("prev_message_id"));
}

TEST_F(CustomLoop, StepsAndFailureRows) {
  std::vector<ExecutionStep> seen;
  auto on_step = std::make_shared<std::function<void(ExecutionStep)>>(
      [&](ExecutionStep s) { seen.push_back(std::move(s)); });
  AgentRunResult r = RunWith(
      R"({"content":"  ","steps":[[7,"Act","tool_call","d"],{"index":9,"phase":"p","kind":"k","detail":"x"}]})",
      on_step);
  EXPECT_EQ(r.content, "Custom loop returned an empty final response.");
  // The error step is numbered from the count of steps before it, 2 + 1 = 3, not from the last
  // index, 9.
  EXPECT_EQ(Steps(r),
            "7 Act tool_call: d\n9 p k: x\n"
            "3 Finalize error: Custom loop returned an empty final response.\n");
  EXPECT_EQ(seen, r.steps);
  EXPECT_EQ(Session().back()["payload"]["content"], "Custom loop returned an empty final response.");

  struct Case {
    std::string reply;
    std::string steps;
  };
  // Payload positions in the error count from 1: the lone 5 is index 1, while a message with just
  // a role passes and the empty object after it is index 2.
  const Case cases[] = {
      {" \n\t", "1 Act error: Custom agent loop returned an empty response.\n"},
      {R"({"content":"c","messages":[5]})",
       "1 Finalize error: Invalid custom loop message payload at index 1\n"},
      {R"({"content":"c","messages":[{"role":"user"},{}]})",
       "1 Finalize error: Invalid custom loop message payload at index 2\n"},
  };
  for (const Case& c : cases) {
    // Deleted before the run, since the blank-content run above has already saved a session under
    // this home.
    std::filesystem::remove(home_.path() / ".brellowick/agents/bob/sessions/s1.json");
    AgentRunResult failed = RunWith(c.reply);
    EXPECT_EQ(Steps(failed), c.steps) << c.reply;
    Value session = Session();
    ASSERT_EQ(session.size(), 3u) << c.reply;  // prepared conversation kept, reply appended
    EXPECT_EQ(session[2]["payload"]["content"], failed.content);
  }
}

}  // namespace
}  // namespace vesk
