/*
 * Drives the agent's run loop with models that answer from code, and checks what a run leaves
 * behind: the returned content, the steps, the session file, memory calls and log events. The
 * AgentRuns fixture builds an agent in a temporary home with Make, which has to come before Run,
 * Session or TaskDir since these use agent_. Step lists are compared as whole texts through
 * StepsText, so a change of wording, order or numbering shows up here. The later tests build their
 * agents by hand to cover the system prompt, construction without a provider, an exception from
 * the model and a memory store.
 */
#include "core/agent/agent.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>

#include "core/json/reader.h"
#include "core/memory/router.h"
#include "core/util/fs.h"
#include "core/util/log.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

using json::Value;

// A model that answers from a script and remembers what it was asked.
class ScriptedModel : public LlmProvider {
 public:
  explicit ScriptedModel(std::deque<LlmResult> script) : script_(std::move(script)) {}

  LlmResult complete_with_tools(const std::vector<LlmMessage>& messages,
                                const std::vector<LlmToolSpec>& tools) override {
    // The request is recorded before the script is looked at, so calls also counts a call that
    // finds the script empty. That makes calls.empty() proof that the model was not reached.
    calls.push_back(messages);
    tool_lists.push_back(tools);
    // A call beyond the script becomes an ordinary provider error rather than a crash, so a loop
    // that asks too often shows it as retry steps in the compared text.
    if (script_.empty()) return std::unexpected(LlmError::Provider("script exhausted"));
    LlmResult next = std::move(script_.front());
    script_.pop_front();
    return next;
  }
  std::string name() const override { return "scripted"; }

  std::vector<std::vector<LlmMessage>> calls;
  std::vector<std::vector<LlmToolSpec>> tool_lists;

 private:
  std::deque<LlmResult> script_;
};

// tool_calls are raw JSON texts, one string per call, and are not checked here; a test can pass
// one that does not parse.
LlmResult Reply(std::string content, std::vector<std::string> tool_calls = {}) {
  return LlmResponse{std::move(content), std::nullopt, std::move(tool_calls), "m", std::nullopt};
}

LlmResult Failure(std::string text) { return std::unexpected(LlmError::Provider(std::move(text))); }

// Prints the index stored in each step, not the loop position, so a gap or a repeated number in
// the agent's own counting would fail the comparison.
std::string StepsText(const std::vector<ExecutionStep>& steps) {
  std::string out;
  for (const ExecutionStep& s : steps) {
    out += fmt::format("{} {} {}: {}\n", s.index, s.phase, s.kind, s.detail);
  }
  return out;
}

class AgentRuns : public ::testing::Test {
 protected:
  Agent& Make(std::deque<LlmResult> script, uint64_t max_iterations = 5,
              std::string system_prompt = "Be brief.") {
    auto model = std::make_unique<ScriptedModel>(std::move(script));
    // The raw pointer is taken before ownership moves to the agent. It stays good while agent_
    // holds the model, and tests use it to read what was asked.
    model_ = model.get();
    auto agent = Agent::New(AgentDefinition{"Bob", std::move(system_prompt), "m", max_iterations},
                            home_.path().string(), std::make_unique<DefaultToolCaller>(), {},
                            std::move(model), nullptr);
    EXPECT_TRUE(agent) << agent.error();
    agent_ = std::move(*agent);
    return *agent_;
  }

  AgentRunResult Run(std::string_view message, StepCallback on_step = nullptr) {
    // The session id "Chat 1" appears as it is in the start step but becomes "chat-1" in file and
    // directory names, which is why Session and TaskDir look for that.
    return run_agent_block(*agent_, "Chat 1", message, RunOptions{}, std::move(on_step));
  }

  Value Session() {
    auto text = CurrentEnv()->ReadToString(agent_->workspace.sessions_dir / "chat-1.json");
    EXPECT_TRUE(text) << text.error();
    return Value::parse(*text);
  }

  std::filesystem::path TaskDir() { return agent_->workspace.tasks_dir / "chat-1"; }

  vesk::testing::TempDir home_;
  ScriptedModel* model_ = nullptr;
  std::unique_ptr<Agent> agent_;
};

