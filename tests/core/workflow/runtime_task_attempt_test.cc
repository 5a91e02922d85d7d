// One task attempt: its input, transforms, prompt, workspace and output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/workflow/runtime.h"
#include "recording_transform.h"
#include "runtime_test_support.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::RecordingTransform;
using testing::RuntimeFixture;


// Checks a single task attempt by running small one-task workflows through a real runtime whose
// agent calls go to the fixture's scripted runner. OneTask writes the definition, BuildWith turns
// it into a runtime, and RunOnce starts a run and hands back the node's stored state. The tests
// compare that state with what the runner or a recording transform was given. The runtimes of one
// test share the runner, so its list of calls keeps growing; tests look at the last call or at the
// difference in count.
class WorkflowTaskAttempt : public RuntimeFixture {
 protected:
  // One task node "n" running `task` (the members after id and target).
  std::string OneTask(const std::string& task_members, const std::string& node_id = "n") {
    // The members are pasted in as raw JSON text, so they must be non-empty and carry no leading
    // comma. The node id is pasted unescaped too; an id with special characters has to be set on
    // the parsed definition instead.
    return R"({"id":"w","name":"W","nodes":[{"id":")" + node_id +
           R"(","kind":"task","task":{"id":"t","target":{"type":"agent_id","value":"x"},)" +
           task_members + "}}]}";
  }

  // Runs workflow "w" once with `input`; returns n's stored state.
  NodeRunState RunOnce(WorkflowRuntime& runtime, json::Value input, const std::string& node = "n") {
    // start_run returns after the run loop has stopped, so the state can be loaded straight away.
    // A failed node still gives a value here. A refused start yields an empty state and leaves
    // last_run_ as it was.
    auto started = runtime.start_run(WorkflowRequest{"w", std::move(input)});
    if (!started) {
      ADD_FAILURE() << started.error();
      return {};
    }
    last_run_ = started->run_id;
    return LoadState(last_run_).node_states.at(node);
  }

  WorkflowRuntime BuildWith(const std::string& definition,
                            std::shared_ptr<WorkflowTransform> probe = nullptr) {
    WorkflowRuntimeBuilder builder = Builder();
    builder.with_workflow(testing::Definition(definition));
    if (probe) builder.with_transform("probe", probe);
    auto runtime = builder.build();
    if (!runtime) ADD_FAILURE() << runtime.error();
    return std::move(*runtime);
  }

  std::string last_run_;
};

TEST_F(WorkflowTaskAttempt, InputFromBindingsOrRunInputAndThePrompt) {
  const json::Value input = {{"topic", "tides"}, {"depth", 2}};
  {
    WorkflowRuntime runtime = BuildWith(OneTask(R"("prompt":"Write about {{input.topic}}.")"));
    RunOnce(runtime, input);
    EXPECT_EQ(runner_->calls().back().prompt, "Write about tides.");
  }
  {
    // Without placeholders the input is shown after the prompt.
    WorkflowRuntime runtime = BuildWith(OneTask(R"("prompt":"Go")"));
    RunOnce(runtime, input);
    // The input is appended as indented JSON with its keys sorted, so depth comes before topic
    // although the input lists topic first.
    EXPECT_EQ(runner_->calls().back().prompt,
              "Go\n\nWorkflow input:\n{\n  \"depth\": 2,\n  \"topic\": \"tides\"\n}");
  }
  {
    // Bindings replace the run input; a path that finds nothing gives null,
    // and a placeholder falls back to the context when the bound object
    // lacks the member.
    auto probe = std::make_shared<RecordingTransform>(json::Value());
    WorkflowRuntime runtime = BuildWith(
        OneTask(R"("prompt":"{{input.subject}}|{{input.missing}}|{{input.depth}}",)"
                R"("input_bindings":{"subject":"input.topic","missing":"nowhere"},)"
                R"("input_transform":"identity","output_transform":"probe")"),
        probe);
    RunOnce(runtime, input);
    // Traced: subject is bound to input.topic and gives tides; missing is bound to null and gives
    // empty text; depth is not in the bound object, so the run input's 2 is used.
    EXPECT_EQ(runner_->calls().back().prompt, "tides||2");
    // The output transform saw the runner's null output and the context.
    ASSERT_EQ(probe->inputs.size(), 1u);
    EXPECT_TRUE(probe->inputs[0].is_null());
    // The context keeps the run input under "input"; the bindings change what the task sees, not
    // what the context holds.
    EXPECT_EQ(probe->contexts[0].at("input"), input);
  }
}

