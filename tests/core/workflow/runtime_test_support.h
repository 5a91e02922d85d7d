// Shared pieces of the workflow runtime tests: a scripted task runner, a
// recording event sink, a fixture with a temporary home and a manual clock,
// and helpers to read a run's files.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/util/clock.h"
#include "core/workflow/reading.h"
#include "core/workflow/runtime.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vesk::testing {

// Every occurrence of `from` in `text` replaced by `to`.
inline std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

inline WorkflowDefinition Definition(const std::string& text) {
  auto definition = read_workflow_definition(text);
  EXPECT_TRUE(definition.has_value()) << definition.error() << "\n" << text;
  return definition.value_or(WorkflowDefinition{});
}

inline TaskDefinition Task(const std::string& text) {
  auto task = read_workflow_task(text);
  EXPECT_TRUE(task.has_value()) << task.error() << "\n" << text;
  return task.value_or(TaskDefinition{});
}

// A task runner that plays back scripted results per node id and records
// every call. A node without a script left succeeds with content
// "done {node}", agent "agent-1" and a null output. Each call moves the
// installed ManualClock (if any) forward by `tick` so that a node's start
// and end times differ.
class ScriptedRunner : public WorkflowTaskRunner {
 public:
  struct Call {
    TaskTarget target;
    WorkflowTaskContext context;
    std::filesystem::path workspace;
    std::string prompt;
  };

  explicit ScriptedRunner(ManualClock* clock = nullptr, u128 tick = 100)
      : clock_(clock), tick_(tick) {}

  void Script(const std::string& node_id, std::expected<WorkflowTaskOutput, std::string> result) {
    scripts_[node_id].push_back(std::move(result));
  }
  void Fail(const std::string& node_id, const std::string& error, int times = 1) {
    for (int i = 0; i < times; ++i) Script(node_id, std::unexpected(error));
  }

  const std::vector<Call>& calls() const { return calls_; }
  // Called with each call before its result is chosen.
  std::function<void(const Call&)> on_call;

  std::expected<WorkflowTaskOutput, std::string> run_task(
      const TaskTarget& target, const WorkflowTaskContext& context,
      const std::filesystem::path& workspace, std::string_view prompt) override {
    calls_.push_back(Call{target, context, workspace, std::string(prompt)});
    if (on_call) on_call(calls_.back());
    if (clock_ != nullptr) clock_->Advance(tick_);
    auto& script = scripts_[context.node_id];
    if (script.empty()) {
      return WorkflowTaskOutput{"done " + context.node_id, "agent-1", {}, json::Value()};
    }
    auto result = std::move(script.front());
    script.pop_front();
    return result;
  }

 private:
  ManualClock* clock_;
  u128 tick_;
  std::map<std::string, std::deque<std::expected<WorkflowTaskOutput, std::string>>> scripts_;
  std::vector<Call> calls_;
};

// Keeps every event it is handed; fails the nth emit (1-based) when told.
class RecordingSink : public WorkflowEventSink {
 public:
  std::expected<void, std::string> emit(const WorkflowEvent& event) override {
    events.push_back(event);
    if (static_cast<int>(events.size()) == fail_at) return std::unexpected(std::string("sink down"));
    return {};
  }
  std::vector<WorkflowEvent> events;
  int fail_at = 0;
};

// A temporary home, a manual clock standing at 1000 and a scripted runner.
class RuntimeFixture : public ::testing::Test {
 protected:
  RuntimeFixture() : clock_(1000), runner_(std::make_shared<ScriptedRunner>(&clock_)) {
    SetClockForTesting(&clock_);
  }
  ~RuntimeFixture() override { SetClockForTesting(nullptr); }

  // A builder on the temporary home with the built-ins and the runner.
  WorkflowRuntimeBuilder Builder() {
    WorkflowRuntimeBuilder builder;
    builder.with_home(home_.path()).with_task_runner(runner_);
    for (auto& [name, transform] : builtin_transforms()) builder.with_transform(name, transform);
    return builder;
  }

  WorkflowRuntime Build(const std::vector<std::string>& definitions,
                        const std::vector<std::string>& tasks = {}) {
    WorkflowRuntimeBuilder builder = Builder();
    for (const std::string& text : definitions) builder.with_workflow(Definition(text));
    for (const std::string& text : tasks) builder.with_task(Task(text));
    auto runtime = builder.build();
    if (!runtime) ADD_FAILURE() << runtime.error();
    return std::move(*runtime);
  }

  std::filesystem::path RunDir(const std::string& run_id) const {
    return home_.path() / ".brellowick" / "workflows" / "runs" / run_id;
  }
  // The lines of the run's events.jsonl, without their line feeds.
  std::vector<std::string> EventLines(const std::string& run_id) const {
    std::vector<std::string> lines;
    std::istringstream in(ReadRaw(RunDir(run_id) / "events.jsonl"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The compact form of the stored state, after checking that state.json
  // is the pretty form of the same state and interventions.json its list.
  std::string StoredState(const std::string& run_id) const {
    auto text = ReadRaw(RunDir(run_id) / "state.json");
    auto state = read_run_state(text);
    EXPECT_TRUE(state.has_value()) << (state ? "" : state.error());
    if (!state) return "";
    EXPECT_EQ(text, write_run_state_pretty(*state));
    EXPECT_EQ(ReadRaw(RunDir(run_id) / "interventions.json"),
              write_interventions_pretty(state->pending_interventions));
    return run_state_to_json(*state);
  }
  WorkflowRunState LoadState(const std::string& run_id) const {
    auto state = read_run_state(ReadRaw(RunDir(run_id) / "state.json"));
    EXPECT_TRUE(state.has_value());
    return state.value_or(WorkflowRunState{});
  }

  // The event lines as the reply's event list writes them.
  static std::vector<std::string> EventTexts(const std::vector<WorkflowEvent>& events) {
    std::vector<std::string> texts;
    for (const WorkflowEvent& event : events) texts.push_back(write_event_compact(event));
    return texts;
  }

  ManualClock clock_;
  TempDir home_;
  std::shared_ptr<ScriptedRunner> runner_;
};

}  // namespace vesk::testing
