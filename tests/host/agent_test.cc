// The agent object and its worker, driven in-process with fake handlers.
#include "host/agent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "host/adapters.h"
#include "host/fake_handlers.h"
#include "support/temp_dir.h"

namespace vesk::host {
namespace {

using testing::Eventually;
using testing::FakeLlm;
using testing::FakeLoop;
using testing::FakeMemory;
using testing::FakeSteps;
using testing::FakeTool;
using testing::Gate;
using testing::Record;

constexpr std::string_view kNoProvider =
    "No built-in LLM provider is available for model `{}`. Supply a custom LlmProvider or enable "
    "the `universal-llm-provider` feature.";

// Fills the one "{}" of the template. The template must keep that marker: without it find gives
// npos, and replace throws std::out_of_range.
std::string NoProvider(std::string_view model) {
  std::string text(kNoProvider);
  return text.replace(text.find("{}"), 2, model);
}

// A model reply asking for one tool call.
std::string CallReply(const std::string& tool, const std::string& arguments) {
  // The arguments are JSON text inside a string, and the whole call is then written as text again,
  // because a reply lists its tool calls as strings.
  json::Value call = {{"id", "call-1"}, {"function", {{"name", tool}, {"arguments", arguments}}}};
  json::Value reply = {{"content", ""}, {"tool_calls", json::Value::array({json::ToCompact(call)})}, {"model", "m"}};
  return json::ToCompact(reply);
}

// Every test gets a new fixture, so its home directory and model log start empty. The usual path
// is Startup, then Spawn, then Run; tests that need to hold or drop a run use AgentRunCall
// directly.
class HostAgent : public ::testing::Test {
 protected:
  // With no replies the model handler stays unset, so a test can put in its own or start an agent
  // without a model. FakeLlm needs at least one reply, since it repeats the last.
  AgentStartup Startup(std::vector<std::string> replies, std::shared_ptr<Gate> gate = nullptr) {
    AgentStartup startup;
    startup.definition = AgentDefinition{"Host Agent", "Be brief.", "m", 4};
    startup.workspace_home = home_.path().string();
    if (!replies.empty()) startup.llm_handler = std::make_unique<FakeLlm>(llm_, std::move(replies), gate);
    return startup;
  }

  static std::shared_ptr<VeskAgent> Spawn(AgentStartup startup) {
    auto agent = VeskAgent::Spawn(std::move(startup));
    EXPECT_TRUE(agent) << agent.error();
    return *agent;
  }

  // Sends one message and returns its result, always in the session "session-1". Without `on_step`
  // the run has no step handler.
  static AgentRunResult Run(const std::shared_ptr<VeskAgent>& agent, std::string message = "hello",
                            StepCallback on_step = nullptr) {
    return send_agent_run(agent, "session-1", std::move(message), std::nullopt, std::nullopt,
                          std::move(on_step));
  }

  // Makes a new handler at each call; what it saw and its release are counted in `record`.
  static StepCallback Sink(const std::shared_ptr<Record>& record, bool fail = false) {
    return StepHandlerSink::Make(std::make_shared<FakeSteps>(record, fail));
  }

