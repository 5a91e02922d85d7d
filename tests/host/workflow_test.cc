// The workflow runtime object and its worker, driven in-process: start-up
// and its failures, the replies of the six requests, the run id rule, and
// the transport texts.
#include "host/workflow.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/json/reader.h"
#include "host/fake_handlers.h"
#include "support/temp_dir.h"

namespace vesk::host {
namespace {

using testing::FakeLlm;
using testing::Record;

// With kWorkflow this is the smallest set that runs: node `a` uses task `t`, which goes to the
// agent `writer`. Tests get their failures by leaving one part out or replacing it.
constexpr const char* kTask =
    R"({"id":"t","target":{"type":"agent_id","value":"writer"},"prompt":"Write {{input.topic}}"})";
constexpr const char* kWorkflow =
    R"({"id":"w","name":"W","nodes":[{"id":"a","kind":"task","task_id":"t"}],"edges":[]})";

class HostWorkflow : public ::testing::Test {
 protected:
  std::shared_ptr<VeskAgent> Agent(const std::string& name, std::vector<std::string> replies = {"done"}) {
    AgentStartup startup;
    startup.definition = AgentDefinition{name, "Be brief.", "m", 4};
    startup.workspace_home = home_.path().string();
    startup.llm_handler = std::make_unique<FakeLlm>(std::make_shared<Record>(), std::move(replies));
    auto agent = VeskAgent::Spawn(std::move(startup));
    EXPECT_TRUE(agent) << agent.error();
    // Returns once the worker has built the agent and its workspace, so no
    // worker is still creating directories when a case clears the home.
    (*agent)->clear_agent_loop_handler();
    return *agent;
  }

  // Spawn is expected to succeed even for texts that do not parse. Errors in agents, tasks or
  // workflows come back as the reply to each request, which is why the failure table can use this
  // helper too.
  std::shared_ptr<VeskWorkflowRuntime> Runtime(std::vector<std::shared_ptr<VeskAgent>> agents,
                                               std::vector<std::string> tasks,
                                               std::vector<std::string> workflows) {
    auto runtime = VeskWorkflowRuntime::Spawn(
        WorkflowStartup{std::move(agents), std::move(tasks), std::move(workflows), home_.path().string()});
    EXPECT_TRUE(runtime) << runtime.error();
    return *runtime;
  }

  static std::string Call(const std::shared_ptr<VeskWorkflowRuntime>& runtime, WorkflowRequestKind request) {
    return WorkflowCall(runtime, std::move(request)).Wait();
  }

  static std::string Error(std::string_view message) { return workflow_error_json(message); }

  std::filesystem::path RunsDir() const { return home_ / ".brellowick/workflows/runs"; }