TEST_F(WorkflowTaskAttempt, RunInputReplacedOrMissing) {
  // A node whose output key is "input" replaces the run input for the tasks
  // after it.
  WorkflowRuntime runtime = BuildWith(R"({"id":"w","name":"W","nodes":[
      {"id":"d","kind":"decision","condition":"input.go","output_key":"input"},
      {"id":"n","kind":"task","task":{"id":"t","target":{"type":"agent_id","value":"x"},"prompt":"Go"}}],
    "edges":[{"from":"d","to":"n","transition":{"type":"always"}}]})");
  // The condition finds "yes" and matches, so the decision's output {"matched": true} lands in the
  // context under "input" and the task is shown that instead of the go member.
  RunOnce(runtime, json::Value{{"go", "yes"}});
  EXPECT_EQ(runner_->calls().back().prompt,
            "Go\n\nWorkflow input:\n{\n  \"matched\": true\n}");

  // A context without "input" gives the task an empty object.
  WorkflowRunState state;
  state.workflow_id = "w";
  state.run_id = "wf-manual";
  state.status = WorkflowRunStatus::Running;
  for (const char* id : {"d", "n"}) {
    state.node_states[id].node_id = id;
    state.node_states[id].output_key = "out";
  }
  // With d already completed the loop goes on to n, and d does not get to write an output into the
  // context, whose values are left empty here.
  state.node_states["d"].status = NodeRunStatus::Completed;
  auto response = runtime.run_workflow(state, runtime.list_workflows().at("w"));
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(runner_->calls().back().prompt, "Go");
  EXPECT_EQ(runner_->calls().back().workspace, runtime.runs_dir() / "wf-manual" / "tasks" / "n");
}

TEST_F(WorkflowTaskAttempt, InputTransformFeedsThePrompt) {
  auto probe = std::make_shared<RecordingTransform>(json::Value{{"topic", "changed"}});
  WorkflowRuntime runtime =
      BuildWith(OneTask(R"("prompt":"{{input.topic}}","input_transform":"probe")"), probe);
  RunOnce(runtime, json::Value{{"topic", "tides"}});
  ASSERT_EQ(probe->inputs.size(), 1u);
  EXPECT_EQ(probe->inputs[0], (json::Value{{"topic", "tides"}}));
  EXPECT_EQ(runner_->calls().back().prompt, "changed");
}

TEST_F(WorkflowTaskAttempt, OutputFromTheRunnerAndTheOutputTransform) {
  struct Case {
    std::string transform;  // output_transform member, or ""
    json::Value runner_output;
    json::Value expected;  // with $SESSION standing for the session id
  };
  // The output an attempt builds for itself when it is left with null. The session id contains the
  // run id, which is not known until the run has started, hence the marker.
  const json::Value four = {{"agent_id", "a1"}, {"attempt", 1}, {"content", "Done"},
                            {"session_id", "$SESSION"}};
  // Null counts as no output, an empty array does not: the array is kept as it is, while a null
  // from the runner or from extract_content leads to the built object.
  const std::vector<Case> cases = {
      {"", json::Value(), four},
      {"", json::Value("ok"), json::Value("ok")},
      {"", json::Value::array(), json::Value::array()},
      {R"(,"output_transform":"extract_content")", json::Value{{"content", "done"}, {"x", 1}},
       json::Value("done")},
      // A transform that yields null makes the attempt build its own output.
      {R"(,"output_transform":"extract_content")", json::Value{{"content", nullptr}}, four},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transform + " " + c.runner_output.dump());
    WorkflowRuntime runtime = BuildWith(OneTask(R"("prompt":"p")" + c.transform));
    runner_->Script("n", WorkflowTaskOutput{"Done", "a1", {}, c.runner_output});
    const NodeRunState node = RunOnce(runtime, json::Value::object());
    json::Value expected = c.expected;
    if (expected.is_object() && expected.contains("session_id")) {
      // The run id itself starts with wf-, so run wf-5 gives session wf-wf-5-n-attempt-1.
      expected["session_id"] = "wf-" + last_run_ + "-n-attempt-1";
    }
    EXPECT_EQ(node.output.value_or(json::Value()), expected);
    EXPECT_EQ(LoadState(last_run_).context.values.at("n"), expected);
  }
}

