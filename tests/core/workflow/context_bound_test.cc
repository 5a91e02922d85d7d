// The bound on a run's context: a chain of identity transforms without an
// input key copies the whole context at every node, doubling it; the node
// that would take it past the bound fails through its policies instead.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/writer.h"
#include "core/workflow/node_step.h"
#include "core/workflow/runtime.h"
#include "runtime_test_support.h"
#include "support/identity_chain.h"

namespace vesk {
namespace {

using testing::IdentityChain;
using testing::ReadRaw;
using testing::RuntimeFixture;

constexpr size_t kLimit = 64 * 1024;

size_t ContextSize(const WorkflowRunState& state) {
  json::Value values = json::Value::object();
  for (const auto& [key, value] : state.context.values) values[key] = value;
  return json::ToCompact(values).size();
}

class ContextBound : public RuntimeFixture {};

TEST_F(ContextBound, IdentityChainFailsTheNodeThatWouldPassIt) {
  ScopedMaxRunContextBytesForTesting bound(kLimit);
  struct Case {
    std::string policies;
    WorkflowRunStatus status;
    int retries_per_node;  // node_retry_scheduled events of each failing node
    bool rest_run;         // the nodes after the first failure still run (and fail)
  };
  const std::vector<Case> cases = {
      {"", WorkflowRunStatus::CompletedWithFailures, 0, true},
      {R"(,"retry_policy":{"max_attempts":3},"failure_policy":"fail_workflow")",
       WorkflowRunStatus::Failed, 2, false},
  };
  for (const Case& c : cases) {
    WorkflowRuntime runtime = Build({IdentityChain(40, c.policies)});
    auto response = runtime.start_run(
        WorkflowRequest{"chain", json::Value{{"pad", std::string(1000, 'x')}}});
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, c.status);

    const WorkflowRunState state = LoadState(response->run_id);
    int first_failed = -1;
    for (int i = 0; i < 40; ++i) {
      const NodeRunState& node = state.node_states.at(fmt::format("n{}", i));
      if (first_failed < 0 && node.status == NodeRunStatus::Failed) first_failed = i;
      if (first_failed < 0) {
        EXPECT_EQ(node.status, NodeRunStatus::Completed) << i;
      } else if (i > first_failed) {
        EXPECT_EQ(node.status, c.rest_run ? NodeRunStatus::Failed : NodeRunStatus::Pending) << i;
      }
    }
    // About 1 KiB doubling per node reaches 64 KiB after six nodes.
    ASSERT_GT(first_failed, 3);
    ASSERT_LT(first_failed, 10);
    const std::string error = fmt::format(
        "Workflow context would exceed {} bytes at node 'n{}'.", kLimit, first_failed);
    EXPECT_EQ(state.node_states.at(fmt::format("n{}", first_failed)).last_error, error);

    int retries = 0;
    for (const WorkflowEvent& event : response->events) {
      if (const auto* retry = std::get_if<WorkflowEvent::NodeRetryScheduled>(&event.value)) {
        if (retry->node_id == fmt::format("n{}", first_failed)) {
          EXPECT_EQ(retry->error, error);
          ++retries;
        }
      }
    }
    EXPECT_EQ(retries, c.retries_per_node);

    // What was kept stays within the bound, and so does the state file.
    EXPECT_LE(ContextSize(state), kLimit);
    EXPECT_LT(ReadRaw(RunDir(response->run_id) / "state.json").size(), 4 * kLimit);
  }
}

// Identity transforms that all write the same output key wrap the previous
// output once more at every node: the context grows by a few bytes a node
// but one level deeper each time. The node that would store a value too deep
// for the state file to be read back fails instead, and the run stays
// readable.
TEST_F(ContextBound, NestingTooDeepForTheStateFileFailsTheNode) {
  constexpr int kNodes = 130;
  WorkflowRuntime runtime = Build({IdentityChain(kNodes, R"(,"failure_policy":"fail_workflow")",
                                                 R"(,"output_key":"acc")")});
  auto response = runtime.start_run(WorkflowRequest{"chain", json::Value::object()});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, WorkflowRunStatus::Failed);

  // Node i stores a value i + 2 levels deep; 124 is the most a state file
  // can hold, so n123 is the first that may not store its output.
  const WorkflowRunState state = LoadState(response->run_id);
  EXPECT_EQ(state.node_states.at("n122").status, NodeRunStatus::Completed);
  EXPECT_EQ(state.node_states.at("n123").status, NodeRunStatus::Failed);
  EXPECT_EQ(state.node_states.at("n123").last_error,
            "Workflow context would nest deeper than 124 levels at node 'n123'.");
  EXPECT_EQ(json::NestingDepth(state.context.values.at("acc")), 124u);
  EXPECT_FALSE(StoredState(response->run_id).empty());
}