  vesk::testing::TempDir home_;
  // Shared with the FakeLlm that Startup hands to the agent, so calls and releases can still be
  // read after the agent and its handler are gone.
  std::shared_ptr<Record> llm_ = std::make_shared<Record>();
};

// Creation succeeds without a model, and the failure only shows as the content of a run. The
// registration keeps the name with its blanks and capitals, while the directory is called
// "mixed-name".
TEST_F(HostAgent, NewAgentAnswersEverythingWithItsInitialisationError) {
  auto agent = VeskAgent::New(AgentDefinition{" Mixed  Name ", "p", "gpt-x", 3}, home_.path().string());
  ASSERT_TRUE(agent);
  EXPECT_EQ((*agent)->registration(), (AgentRegistration{" Mixed  Name ", {}}));

  auto steps = std::make_shared<Record>();
  AgentRunResult result = Run(*agent, "hello", Sink(steps));
  EXPECT_EQ(result.content, "Initialization error: " + NoProvider("gpt-x"));
  EXPECT_TRUE(result.steps.empty());
  EXPECT_TRUE(steps->Calls().empty());
  // Read without waiting: a run that never starts must still have given its step handler back when
  // the result arrives.
  EXPECT_EQ(steps->released, 1);

  auto loop = std::make_shared<Record>();
  (*agent)->set_agent_loop_handler(std::make_shared<FakeLoop>(loop, "unused"));
  EXPECT_EQ(loop->released, 1);  // released unused before the call returned
  (*agent)->clear_agent_loop_handler();
  // The directories are made before the missing model is noticed.
  EXPECT_TRUE(std::filesystem::is_directory(home_ / ".brellowick/agents/mixed-name/sessions"));
}

// The tools' schemas are checked first, then the directories are made, then the model is looked
// for. Only the first failure is reported.
TEST_F(HostAgent, HandlerConstructorsThatCannotStartAnswerWithTheirFirstFailure) {
  // The reason is taken from the parser itself, so the test does not depend on its wording.
  const std::string bad_schema = "Invalid parameters_json for tool 'bad': " +
                                 json::ParseDocument("").error().ToString();
  struct Case {
    const char* name;
    std::vector<VeskTool> tools;
    bool with_model;
    std::string error;
    bool directories_made;
  };
  // In the first row "[]" passes, so the error must name the second tool. The second row has two
  // faults and reports the schema. Only the third gets past the schemas, so only there do the
  // directories exist.
  const Case cases[] = {
      {"empty schema", {{"ok", "", "[]"}, {"bad", "", ""}}, true, bad_schema, false},
      {"empty schema and no model", {{"bad", "", ""}}, false, bad_schema, false},
      {"no model", {{"ok", "", "{}"}}, false, NoProvider("m"), true},
  };
  for (const Case& c : cases) {
    // A home for each case, or directories made by one would be found by the next.
    vesk::testing::TempDir home;
    auto handlers = std::make_shared<Record>();
    AgentStartup startup = Startup({});
    startup.workspace_home = home.path().string();
    startup.tools = c.tools;
    startup.tool_handler = std::make_unique<FakeTool>(handlers);
    startup.memory_names = {"notes"};
    startup.memory_handler = std::make_unique<FakeMemory>(handlers);
    if (c.with_model) startup.llm_handler = std::make_unique<FakeLlm>(handlers, std::vector<std::string>{"x"});
    auto agent = Spawn(std::move(startup));
    AgentRunResult result = Run(agent);
    EXPECT_EQ(result.content, "Initialization error: " + c.error) << c.name;
    EXPECT_TRUE(result.steps.empty()) << c.name;
    EXPECT_EQ(std::filesystem::exists(home / ".brellowick"), c.directories_made) << c.name;
    EXPECT_TRUE(handlers->Calls().empty()) << c.name;
    agent.reset();
    // The tool and memory handlers are always given, the model handler only in some cases. All
    // must come back although none was ever called.
    const int handler_count = c.with_model ? 3 : 2;
    EXPECT_TRUE(Eventually([&] { return handlers->released == handler_count; })) << c.name;
  }
}

// The handler must see the same steps, in the same order, as the result lists.
TEST_F(HostAgent, StepHandlerSeesTheRunsStepsInOrderAndIsReleasedWithTheRun) {
  auto agent = Spawn(Startup({"Hello."}));
  auto steps = std::make_shared<Record>();
  AgentRunResult result = Run(agent, "hello", Sink(steps));
  EXPECT_EQ(result.content, "Hello.");
  ASSERT_EQ(result.steps.size(), 3u);
  std::vector<std::string> expected;
  for (const ExecutionStep& s : result.steps) {
    expected.push_back(std::to_string(s.index) + " " + s.phase + " " + s.kind + " " + s.detail);
  }
  EXPECT_EQ(steps->Calls(), expected);
  // Checked without waiting: the step handler belongs to this one run and is back by the time the
  // result is. The next run goes without one.
  EXPECT_EQ(steps->released, 1);
  EXPECT_EQ(Run(agent).content, "Hello.");
}

TEST_F(HostAgent, HostToolsJoinTheBuiltinsByNameAndReplaceExec) {
  auto tool = std::make_shared<Record>();
  // The first reply asks for exec, the second ends the run.
  AgentStartup startup = Startup({CallReply("exec", R"({"cmd":"echo hi"})"), "done"});
  // A schema may be any JSON value, even "7". The second "dup" replaces the first, and the empty
  // name is accepted.
  startup.tools = {{"dup", "first", "{}"}, {"dup", "second", "[]"}, {"", "nameless", "7"},
                   {"exec", "host exec", R"({"type":"object"})"}};
  startup.tool_handler = std::make_unique<FakeTool>(tool);
  auto agent = Spawn(std::move(startup));
  EXPECT_EQ(Run(agent).content, "done");
  // The call reached the host's exec with its arguments unchanged, so the built-in of that name
  // did not take it.
  EXPECT_EQ(tool->Calls(), (std::vector<std::string>{R"(execute:exec:{"cmd":"echo hi"})"}));
  const std::string first_call = llm_->Calls().at(0);
  // The tools follow the last "|" of the recorded call, so no tool text here may contain that
  // character. The list is sorted by name, which puts the empty name first.
  EXPECT_EQ(first_call.substr(first_call.rfind('|') + 1),
            R"([{"name":"","description":"nameless"},{"name":"dup","description":"second"},)"
            R"({"name":"exec","description":"host exec"},)"
            R"({"name":"read_file","description":"Read file content."},)"
            R"({"name":"write_file","description":"Write content to file."}])");
  agent.reset();
  EXPECT_TRUE(Eventually([&] { return tool->released == 1; }));
}

TEST_F(HostAgent, MemoryCallsFollowTheNamesInOrder) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> calls;
  };
  // The limit of 6 is shared out: 6 / 1 = 6 for one name, 6 / 2 = 3 for each of two. Each stage
  // goes through all names before the next begins, and a repeated name is served twice. With no
  // names the handler is never called, though it was given.
  const Case cases[] = {
      {{"a"}, {"recall:a:6", "record:a", "consolidate:a", "flush:a"}},
      {{"a", "b"},
       {"recall:a:3", "recall:b:3", "record:a", "record:b", "consolidate:a", "consolidate:b", "flush:a",
        "flush:b"}},
      {{"a", "a"},
       {"recall:a:3", "recall:a:3", "record:a", "record:a", "consolidate:a", "consolidate:a", "flush:a",
        "flush:a"}},
      {{}, {}},
  };
  // Every recall returns this same entry, so with two names it arrives twice.
  const std::vector<VeskMemoryEntry> remembered = {
      {"k", "remembered fact", VeskMemoryKind::kEntity, 1.0f, 5}};
  for (const Case& c : cases) {
    vesk::testing::TempDir home;
    auto memory = std::make_shared<Record>();
    // A log for each case, so that at(0) below is this case's own prompt.
    auto llm = std::make_shared<Record>();
    AgentStartup startup = Startup({});
    startup.workspace_home = home.path().string();
    startup.llm_handler = std::make_unique<FakeLlm>(llm, std::vector<std::string>{"done"});
    startup.memory_names = c.names;
    startup.memory_handler = std::make_unique<FakeMemory>(memory, remembered);
    auto agent = Spawn(std::move(startup));
    EXPECT_EQ(Run(agent).content, "done");
    EXPECT_EQ(memory->Calls(), c.calls) << c.names.size();
    // Entries with the same key and content count once; the default stores
    // are never used beside the host's.
    const std::string prompt = llm->Calls().at(0);
    // The log holds the messages as JSON, so the line break is searched for as a backslash and an
    // n.
    const size_t line = prompt.find("## Memory Context\\n- [entity] remembered fact");
    // The heading and the entry must be there exactly when names were given.
    ASSERT_EQ(line != std::string::npos, !c.names.empty());
    // The entry's text starts 30 characters into the match, so a search from 40 skips it and finds
    // only a second copy. Without names the search starts at 0 and must find none.
    EXPECT_EQ(prompt.find("remembered fact", c.names.empty() ? 0 : line + 40), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(home / ".brellowick/agents/host-agent/memory/sliding_window"));
  }
}