TEST_F(WorkflowTaskAttempt, FailuresOfTheAttemptAreNodeFailures) {
  struct Case {
    std::string members;
    std::string error;
    bool runner_called;
    bool workspace_made;
  };
  // The flags follow the order of an attempt: input transform, workspace, runner, output
  // transform. An unknown or failing input transform stops it before the directory exists; an
  // unknown output transform is noticed after the runner was called. Names are case-sensitive, so
  // Identity does not find identity.
  const std::vector<Case> cases = {
      {R"("prompt":"p","input_transform":"nope")", "Unknown transform 'nope'.", false, false},
      {R"("prompt":"p","input_transform":"probe")", "probe failed", false, false},
      {R"("prompt":"p","output_transform":"Identity")", "Unknown transform 'Identity'.", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    auto probe = std::make_shared<RecordingTransform>(std::unexpected(std::string("probe failed")));
    WorkflowRuntime runtime = BuildWith(OneTask(c.members), probe);
    const std::size_t calls = runner_->calls().size();
    const NodeRunState node = RunOnce(runtime, json::Value::object());
    EXPECT_EQ(node.status, NodeRunStatus::Failed);
    EXPECT_EQ(node.last_error, c.error);
    EXPECT_EQ(runner_->calls().size() - calls, c.runner_called ? 1u : 0u);
    EXPECT_EQ(fs::exists(RunDir(last_run_) / "tasks" / "n"), c.workspace_made);
  }

  // The runner's own error passes through unchanged.
  WorkflowRuntime runtime = BuildWith(OneTask(R"("prompt":"p")"));
  runner_->Fail("n", "Workflow target agent 'x' not found.");
  EXPECT_EQ(RunOnce(runtime, json::Value::object()).last_error,
            "Workflow target agent 'x' not found.");
}

TEST_F(WorkflowTaskAttempt, WorkspaceIsKeptAcrossAttemptsAndBlockedByAFile) {
  WorkflowRuntime runtime = BuildWith(
      R"({"id":"w","name":"W","retry_policy":{"max_attempts":2},"nodes":[
          {"id":"n","kind":"task","task":{"id":"t","target":{"type":"agent_id","value":"x"},"prompt":"p"}}]})");
  // The first attempt leaves a file and fails; the second finds it.
  bool found_on_retry = false;
  runner_->on_call = [&](const testing::ScriptedRunner::Call& call) {
    // The hook also runs for the attempt that Fail makes fail, which lets attempt 1 leave a file.
    // The stream is a temporary, so the file is closed when the statement ends.
    if (call.context.attempt == 1) std::ofstream(call.workspace / "notes.txt") << "kept";
    if (call.context.attempt == 2) found_on_retry = fs::exists(call.workspace / "notes.txt");
  };
  // Fail applies to one call: attempt 1 fails with it, and attempt 2 succeeds within the
  // max_attempts of 2, so the node completes.
  runner_->Fail("n", "first");
  EXPECT_EQ(RunOnce(runtime, json::Value::object()).status, NodeRunStatus::Completed);
  EXPECT_TRUE(found_on_retry);
  // The hook refers to a local variable of this test and the runner outlives it, so it is taken
  // off once done.
  runner_->on_call = nullptr;

  // A regular file where the workspace belongs: the runner is not called.
  WorkflowRuntime gated = BuildWith(R"({"id":"w","name":"W","nodes":[
      {"id":"g","kind":"human_gate","prompt":"go?"},
      {"id":"n","kind":"task","task":{"id":"t","target":{"type":"agent_id","value":"x"},"prompt":"p"}}],
    "edges":[{"from":"g","to":"n","transition":{"type":"always"}}]})");
  // The gate pauses the run before n is reached. At that moment the tasks directory exists but n's
  // workspace does not, so the test can put a file in its place.
  auto started = gated.start_run(WorkflowRequest{"w", json::Value::object()});
  ASSERT_TRUE(started.has_value());
  const std::string run = started->run_id;
  std::ofstream(RunDir(run) / "tasks" / "n") << "file";
  auto submitted =
      gated.submit_intervention(run, LoadState(run).pending_interventions.at(0).id, "ok");
  ASSERT_TRUE(submitted.has_value());
  const std::size_t calls = runner_->calls().size();
  ASSERT_TRUE(gated.resume_run(run).has_value());
  const NodeRunState node = LoadState(run).node_states.at("n");
  EXPECT_EQ(node.status, NodeRunStatus::Failed);
  EXPECT_EQ(node.last_error, "Failed to create workflow task workspace: File exists (os error 17)");
  EXPECT_EQ(runner_->calls().size(), calls);
}

// A node id is one directory name below the run's "tasks"; anything else
// fails the attempt before a directory is made or the runner is called.
TEST_F(WorkflowTaskAttempt, NodeIdsThatAreNoPlainNameNeverLeaveTheTasksDirectory) {
  // The last id is given its length because a plain literal would end at the NUL and become nul,
  // an ordinary name.
  for (const std::string& id :
       {std::string(""), std::string("."), std::string(".."), std::string("../../../escape"),
        std::string("/tmp/escape"), std::string("a/b"), std::string("nul\0x", 5)}) {
    SCOPED_TRACE(id);
    json::Value definition = json::Value::parse(OneTask(R"("prompt":"p")"));
    // Set on the parsed JSON so that dump writes the NUL escaped; OneTask would paste it raw into
    // the text.
    definition["nodes"][0]["id"] = id;
    WorkflowRuntime runtime = BuildWith(definition.dump());
    const std::size_t calls = runner_->calls().size();
    const NodeRunState node = RunOnce(runtime, json::Value::object(), id);
    EXPECT_EQ(node.status, NodeRunStatus::Failed);
    ASSERT_TRUE(node.last_error.has_value());
    EXPECT_EQ(node.last_error->rfind("Failed to create workflow task workspace: invalid node id ", 0),
              0u)
        << *node.last_error;
    EXPECT_EQ(runner_->calls().size(), calls);
    EXPECT_TRUE(fs::is_empty(RunDir(last_run_) / "tasks"));
    // From a run's tasks directory, the first step up in ../../../escape is the run, the second
    // runs, the third the parent of runs; an unchecked join would put escape there.
    EXPECT_FALSE(fs::exists(runtime.runs_dir().parent_path() / "escape"));
    EXPECT_FALSE(fs::exists(home_ / "escape"));
  }
}

}  // namespace
}  // namespace vesk