TEST_F(ContextBound, InputTooDeepForTheStateFileIsRefusedBeforeAnyFile) {
  WorkflowRuntime runtime = Build({IdentityChain(1)});
  auto nested = [](int depth) {
    json::Value value = json::Value::object();
    for (int i = 1; i < depth; ++i) value = json::Value::array({std::move(value)});
    return value;
  };
  auto refused = runtime.start_run(WorkflowRequest{"chain", nested(125)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Workflow input would nest deeper than 124 levels.");
  EXPECT_FALSE(std::filesystem::exists(home_ / ".brellowick/workflows/runs") &&
               !std::filesystem::is_empty(home_ / ".brellowick/workflows/runs"));

  auto started = runtime.start_run(WorkflowRequest{"chain", nested(124)});
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(StoredState(started->run_id).empty());
}

// A task's rendered prompt counts against the same bound: a prompt that
// repeats the run input's blob past it fails the attempt before the runner
// is called, and the node's policies settle the failure; a prompt of exactly
// the bound reaches the runner.
TEST_F(ContextBound, PromptPastTheBoundFailsTheAttemptBeforeTheRunner) {
  ScopedMaxRunContextBytesForTesting bound(kLimit);
  constexpr size_t kBlob = 2048;  // kLimit is 32 copies
  auto workflow = [](int copies, const std::string& policies) {
    std::string prompt;
    for (int i = 0; i < copies; ++i) prompt += "{{input.blob}}";
    return R"({"id":"w","name":"W","nodes":[{"id":"n","kind":"task","task":{"id":"t",)"
           R"("target":{"type":"agent_id","value":"x"},"prompt":")" +
           prompt + R"("}}])" + policies + "}";
  };
  struct Case {
    int copies;
    std::string policies;
    WorkflowRunStatus status;
    int retries;  // node_retry_scheduled events
  };
  const std::vector<Case> cases = {
      {64, "", WorkflowRunStatus::CompletedWithFailures, 0},
      {33, R"(,"retry_policy":{"max_attempts":3},"failure_policy":"fail_workflow")",
       WorkflowRunStatus::Failed, 2},
      {32, "", WorkflowRunStatus::Completed, 0},
  };
  const std::string error =
      fmt::format("Workflow prompt would exceed {} bytes at node 'n'.", kLimit);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copies);
    const size_t calls_before = runner_->calls().size();
    WorkflowRuntime runtime = Build({workflow(c.copies, c.policies)});
    auto response = runtime.start_run(
        WorkflowRequest{"w", json::Value{{"blob", std::string(kBlob, 'x')}}});
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, c.status);
    const NodeRunState node = LoadState(response->run_id).node_states.at("n");
    int retries = 0;
    for (const WorkflowEvent& event : response->events) {
      if (const auto* retry = std::get_if<WorkflowEvent::NodeRetryScheduled>(&event.value)) {
        EXPECT_EQ(retry->error, error);
        ++retries;
      }
    }
    EXPECT_EQ(retries, c.retries);
    if (c.status == WorkflowRunStatus::Completed) {
      ASSERT_EQ(runner_->calls().size(), calls_before + 1);
      EXPECT_EQ(runner_->calls().back().prompt, std::string(kLimit, 'x'));
      continue;
    }
    EXPECT_EQ(node.status, NodeRunStatus::Failed);
    EXPECT_EQ(node.last_error, error);
    EXPECT_EQ(runner_->calls().size(), calls_before);
    EXPECT_FALSE(std::filesystem::exists(RunDir(response->run_id) / "tasks" / "n"));
  }
}

TEST(ContextBoundSetting, ParsesDecimalBytes) {
  struct Case {
    std::string text;
    std::optional<size_t> bytes;
  };
  const std::vector<Case> cases = {
      {"1024", 1024},  {"+1024", 1024},     {"67108864", 67108864}, {"0", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"-5", std::nullopt},  {" 5", std::nullopt},
      {"5 ", std::nullopt}, {"1k", std::nullopt}, {"99999999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_max_run_context_bytes(c.text), c.bytes) << c.text;
  {
    ScopedMaxRunContextBytesForTesting bound(100);
    EXPECT_EQ(max_run_context_bytes(), 100u);
  }
  EXPECT_NE(max_run_context_bytes(), 100u);
}

}  // namespace
}  // namespace vesk