// The blanks around "  Hello!  " must survive in the result and in the session file: a final reply
// is not trimmed.
TEST_F(AgentRuns, PlainReply) {
  Make({Reply("  Hello!  ")});
  std::vector<ExecutionStep> seen;
  auto on_step = std::make_shared<std::function<void(ExecutionStep)>>(
      [&](ExecutionStep s) { seen.push_back(std::move(s)); });
  // Starts after Make, so events from building the agent are not captured and the three messages
  // compared below are those of the run.
  log::ScopedCapture capture;
  AgentRunResult result = Run("hi", on_step);
  EXPECT_EQ(result.content, "  Hello!  ");
  EXPECT_EQ(StepsText(result.steps),
            "1 Understand start: Starting run for session `Chat 1`\n"
            "2 Understand iteration: Iteration 1 entered Understand\n"
            "3 Finalize final: Agent produced a final response\n");
  EXPECT_EQ(seen, result.steps);

  Value session = Session();
  ASSERT_EQ(session.size(), 3u);
  EXPECT_EQ(session[0]["sender"], "system");
  EXPECT_FALSE(session[0].contains("prev_message_id"));
  EXPECT_EQ(session[1]["payload"]["content"], "hi");
  EXPECT_EQ(session[1]["payload"]["request_id"].get<std::string>().rfind("req-", 0), 0u);
  EXPECT_EQ(session[1]["prev_message_id"], session[0]["message_id"]);
  EXPECT_EQ(session[2]["payload"], Value::parse(R"({"content":"  Hello!  ","role":"assistant"})"));
  EXPECT_TRUE(std::filesystem::is_directory(TaskDir()));

  // The model saw the system and user messages, and the three built-in tools.
  ASSERT_EQ(model_->calls.size(), 1u);
  ASSERT_EQ(model_->calls[0].size(), 2u);
  EXPECT_EQ(model_->calls[0][0].role, LlmRole::System);
  EXPECT_EQ(model_->calls[0][1], (LlmMessage{LlmRole::User, "hi", std::nullopt}));
  EXPECT_EQ(write_llm_tool_specs(model_->tool_lists[0]),
            R"([{"name":"exec","description":"Execute shell command safely."},)"
            R"({"name":"read_file","description":"Read file content."},)"
            R"({"name":"write_file","description":"Write content to file."}])");

  std::vector<std::string> messages;
  for (const auto& e : capture.sink().Events()) {
    EXPECT_EQ(e.target, "vesk_next::agent::agent_loop");
    messages.push_back(e.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"Starting agent execution loop", "Agent loop step",
                                                "Agent loop finalized successfully"}));
}

TEST_F(AgentRuns, StructuredToolCallThenAnswer) {
  // The arguments here are a string that itself holds JSON, and the second entry is no JSON at
  // all. The loop has to run the first and drop the second without failing the turn.
  Make({Reply("writing", {R"({"id":"c1","type":"function","function":{"name":"write_file",)"
                          R"("arguments":"{\"path\":\"a.txt\",\"content\":\"hi\"}"}})",
                          "not json"}),
        Reply("done")});
  AgentRunResult result = Run("make a file");
  EXPECT_EQ(result.content, "done");
  // The args are printed with "content" before "path", although the model sent them the other way
  // round.
  EXPECT_EQ(StepsText(result.steps),
            "1 Understand start: Starting run for session `Chat 1`\n"
            "2 Understand iteration: Iteration 1 entered Understand\n"
            "3 Understand tool_call: Calling tool `write_file` with args "
            "{\"content\":\"hi\",\"path\":\"a.txt\"}\n"
            "4 Understand tool_result: Tool `write_file` returned File written.\n"
            "5 Understand continue: Executed tool(s): write_file. Advancing to Observe\n"
            "6 Observe iteration: Iteration 2 entered Observe\n"
            "7 Finalize final: Agent produced a final response\n");
  EXPECT_EQ(*CurrentEnv()->ReadToString(TaskDir() / "a.txt"), "hi");

  Value session = Session();
  ASSERT_EQ(session.size(), 5u);
  const Value& assistant = session[2];
  EXPECT_EQ(assistant["payload"]["tool_calls"].size(), 1u);  // the non-JSON text was dropped
  // The id "c1" ties the tool message to the call it answers, both in the file and in what the
  // model is sent next.
  EXPECT_EQ(session[3]["payload"], Value::parse(R"({"content":"File written.","role":"tool",)"
                                                R"("tool_call_id":"c1","tool_name":"write_file"})"));
  EXPECT_EQ(session[3]["prev_message_id"], assistant["message_id"]);
  // The tool result reached the model on the second call.
  ASSERT_EQ(model_->calls.size(), 2u);
  EXPECT_EQ(model_->calls[1].back(), (LlmMessage{LlmRole::Tool, "File written.", "c1"}));
}