// An installed loop answers instead of the model. The release counts are read right after each
// call, so the old handler must be back before a replacement or a clearing returns.
TEST_F(HostAgent, LoopHandlerIsInstalledReplacedAndClearedBetweenRuns) {
  auto agent = Spawn(Startup({"from the model"}));
  auto first = std::make_shared<Record>();
  auto second = std::make_shared<Record>();
  agent->set_agent_loop_handler(std::make_shared<FakeLoop>(first, "from loop one"));
  EXPECT_EQ(Run(agent).content, "from loop one");
  agent->set_agent_loop_handler(std::make_shared<FakeLoop>(second, "from loop two"));
  EXPECT_EQ(first->released, 1);
  EXPECT_EQ(Run(agent).content, "from loop two");
  agent->clear_agent_loop_handler();
  EXPECT_EQ(second->released, 1);
  EXPECT_EQ(Run(agent).content, "from the model");
  agent->clear_agent_loop_handler();  // nothing installed: stays on the built-in loop
  EXPECT_EQ(Run(agent).content, "from the model");
}

TEST_F(HostAgent, LoopHandlerChangeWaitsForTheRunInProgress) {
  auto gate = std::make_shared<Gate>();
  auto agent = Spawn(Startup({"from the model"}, gate));
  AgentRunCall running(agent, "s", "m", std::nullopt, std::nullopt, nullptr);
  EXPECT_FALSE(running.Poll({}));
  // From here the worker sits inside the model call, so the setter's request is bound to meet a
  // run in progress.
  gate->AwaitEntered();
  std::atomic<bool> installed{false};
  std::thread setter([&] {
    agent->set_agent_loop_handler(std::make_shared<FakeLoop>(std::make_shared<Record>(), "from the loop"));
    installed = true;
  });
  // The sleep only makes the next check stricter: if the setter is slow, `installed` is false
  // anyway.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the setter queue its request
  EXPECT_FALSE(installed);
  // Must come before the join: the setter waits for the worker, and the worker waits at the gate.
  gate->Open();
  // The run in progress ends on the loop it began with; only the next one uses the new handler.
  EXPECT_EQ(running.Wait().content, "from the model");
  setter.join();
  EXPECT_EQ(Run(agent).content, "from the loop");
}