  vesk::testing::TempDir home_;
};

TEST(WorkflowErrorJson, IsOneCompactMemberWithTheWritersEscapes) {
  EXPECT_EQ(workflow_error_json("Worker error: workflow worker has stopped"),
            R"({"error":"Worker error: workflow worker has stopped"})");
  EXPECT_EQ(workflow_error_json("a \"q\" \\ \n\x01 é"), "{\"error\":\"a \\\"q\\\" \\\\ \\n\\u0001 é\"}");
}

TEST_F(HostWorkflow, StartFailuresAnswerEveryRequestWithTheSameErrorAndTouchNoFile) {
  // The reason is taken from the parser itself, so the test checks that it is passed on and does
  // not fix its wording.
  const std::string bad_task_text = "Initialization error: Invalid workflow task JSON: " +
                                    json::ParseDocument("").error().ToString();
  struct Case {
    const char* name;
    // A function and not a finished list, because agents create their workspaces in the home
    // directory, which is cleared at the start of each case. Agents built with the table would
    // lose theirs.
    std::function<std::vector<std::shared_ptr<VeskAgent>>()> agents;
    std::vector<std::string> tasks;
    std::vector<std::string> workflows;
    std::string error;
    // Whether the runs directory exists after the failed start. It tells errors found before the
    // store is created from those found after it.
    bool store_created;
  };
  auto named = [&](std::vector<std::string> names) {
    // The names are captured by copy because the returned function outlives this call's parameter.
    return [this, names] {
      std::vector<std::shared_ptr<VeskAgent>> agents;
      for (const std::string& name : names) agents.push_back(Agent(name));
      return agents;
    };
  };
  // Column numbers count from 1: after a task text of n characters the blank is column n+1 and the
  // extra brace n+2, hence size() + 2. In "nope" the `n` can only begin null, so the error is at
  // the `o` in column 2. The unknown task is the one failure that needs tasks and workflows to be
  // parsed first, and the one that leaves a store behind.
  const Case cases[] = {
      {"agent id of blanks", named({"ok", " \u3000\t"}), {}, {},
       "Initialization error: workflow agent_id cannot be empty.", false},
      {"two agents of one name", named({"same", "other", "same"}), {}, {},
       "Initialization error: duplicate workflow agent_id 'same'.", false},
      {"one agent twice",
       [this] {
         auto agent = Agent("twice");
         return std::vector<std::shared_ptr<VeskAgent>>{agent, agent};
       },
       {}, {}, "Initialization error: duplicate workflow agent_id 'twice'.", false},
      {"empty task text", named({"writer"}), {kTask, ""}, {}, bad_task_text, false},
      {"task followed by more", named({"writer"}), {std::string(kTask) + " {}"}, {},
       "Initialization error: Invalid workflow task JSON: trailing characters at line 1 column " +
           std::to_string(std::string(kTask).size() + 2),
       false},
      {"workflow text not JSON", named({"writer"}), {kTask}, {"nope"},
       "Initialization error: Invalid workflow definition JSON: expected ident at line 1 column 2", false},
      {"unknown task", named({"writer"}), {},
       {R"({"id":"w","name":"W","nodes":[{"id":"a","kind":"task","task_id":"missing"}],"edges":[]})"},
       "Initialization error: Workflow 'w' references unknown task 'missing'.", true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(home_ / ".brellowick");
    auto runtime = Runtime(c.agents(), c.tasks, c.workflows);
    const std::vector<WorkflowRequestKind> requests = {
        ListWorkflowsRequest{}, ListRunsRequest{}, InspectRequest{"wf-1"},
        StartRequest{R"({"workflow_id":"w"})"}, ResumeRequest{"wf-1"},
        SubmitInterventionRequest{"wf-1", "int-1", "yes"}};
    for (const WorkflowRequestKind& request : requests) {
      // Even the start request, valid in itself, gets the start-up error. The index in the message
      // tells which kind of request differed.
      EXPECT_EQ(Call(runtime, request), Error(c.error)) << c.name << " #" << request.index();
    }
    EXPECT_EQ(std::filesystem::exists(RunsDir()), c.store_created) << c.name;
    if (c.store_created) {
      EXPECT_TRUE(std::filesystem::is_empty(RunsDir())) << c.name;
    }
  }
}

TEST_F(HostWorkflow, IdsThatDifferByABlankAreTwoAgentsAndLaterTextsWin) {
  auto spaced = Agent(" a");
  auto plain = Agent("a");
  // Same id as kTask but aimed at the agent with the leading blank. The agent id in the reply
  // therefore shows two things at once: the later text won, and the blank was not trimmed.
  const std::string later_task =
      R"({"id":"t","target":{"type":"agent_id","value":" a"},"prompt":"Later"})";
  auto runtime = Runtime({spaced, plain}, {kTask, later_task},
                         {kWorkflow, R"({"id":"w","name":"Second","nodes":[{"id":"b","kind":"task","task_id":"t"}],"edges":[]})"});
  const std::string listed = Call(runtime, ListWorkflowsRequest{});
  // The backslashes belong to the reply: the list carries each definition as JSON text inside a
  // string, so its quotes are escaped. The reply to a start, searched below, has plain quotes.
  EXPECT_EQ(listed.find("\\\"name\\\":\\\"W\\\""), std::string::npos) << listed;
  EXPECT_NE(listed.find("\\\"name\\\":\\\"Second\\\""), std::string::npos) << listed;
  const std::string started = Call(runtime, StartRequest{R"({"workflow_id":"w"})"});
  EXPECT_NE(started.find(R"("agent_id":" a")"), std::string::npos) << started;
  EXPECT_NE(started.find(R"("status":"completed")"), std::string::npos) << started;
}

TEST_F(HostWorkflow, RegistrationsAreReadOnceAtStart) {
  auto agent = Agent("first-name");
  auto runtime = Runtime({agent}, {R"({"id":"t","target":{"type":"capabilities","value":["x"]},"prompt":"p"})"},
                         {kWorkflow});
  // Waiting for this answer fixes the order. Without it the new registration could be set before
  // the worker reads the old one, and the task would then find its capability.
  EXPECT_EQ(Call(runtime, ListRunsRequest{}), "[]");  // the worker has started
  agent->configure_workflow({"renamed", {"x"}});
  const std::string started = Call(runtime, StartRequest{R"({"workflow_id":"w"})"});
  // The task failed: the agent had no capability "x" when the runtime read it.
  EXPECT_NE(started.find("No agent matched workflow capabilities: x"), std::string::npos) << started;
}

TEST_F(HostWorkflow, RequestsAreRefusedOrAnsweredWithoutTouchingFilesTheyMayNotTouch) {
  auto runtime = Runtime({Agent("writer")}, {kTask}, {kWorkflow});
  EXPECT_EQ(Call(runtime, ListWorkflowsRequest{}).front(), '[');
  EXPECT_EQ(Call(runtime, ListRunsRequest{}), "[]");

  // Run ids that are not one plain directory name: refused before any file
  // access, for each request that takes one.
  std::filesystem::create_directories(home_ / ".brellowick/workflows/escaped");
  // The explicit length keeps the zero byte in the last id; built from a plain C string it would
  // end at "wf" and be an ordinary name.
  for (const std::string& id : {std::string(""), std::string("."), std::string(".."), std::string("../escaped"),
                                std::string("a/b"), std::string("wf\0x", 4)}) {
    for (WorkflowRequestKind request : std::vector<WorkflowRequestKind>{
             InspectRequest{id}, ResumeRequest{id}, SubmitInterventionRequest{id, "int-1", std::nullopt}}) {
      const std::string reply = Call(runtime, std::move(request));
      EXPECT_TRUE(reply.starts_with(R"({"error":"Workflow run not found: invalid run id )")) << reply;
    }
  }
  // is_empty throws for a missing path, so this also shows that the runtime had created the runs
  // directory.
  EXPECT_TRUE(std::filesystem::is_empty(RunsDir()));
  EXPECT_TRUE(std::filesystem::is_empty(home_ / ".brellowick/workflows/escaped"));

  // A start that is not JSON, or names no workflow, creates nothing.
  EXPECT_EQ(Call(runtime, StartRequest{"{"}),
            Error("Invalid workflow request JSON: EOF while parsing an object at line 1 column 1"));
  EXPECT_EQ(Call(runtime, StartRequest{R"({"workflow_id":"nope"})"}), Error("Workflow 'nope' not found."));
  EXPECT_TRUE(std::filesystem::is_empty(RunsDir()));

  // A run directory without a state file is left out of the list, and
  // inspecting it gives the read failure.
  std::filesystem::create_directories(RunsDir() / "wf-5");
  EXPECT_EQ(Call(runtime, ListRunsRequest{}), "[]");
  EXPECT_TRUE(Call(runtime, InspectRequest{"wf-5"}).starts_with(R"({"error":"Failed to read workflow file: )"));
  // The two replies are compared with each other because the reason for the read failure comes
  // from the system. A submission reads the state before anything else can answer it, so it fails
  // as an inspection does.
  EXPECT_EQ(Call(runtime, SubmitInterventionRequest{"wf-5", "int-1", std::nullopt}),
            Call(runtime, InspectRequest{"wf-5"}));
}

TEST_F(HostWorkflow, TransportFailuresBecomeErrorObjects) {
  {  // The worker is gone before the send.
    // The test keeps the receiving end and plays the worker, which lets it choose the exact moment
    // at which the worker goes away.
    auto [sender, receiver] = MakeChannel<WorkflowWorkerRequest>();
    auto runtime = std::make_shared<VeskWorkflowRuntime>(std::move(sender));
    receiver.Close();
    EXPECT_EQ(Call(runtime, ListRunsRequest{}), Error("Worker error: workflow worker has stopped"));
  }
  {  // The worker takes the request and drops it unanswered.
    auto [sender, receiver] = MakeChannel<WorkflowWorkerRequest>();
    auto runtime = std::make_shared<VeskWorkflowRuntime>(std::move(sender));
    WorkflowCall call(runtime, InspectRequest{"wf-1"});
    int woken = 0;
    // The first poll is what sends the request, and it leaves the waker behind for the answer.
    EXPECT_FALSE(call.Poll([&] { ++woken; }));
    std::optional<WorkflowWorkerRequest> taken = receiver.Receive();
    ASSERT_TRUE(taken);
    EXPECT_EQ(std::get<InspectRequest>(taken->kind).run_id, "wf-1");
    // Destroying the request drops its reply sender. That wakes the caller once, and the next poll
    // finds the error ready, so it can pass an empty waker.
    taken.reset();
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(call.Poll({}), Error("Worker error: workflow worker dropped reply channel"));
  }
  {  // A call made but never polled sends nothing.
    auto [sender, receiver] = MakeChannel<WorkflowWorkerRequest>();
    auto runtime = std::make_shared<VeskWorkflowRuntime>(std::move(sender));
    { WorkflowCall unpolled(runtime, ListWorkflowsRequest{}); }
    // Releases the last sender, so Receive returns at once instead of blocking. A request sent by
    // the unpolled call would still be in the queue and come out first.
    runtime.reset();
    EXPECT_FALSE(receiver.Receive());
  }
}

}  // namespace
}  // namespace vesk::host