// The call sits inside prose instead of the tool_calls list and must still be found and run. With
// a limit of 1, iteration 2 is announced and then stopped before the model is asked, hence step 6
// ahead of step 7 and a script of one reply.
TEST_F(AgentRuns, ToolCallFoundInTextAndIterationLimit) {
  Make({Reply(R"(Let me look. {"tool":"exec","args":{"cmd":"echo hi"}})")}, 1);
  AgentRunResult result = Run("go");
  EXPECT_EQ(result.content, "Max iterations reached.");
  EXPECT_EQ(StepsText(result.steps),
            "1 Understand start: Starting run for session `Chat 1`\n"
            "2 Understand iteration: Iteration 1 entered Understand\n"
            "3 Understand tool_call: Calling tool `exec` with args {\"cmd\":\"echo hi\"}\n"
            "4 Understand tool_result: Tool `exec` returned stdout: hi\n\nstderr: \nrc: 0\n"
            "5 Understand continue: Executed tool(s): exec. Advancing to Act\n"
            "6 Act iteration: Iteration 2 entered Act\n"
            "7 Act stop: Max iterations reached.\n");
  Value session = Session();
  EXPECT_EQ(session.back()["payload"],
            Value::parse(R"({"content":"Max iterations reached.","role":"assistant"})"));
}

// The limit is tested after the iteration step is recorded and before the model call: with 0 the
// list still holds "Iteration 1", then the stop. The empty call list shows that the empty script
// was not the reason for stopping.
TEST_F(AgentRuns, ZeroIterationsNeverCallsTheModel) {
  Make({}, 0);
  AgentRunResult result = Run("hi");
  EXPECT_EQ(result.content, "Max iterations reached.");
  EXPECT_EQ(StepsText(result.steps),
            "1 Understand start: Starting run for session `Chat 1`\n"
            "2 Understand iteration: Iteration 1 entered Understand\n"
            "3 Understand stop: Max iterations reached.\n");
  EXPECT_TRUE(model_->calls.empty());
}

// Three failures in a row end the run even though the limit is 5, so the bound on failures is
// separate from the one on iterations. The third failure still records its retry step, followed by
// the failed step. The content begins with "LLM error:" and the last kind is "failed";
// failed_task_reply takes either as a failed attempt.
TEST_F(AgentRuns, AModelThatAlwaysFails) {
  Make({Failure("down"), Failure("down"), Failure("still down")}, 5);
  AgentRunResult result = Run("hi");
  EXPECT_EQ(result.content, "LLM error: Provider error: still down");
  EXPECT_EQ(StepsText(result.steps),
            "1 Understand start: Starting run for session `Chat 1`\n"
            "2 Understand iteration: Iteration 1 entered Understand\n"
            "3 Understand retry: Retrying after error: Provider error: down\n"
            "4 Recover iteration: Iteration 2 entered Recover\n"
            "5 Recover retry: Retrying after error: Provider error: down\n"
            "6 Recover iteration: Iteration 3 entered Recover\n"
            "7 Recover retry: Retrying after error: Provider error: still down\n"
            "8 Recover failed: LLM error: Provider error: still down\n");
  Value session = Session();
  // system, user, two recovery notes, the closing reply.
  ASSERT_EQ(session.size(), 5u);
  EXPECT_EQ(session[2]["payload"]["content"], "Recovering from error: Provider error: down");
  EXPECT_EQ(session[4]["payload"]["content"], "LLM error: Provider error: still down");
}