TEST_F(HostAgent, FailingHandlerEndsTheWorkerAndEveryHandlerIsGivenBackOnce) {
  enum class Failing { kModel, kTool, kMemory, kStep, kLoop };
  for (Failing failing : {Failing::kModel, Failing::kTool, Failing::kMemory, Failing::kStep, Failing::kLoop}) {
    vesk::testing::TempDir home;
    // The model, tool and memory handlers share this record, hence the count of 3 below. Step and
    // loop handlers are counted apart.
    auto handlers = std::make_shared<Record>();
    auto steps = std::make_shared<Record>();
    AgentStartup startup = Startup({});
    startup.workspace_home = home.path().string();
    // Unless the model itself is to fail, it first asks for the tool "t", so that the run gets as
    // far as the tool handler.
    startup.llm_handler = std::make_unique<FakeLlm>(
        handlers, failing == Failing::kModel ? std::vector<std::string>{"THROW"}
                                             : std::vector<std::string>{CallReply("t", "{}"), "done"});
    startup.tools = {{"t", "", "{}"}};
    startup.tool_handler = std::make_unique<FakeTool>(handlers, failing == Failing::kTool);
    startup.memory_names = {"notes"};
    startup.memory_handler = std::make_unique<FakeMemory>(handlers, std::vector<VeskMemoryEntry>{},
                                                          failing == Failing::kMemory);
    auto agent = Spawn(std::move(startup));
    auto loop = std::make_shared<Record>();
    // Installed only for its own case, because a loop handler would answer in place of the model
    // and the other failures would not be reached.
    if (failing == Failing::kLoop) agent->set_agent_loop_handler(std::make_shared<FakeLoop>(loop, "", true));

    ::testing::internal::CaptureStderr();
    AgentRunResult result = Run(agent, "hello", Sink(steps, failing == Failing::kStep));
    // The run that meets the failure loses its reply; a run sent afterwards is told that the
    // worker has stopped.
    EXPECT_EQ(result.content, kReplyDropped);
    EXPECT_TRUE(result.steps.empty());
    EXPECT_EQ(Run(agent).content, kWorkerStopped);
    agent->clear_agent_loop_handler();  // returns although nobody serves it
    auto late = std::make_shared<Record>();
    agent->set_agent_loop_handler(std::make_shared<FakeLoop>(late, ""));
    // With no worker left to take it, the new handler must be released before the call returns.
    EXPECT_EQ(late->released, 1);
    EXPECT_TRUE(Eventually([&] { return handlers->released == 3 && steps->released == 1; }));
    EXPECT_EQ(loop->released, failing == Failing::kLoop ? 1 : 0);
    agent.reset();
    // Leaves time for a second release to show, now that the agent object is gone too.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(handlers->released, 3);  // never twice
    ::testing::internal::GetCapturedStderr();
  }
}

