// The workflow task runner over real agents with fake model handlers:
// routing, what the agent is sent, the judging of its reply, and workers
// that cannot answer.
#include "host/task_runner.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/json/writer.h"
#include "host/fake_handlers.h"
#include "support/temp_dir.h"

namespace vesk::host {
namespace {

using testing::Eventually;
using testing::FakeLlm;
using testing::Record;

// Only the kind varies between the steps, as the judging cases differ in nothing else about them.
ExecutionStep Step(std::string kind) { return ExecutionStep{1, "act", std::move(kind), "d"}; }

TEST(FailedTaskReply, JudgesTheLastStepAndTheContentsPrefix) {
  struct Case {
    const char* name;
    AgentRunResult reply;
    // nullopt means the reply counts as a success. An empty text is still a failure, as for a last
    // step of kind `error` with blank content.
    std::optional<std::string> failure;
  };
  // Two rules are covered. A last step of kind `failed` or `error` fails the task whatever the
  // content says; otherwise the content fails it when, after leading blanks, it starts with one of
  // the two prefixes, matched exactly and with the colon. The failure text is the content trimmed
  // at both ends, so " fine " becomes "fine".
  const Case cases[] = {
      {"final reply", {"all good", {Step("start"), Step("final")}}, std::nullopt},
      {"last step failed, normal content", {" fine ", {Step("start"), Step("failed")}}, "fine"},
      {"last step error, blank content", {" \n ", {Step("error")}}, ""},
      {"an error step that is not the last", {"ok", {Step("error"), Step("final")}}, std::nullopt},
      {"LLM error after blanks", {"  LLM error: quota\n", {}}, "LLM error: quota"},
      {"initialisation error after Unicode blanks", {"\u00a0\u3000Initialization error: x", {}},
       "Initialization error: x"},
      {"prefix later in the text", {"Note: LLM error: none", {Step("final")}}, std::nullopt},
      {"prefix in another case", {"llm error: x", {}}, std::nullopt},
      {"prefix without its colon", {"LLM error", {}}, std::nullopt},
      {"a worker's words as a reply", {"Worker error: agent worker has stopped", {}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(failed_task_reply(c.reply), c.failure) << c.name;
}

class TaskRunner : public ::testing::Test {
 protected:
  // An agent named `name` whose model answers with `replies` in turn.
  std::shared_ptr<VeskAgent> Agent(const std::string& name, std::vector<std::string> replies,
                                   std::shared_ptr<Record> record = nullptr) {
    AgentStartup startup;
    startup.definition = AgentDefinition{name, "Be brief.", "m", 4};
    startup.workspace_home = home_.path().string();
    // A test that wants to look at the model's calls passes its own record; the others get one
    // that is not read.
    startup.llm_handler = std::make_unique<FakeLlm>(record ? record : std::make_shared<Record>(),
                                                    std::move(replies));
    auto agent = VeskAgent::Spawn(std::move(startup));
    EXPECT_TRUE(agent) << agent.error();
    return *agent;
  }

  // A runner over (registration, agent) pairs in order.
  static AgentTaskRunner Runner(
      const std::vector<std::pair<AgentRegistration, std::shared_ptr<VeskAgent>>>& agents) {
    // The registrations stay a list beside the map because their order shows in the error that
    // names several matches. The map only leads from the chosen id to the agent object.
    std::vector<AgentRegistration> entries;
    AgentTaskRunner::AgentMap map;
    for (const auto& [registration, agent] : agents) {
      entries.push_back(registration);
      map.emplace(registration.agent_id, agent);
    }
    return AgentTaskRunner(std::move(entries), std::move(map));
  }

  std::expected<WorkflowTaskOutput, std::string> RunTask(AgentTaskRunner& runner,
                                                         const TaskTarget& target) {
    // These values decide the session name that the output test expects: run `wf-17`, node
    // `review`, attempt 2.
    return runner.run_task(target, WorkflowTaskContext{"w", "wf-17", "review", 2}, home_ / "task",
                           "the prompt");
  }

  static TaskTarget ById(std::string id) { return TaskTarget{TaskTarget::AgentId{std::move(id)}}; }
  static TaskTarget ByCapabilities(std::vector<std::string> required) {
    return TaskTarget{TaskTarget::Capabilities{std::move(required)}};
  }

  vesk::testing::TempDir home_;
};

TEST_F(TaskRunner, RoutesByIdOrByTheOneAgentHoldingEveryCapability) {
  auto agent_a = Agent("A", {"from a"});
  auto agent_b = Agent("B", {"from b"});
  auto agent_c = Agent("C", {"from c"});
  // The registered ids differ from the agents' own names A, B and C, so a match can only come from
  // the registration. Two ids differ only in case and one starts with a blank, to show that ids
  // are compared exactly.
  AgentTaskRunner three = Runner({{{"writer", {"b", "c", "a"}}, agent_a},
                                  {{"Writer", {"a"}}, agent_b},
                                  {{" editor", {}}, agent_c}});
  // The same agent under another id: the output must report the id of the runner that was asked,
  // here `solo`.
  AgentTaskRunner one = Runner({{{"solo", {"x"}}, agent_a}});
  AgentTaskRunner none = Runner({});
  struct Case {
    const char* name;
    AgentTaskRunner* runner;
    TaskTarget target;
    std::expected<std::string, std::string> outcome;  // the agent id, or the error
  };
  // Requiring a, b and a again picks `writer`, as order and repeats do not matter and `Writer`
  // holds only a. An empty requirement is met by each registration, even the one without
  // capabilities. The double blank before `editor` in that error is the separator followed by the
  // id's own blank.
  const Case cases[] = {
      {"exact id", &three, ById("Writer"), "Writer"},
      {"id with its blank", &three, ById(" editor"), " editor"},
      {"id in another case", &three, ById("WRITER"),
       std::unexpected("Workflow target agent 'WRITER' not found.")},
      {"id without its blank", &three, ById("editor"),
       std::unexpected("Workflow target agent 'editor' not found.")},
      {"capabilities held in another order", &three, ByCapabilities({"a", "b", "a"}), "writer"},
      {"capability in another case", &three, ByCapabilities({"A"}),
       std::unexpected("No agent matched workflow capabilities: A")},
      {"several agents hold them", &three, ByCapabilities({"a"}),
       std::unexpected("Multiple agents matched workflow capabilities a: writer, Writer")},
      {"nothing required, three agents", &three, ByCapabilities({}),
       std::unexpected("Multiple agents matched workflow capabilities : writer, Writer,  editor")},
      {"nothing required, one agent", &one, ByCapabilities({}), "solo"},
      {"nothing required, no agent", &none, ByCapabilities({}),
       std::unexpected("No agent matched workflow capabilities: ")},
      {"two missing capabilities", &none, ByCapabilities({"p", "q"}),
       std::unexpected("No agent matched workflow capabilities: p, q")},
  };
  for (const Case& c : cases) {
    auto output = RunTask(*c.runner, c.target);
    if (c.outcome) {
      ASSERT_TRUE(output) << c.name << ": " << output.error();
      EXPECT_EQ(output->agent_id, *c.outcome) << c.name;
    } else {
      // Comparing with an unexpected value is also false when the task succeeded, so a wrongly
      // matched agent fails here too.
      EXPECT_EQ(output, std::unexpected(c.outcome.error())) << c.name;
    }
  }

  // A registration without its agent in the map is not found either.
  AgentTaskRunner unmapped({{"ghost", {}}}, {});
  EXPECT_EQ(RunTask(unmapped, ByCapabilities({})),
            std::unexpected(std::string("Workflow target agent 'ghost' not found.")));
}

TEST_F(TaskRunner, SendsTheAttemptsSessionPromptAndWorkspaceAndBuildsTheOutput) {
  auto model = std::make_shared<Record>();
  // The arguments are a string that holds JSON, not a nested object.
  json::Value call = {{"id", "call-1"},
                      {"function",
                       {{"name", "write_file"},
                        {"arguments", R"({"path":"note.txt","content":"written"})"}}}};
  // The first reply asks for the tool, and each entry of `tool_calls` is itself compact JSON text.
  // The second reply, plain "Done.", ends the run, so the model is asked twice.
  json::Value asks_for_write = {
      {"content", ""}, {"tool_calls", json::Value::array({json::ToCompact(call)})}, {"model", "m"}};
  auto agent = Agent("Task Agent", {json::ToCompact(asks_for_write), "Done."}, model);
  // The registered id `worker` appears in the output, while the session directory checked at the
  // end, `task-agent`, follows the agent's name.
  AgentTaskRunner runner = Runner({{{"worker", {}}, agent}});
  std::filesystem::create_directories(home_ / "task");

  auto output = RunTask(runner, ById("worker"));
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->content, "Done.");
  EXPECT_EQ(output->agent_id, "worker");
  ASSERT_FALSE(output->steps.empty());
  EXPECT_EQ(output->steps.back().kind, "final");
  // The session id is `wf-`, the run id, the node and the attempt joined by dashes. As the run id
  // is itself `wf-17`, the prefix appears twice.
  EXPECT_EQ(json::ToCompact(output->output),
            R"({"agent_id":"worker","attempt":2,"content":"Done.","session_id":"wf-wf-17-review-attempt-2"})");
  // The prompt was the user message, the task workspace the run's directory,
  // and the session took its name from run, node and attempt.
  EXPECT_NE(model->Calls().at(0).find(R"({"role":"User","content":"the prompt")"), std::string::npos);
  // The tool was given the relative path `note.txt`, so finding the file here shows which
  // directory it was resolved against.
  EXPECT_TRUE(std::filesystem::exists(home_ / "task" / "note.txt"));
  EXPECT_TRUE(std::filesystem::exists(home_ / ".brellowick/agents/task-agent/sessions/wf-wf-17-review-attempt-2.json"));
}

TEST_F(TaskRunner, AStoppedOrUnreachableWorkerFailsTheAttemptWithItsText) {
  auto record = std::make_shared<Record>();
  auto agent = Agent("Failing", {"THROW"}, record);
  AgentTaskRunner runner = Runner({{{"f", {}}, agent}});
  ::testing::internal::CaptureStderr();  // the ended worker's message
  // The order of these two calls matters. The first reaches a live worker, which ends on the
  // exception and drops the reply; the second finds no worker to take the request and gets the
  // other text.
  EXPECT_EQ(RunTask(runner, ById("f")), std::unexpected(std::string(kReplyDropped)));
  EXPECT_EQ(RunTask(runner, ById("f")), std::unexpected(std::string(kWorkerStopped)));
  // Polled instead of compared at once, so the check does not depend on how far the worker has got
  // when the replies come back.
  EXPECT_TRUE(Eventually([&] { return record->released == 1; }));
  ::testing::internal::GetCapturedStderr();

  // An agent that could not start fails the attempt through its reply.
  auto unstarted = VeskAgent::New(AgentDefinition{"Plain", "p", "m", 2}, home_.path().string());
  ASSERT_TRUE(unstarted);
  AgentTaskRunner plain = Runner({{{"p", {}}, *unstarted}});
  auto failed = RunTask(plain, ById("p"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Initialization error: No built-in LLM provider")) << failed.error();
}

}  // namespace
}  // namespace vesk::host