// A reply of white space with no tool calls counts as an error and takes the recovery path; the
// blank text is not the result. The second reply then ends the run in iteration 2.
TEST_F(AgentRuns, BlankReplyIsRetried) {
  Make({Reply(" \n "), Reply("ok")});
  AgentRunResult result = Run("hi");
  EXPECT_EQ(result.content, "ok");
  EXPECT_EQ(StepsText(result.steps),
            "1 Understand start: Starting run for session `Chat 1`\n"
            "2 Understand iteration: Iteration 1 entered Understand\n"
            "3 Understand retry: Retrying after error: Model returned an empty response with no "
            "tool calls.\n"
            "4 Recover iteration: Iteration 2 entered Recover\n"
            "5 Finalize final: Agent produced a final response\n");
}

// The prompt is changed between two turns of one session. The first turn leaves three messages and
// the second adds a user message and a reply, giving 5.
TEST_F(AgentRuns, SecondTurnReusesTheStoredSystemMessage) {
  Make({Reply("one"), Reply("two")}, 5, "First prompt.");
  Run("first");
  Value first = Session();
  agent_->definition.system_prompt = "Changed prompt.";
  AgentRunResult second = Run("second");
  EXPECT_EQ(second.content, "two");
  Value session = Session();
  ASSERT_EQ(session.size(), 5u);
  EXPECT_EQ(session[0], first[0]);  // the system message is not rebuilt
  EXPECT_EQ(session[3]["payload"]["content"], "second");
  EXPECT_EQ(session[3]["prev_message_id"], first[2]["message_id"]);
  ASSERT_EQ(model_->calls[1].size(), 4u);
}

TEST_F(AgentRuns, PreparationFailureEndsTheRunWithOneStep) {
  Make({Reply("never")});
  // Valid JSON of the wrong shape: a session must be an array. The file is written after Make and
  // before the run that loads it.
  ASSERT_TRUE(CurrentEnv()->WriteFile(agent_->workspace.sessions_dir / "chat-1.json", "{}"));
  AgentRunResult result = Run("hi");
  const std::string error =
      "Session state error: Failed to parse session state: invalid type: map, expected a "
      "sequence at line 1 column 0";
  // The content has the bare error, while the step puts "Failed to initialize session: " before
  // it. The kind "error" alone marks this for failed_task_reply, as the content has neither of the
  // prefixes it looks for.
  EXPECT_EQ(result.content, error);
  EXPECT_EQ(StepsText(result.steps),
            "1 Understand error: Failed to initialize session: " + error + "\n");
  EXPECT_TRUE(model_->calls.empty());
}

// Every session whose file names fit is saved with its memory files, and
// the next turn sees it; past that the file names themselves do not fit.
TEST_F(AgentRuns, EverySessionWhoseFileNameFitsIsSavedWithItsMemories) {
  Make({Reply("one"), Reply("two"), Reply("one"), Reply("two"), Reply("one"), Reply("two"),
        Reply("one"), Reply("two")});
  const std::filesystem::path memory = agent_->workspace.agent_dir / "memory";
  auto exists = [](const std::filesystem::path& p) {
    std::error_code ec;  // a name too long is not there
    return std::filesystem::exists(p, ec);
  };
  // Linux file systems commonly limit a name to 255 bytes. ".json" adds 5, so 250 gives 255 and
  // fits; ".jsonl" adds 6, so 249 gives 255 and 250 gives 256, one too many.
  for (const size_t slug : {237u, 238u, 249u, 250u}) {
    SCOPED_TRACE(slug);
    const std::string id(slug, 'a');
    EXPECT_EQ(run_agent_block(*agent_, id, "my name is Kim", RunOptions{}, nullptr).content, "one");
    EXPECT_EQ(run_agent_block(*agent_, id, "again", RunOptions{}, nullptr).content, "two");
    // system, user, reply, user
    EXPECT_EQ(model_->calls.back().size(), 4u);
    EXPECT_TRUE(exists(agent_->workspace.sessions_dir / (id + ".json")));
    // At 250 the sliding window's own name, "{slug}.jsonl", does not fit,
    // and the memory manager stops at that first store's failure.
    EXPECT_EQ(exists(memory / "sliding_window" / (id + ".jsonl")), slug < 250);
    EXPECT_EQ(exists(memory / "summary" / (id + ".json")), slug < 250);
    EXPECT_EQ(exists(memory / "structured" / (id + ".json")), slug < 250);
  }
  // 251 plus 5 is 256, so even the session file's name is refused, at the check for an existing
  // session. The unchanged call count shows that the model was not asked.
  const size_t calls = model_->calls.size();
  EXPECT_EQ(run_agent_block(*agent_, std::string(251, 'a'), "hi", RunOptions{}, nullptr).content,
            "Session state error: Failed to check session state: File name too long (os error 36)");
  EXPECT_EQ(model_->calls.size(), calls);
}