TEST_F(HostAgent, RunsQueuedBehindAFailingRunLoseTheirReply) {
  auto gate = std::make_shared<Gate>();
  auto agent = Spawn(Startup({"THROW"}, gate));
  auto steps = std::make_shared<Record>();
  AgentRunCall failing(agent, "s", "first", std::nullopt, std::nullopt, nullptr);
  EXPECT_FALSE(failing.Poll({}));
  // The worker is now held in the first run, so the second is sure to be still waiting when the
  // failure comes.
  gate->AwaitEntered();
  AgentRunCall queued(agent, "s", "second", std::nullopt, std::nullopt, Sink(steps));
  // Atomic because the callback may run on the worker's thread while the test reads the count.
  std::atomic<int> woken{0};
  EXPECT_FALSE(queued.Poll([&] { ++woken; }));
  gate->Open();
  EXPECT_EQ(failing.Wait().content, kReplyDropped);
  EXPECT_EQ(queued.Wait().content, kReplyDropped);
  // A dropped reply wakes its poller once the ending worker gets to it, not
  // from the destructor that dropped it.
  EXPECT_TRUE(Eventually([&] { return woken == 1; }));
  // The queued run never began, so its handler saw no step, yet it is still given back once.
  EXPECT_TRUE(steps->Calls().empty());
  EXPECT_EQ(steps->released, 1);
  EXPECT_EQ(Run(agent).content, kWorkerStopped);
  EXPECT_TRUE(Eventually([&] { return llm_->released == 1; }));
}

// Neither losing its caller nor losing the agent cancels a run that was already sent.
TEST_F(HostAgent, RunsStillQueuedWhenTheAgentGoesAreServedBeforeTheWorkerEnds) {
  auto gate = std::make_shared<Gate>();
  auto agent = Spawn(Startup({"reply"}, gate));
  {
    AgentRunCall first(agent, "s", "first", std::nullopt, std::nullopt, nullptr);
    AgentRunCall second(agent, "s", "second", std::nullopt, std::nullopt, nullptr);
    EXPECT_FALSE(first.Poll({}));
    gate->AwaitEntered();
    EXPECT_FALSE(second.Poll({}));
  }  // both callers gone
  // The agent goes while the first run is held at the gate and the second is queued, so both still
  // have to be finished without it.
  agent.reset();
  gate->Open();
  // The release of the model handler shows that the worker is done with it, so the number of calls
  // can no longer change. Each run makes one call, as "reply" asks for no tool.
  EXPECT_TRUE(Eventually([&] { return llm_->released == 1; }));
  EXPECT_EQ(llm_->Calls().size(), 2u);
}

}  // namespace
}  // namespace vesk::host