// A session or memory file that cannot be written leaves the reply as it
// is, and says so in the log.
TEST_F(AgentRuns, AFailedSessionOrMemoryWriteIsLoggedAtWarn) {
  Make({Reply("one"), Reply("two")});
  const std::filesystem::path memory = agent_->workspace.agent_dir / "memory";
  struct Case {
    int replace;  // the whole-file write that fails: the sliding window's,
                  // the summary's, then the session's
    std::string message;
    std::filesystem::path file;
    std::string error;
  };
  // The first case fails the third write, the session's, after the two memory writes; the second
  // fails the very first, the sliding window's.
  const Case cases[] = {
      {3, "Failed to write session file", agent_->workspace.sessions_dir / "chat-1.json",
       "Failed to write session state: boom"},
      {1, "Failed to write memory file", memory / "sliding_window" / "chat-1.jsonl",
       "Failed to write sliding window memory: boom"},
  };
  const char* replies[] = {"one", "two"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.message);
    // A new environment for each case starts a new count, and it is installed after Make so that
    // writes made while building the agent do not shift the numbers.
    FaultInjectingEnv env(Env::Default());
    env.FailNth(FaultInjectingEnv::Op::kReplaceFile, c.replace, "boom");
    // Declared after env and so destroyed before it: the override ends while the object it points
    // to still exists.
    ScopedEnvForTesting use(&env);
    log::ScopedCapture capture;
    EXPECT_EQ(Run("hi").content, replies[i]);
    std::vector<log::Event> warnings;
    for (const log::Event& e : capture.sink().Events()) {
      if (e.message.starts_with("Failed")) warnings.push_back(e);
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log::Level::kWarn);
    EXPECT_EQ(warnings[0].message, c.message);
    ASSERT_EQ(warnings[0].fields.size(), 2u);
    EXPECT_EQ(warnings[0].fields[0].name, "file");
    EXPECT_EQ(warnings[0].fields[0].value, c.file.string());
    EXPECT_EQ(warnings[0].fields[1].name, "error");
    EXPECT_EQ(warnings[0].fields[1].value, c.error);
  }
}

TEST(SystemPrompt, TextForAFirstRun) {
  vesk::testing::TempDir home;
  auto agent = Agent::New(AgentDefinition{"Bob", "Be brief.", "m", 3}, home.path().string(),
                          std::make_unique<DefaultToolCaller>(), {},
                          std::make_unique<ScriptedModel>(std::deque<LlmResult>{}), nullptr);
  ASSERT_TRUE(agent);
  RunContext context = RunContext::New((*agent)->workspace, "s", std::string("/work/t"), {});
  const std::string agent_dir = (*agent)->workspace.agent_dir.string();
  const std::string expected =
      "You are Bob.\nBe brief. Use tools via JSON calls when needed.\n"
      "- Process each incoming user message as a loop:\n"
      "  1. Receive the message.\n"
      "  2. Interpret it.\n"
      "  3. Choose the next action.\n"
      "  4. Either reply immediately, call a tool, or ask a follow-up question.\n"
      "  5. If you call a tool, read the result and continue the loop.\n"
      "  6. Stop only when a final reply is ready.\n"
      "- One user message may require multiple internal iterations before the final answer.\n"
      "- If a tool is needed, prefer native tool calls. If native tool calling is unavailable, "
      "respond with ONLY {\"tool\": \"tool_name\", \"args\": {...}}.\n"
      "- When done, respond with plain text.\n"
      "Available tools: " + json::ToCompact(tool_definitions((*agent)->tools)) + "\n"
      "Agent workspace: " + agent_dir + "\n"
      "Current task workspace: /work/t\n"
      "- When using write_file or read_file, use simple relative paths (e.g. \"note.md\", "
      "\"output/data.csv\"). Paths are resolved relative to the current task workspace "
      "automatically. Do NOT construct full workspace paths manually.";
  EXPECT_EQ(build_system_prompt(**agent, context, ""), expected);
  // Memory text of white space alone adds nothing, not even the separating blank line.
  EXPECT_EQ(build_system_prompt(**agent, context, " \n"), expected);
  EXPECT_EQ(build_system_prompt(**agent, context, "## Memory Context\n- [recent] x"),
            expected + "\n\n## Memory Context\n- [recent] x");

  struct Case {
    std::string prompt;
    std::string head;   // what follows "You are Bob.\n" up to " Use tools"
    std::string rules;  // the first line of the rules
  };
  // A non-blank block replaces the default rules and is cut from the prompt, the text on both
  // sides being joined by a newline. A blank block is cut too, but the default rules stay. With
  // nothing outside the block the head is empty, so the line starts with " Use tools". Tags in the
  // wrong order form no block, and the prompt stays as written.
  const Case cases[] = {
      {"Intro.<vesk:agentic-loop>Custom rules</vesk:agentic-loop>Outro.", "Intro.\nOutro.",
       "Custom rules"},
      {"Intro.<vesk:agentic-loop> \n </vesk:agentic-loop>", "Intro.",
       "- Process each incoming user message as a loop:"},
      {"<vesk:agentic-loop>Only</vesk:agentic-loop>", "", "Only"},
      {"A</vesk:agentic-loop>B<vesk:agentic-loop>C", "A</vesk:agentic-loop>B<vesk:agentic-loop>C",
       "- Process each incoming user message as a loop:"},
  };
  for (const Case& c : cases) {
    (*agent)->definition.system_prompt = c.prompt;
    std::string text = build_system_prompt(**agent, context, "");
    std::string start = "You are Bob.\n" + c.head + " Use tools via JSON calls when needed.\n" + c.rules + "\n";
    EXPECT_EQ(text.substr(0, start.size()), start) << c.prompt;
  }
}

TEST(AgentConstruction, WithoutAModelProvider) {
  struct Case {
    std::string model;
    std::optional<std::string> env;
    std::string error;
  };
  // The first case shows the model quoted with its blanks. The other two have a blank model, so
  // the variable decides: when it is set the complaint is about the provider, and without it about
  // the missing model.
  const Case cases[] = {
      {"  gpt  ", std::nullopt,
       "No built-in LLM provider is available for model `  gpt  `. Supply a custom LlmProvider "
       "or enable the `universal-llm-provider` feature."},
      {" ", std::string(""),
       "No built-in LLM provider is available for model ``. Supply a custom LlmProvider or "
       "enable the `universal-llm-provider` feature."},
      {"", std::nullopt, "Missing model. Set AgentDefinition.model or VESK_MODEL."},
  };
  for (const Case& c : cases) {
    vesk::testing::TempDir home;
    if (c.env) {
      ::setenv("VESK_MODEL", c.env->c_str(), 1);
    } else {
      ::unsetenv("VESK_MODEL");
    }
    auto agent = Agent::New(AgentDefinition{"My Agent!!", "", c.model, 1}, home.path().string(),
                            std::make_unique<DefaultToolCaller>(), {}, nullptr, nullptr);
    ::unsetenv("VESK_MODEL");
    // The variable belongs to the whole process, so it is cleared above, before a failing ASSERT
    // can leave the test and pass it on to later ones.
    ASSERT_FALSE(agent);
    EXPECT_EQ(agent.error(), c.error);
    // The directories are made before the missing provider is reported, so they exist although
    // construction failed. "My Agent!!" becomes "my-agent" in the path.
    for (const char* dir : {"memory", "sessions", "tasks"}) {
      EXPECT_TRUE(std::filesystem::is_directory(home / ".brellowick/agents/my-agent" / dir));
    }
  }
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// What a host adapter throws when the host's handler reports a failure: it
// abandons the whole request.
struct HostFailure {};

// Asks for a file on the first call, throws on later ones while fail is set, and answers once it
// is cleared. The tool call comes first so that the session has been saved with a tool result
// before the throw.
class FailingHostModel : public LlmProvider {
 public:
  LlmResult complete_with_tools(const std::vector<LlmMessage>&,
                                const std::vector<LlmToolSpec>&) override {
    if (++calls == 1) {
      return LlmResponse{"", std::nullopt,
                         {R"({"id":"c","function":{"name":"read_file","arguments":{"path":"x"}}})"},
                         "m", std::nullopt};
    }
    if (fail) throw HostFailure{};
    return LlmResponse{"fine", std::nullopt, {}, "m", std::nullopt};
  }
  std::string name() const override { return "failing"; }
  int calls = 0;
  bool fail = true;
};

// HostFailure has to pass through the run uncaught; turning it into an "LLM error:" reply or a
// retry would fail the EXPECT_THROW.
TEST(AgentHostFailure, AbandonsTheRunAndLeavesWholeFiles) {
  vesk::testing::TempDir home;
  auto model = std::make_unique<FailingHostModel>();
  FailingHostModel* raw = model.get();
  auto agent = Agent::New(AgentDefinition{"Bob", "", "m", 5}, home.path().string(),
                          std::make_unique<DefaultToolCaller>(), {}, std::move(model), nullptr);
  ASSERT_TRUE(agent);
  EXPECT_THROW(run_agent_block(**agent, "s", "hi", RunOptions{}, nullptr), HostFailure);
  // The session file is as of the last save: whole, with the tool result.
  auto text = CurrentEnv()->ReadToString((*agent)->workspace.sessions_dir / "s.json");
  ASSERT_TRUE(text);
  json::Value session = json::Value::parse(*text);
  // System, user, the assistant's call and the tool result. The read of "x" found no file, which
  // the loop records as tool output and not as a run failure.
  ASSERT_EQ(session.size(), 4u);
  EXPECT_EQ(session[3]["payload"]["content"], "File not found.");
  // Nothing is left locked: the same agent runs again.
  raw->fail = false;
  // This is the model's third call, in the same session "s", so the run also has to load the file
  // the abandoned one left.
  EXPECT_EQ(run_agent_block(**agent, "s", "again", RunOptions{}, nullptr).content, "fine");
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// A store that remembers one fact and counts how often it was asked.
class OneFactMemory : public MemoryBackend {
 public:
  std::string_view name() const override { return "sliding_window"; }
  MemoryStatus record(std::string_view, std::string_view, std::string_view) override {
    ++records;
    return {};
  }
  MemoryEntries recall(std::string_view, std::string_view, uint64_t) override {
    ++recalls;
    return std::vector<MemoryEntry>{{"m1", "the user likes tea", MemoryKind::Preference, 1.0f, 5}};
  }
  MemoryStatus flush(std::string_view) override {
    ++flushes;
    return {};
  }
  int records = 0, recalls = 0, flushes = 0;
};

TEST(AgentMemory, RecallOpensOnlyANewSessionAndEveryTurnIsRecorded) {
  vesk::testing::TempDir home;
  auto store = std::make_shared<OneFactMemory>();
  auto manager = std::make_shared<MemoryManager>(
      std::make_shared<DefaultMemoryRouter>(std::vector<std::string>{"sliding_window"}),
      std::vector<std::shared_ptr<MemoryBackend>>{store});
  auto agent = Agent::New(
      AgentDefinition{"Bob", "Be brief.", "m", 3}, home.path().string(),
      std::make_unique<DefaultToolCaller>(), {},
      std::make_unique<ScriptedModel>(std::deque<LlmResult>{Reply("one"), Reply("two")}), manager);
  ASSERT_TRUE(agent);
  run_agent_block(**agent, "s", "hello there", RunOptions{}, nullptr);
  run_agent_block(**agent, "s", "and again", RunOptions{}, nullptr);
  // The first run opens the session and recalls; the second finds it on disk and does not ask
  // again. Recording and flushing happen once per run, hence 2 and 2.
  EXPECT_EQ(store->recalls, 1);
  EXPECT_EQ(store->records, 2);
  EXPECT_EQ(store->flushes, 2);

  json::Value session = json::Value::parse(
      *CurrentEnv()->ReadToString((*agent)->workspace.sessions_dir / "s.json"));
  const std::string system = session[0]["payload"]["content"];
  const std::string tail =
      "Do NOT construct full workspace paths manually.\n\n## Memory Context\n"
      "- [preference] the user likes tea";
  // Without this guard a shorter text would make the unsigned subtraction below wrap, and substr
  // would throw.
  ASSERT_GE(system.size(), tail.size());
  EXPECT_EQ(system.substr(system.size() - tail.size()), tail);
}

}  // namespace
}  // namespace vesk
