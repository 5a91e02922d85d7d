// The interfaces through which the workflow engine reaches outside itself:
// the task runner (one task attempt on an agent), the named transforms
// (core/workflow/transforms.h) and the optional event sink
// (WorkflowEventSink, core/workflow/persistence.h).
//
// The engine holds each implementation through a std::shared_ptr and calls
// it on the thread that runs the engine operation, one call at a time, each
// call completed before the engine goes on.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/core.h"
#include "core/json/value.h"
#include "core/workflow/model.h"
#include "core/workflow/persistence.h"
#include "core/workflow/transforms.h"

namespace vesk {

// What a task runner returns for a successful attempt.
struct WorkflowTaskOutput {
  std::string content;               // the agent's final reply
  std::string agent_id;              // the agent that ran the task
  std::vector<ExecutionStep> steps;  // the agent run's steps; the engine never reads them
  json::Value output;                // the task's output value; null when the runner has none
};

// Runs one task attempt on an agent. Implementations decide how the target
// picks an agent; the engine only relies on the call completing with an
// output or an error text, which becomes the attempt's failure unchanged.
class WorkflowTaskRunner {
 public:
  virtual ~WorkflowTaskRunner() = default;

  // `target` is the task's target, `context` names the attempt, `workspace`
  // is the node's task directory (already created) and `prompt` the rendered
  // task prompt. All four are borrowed for the call only.
  virtual std::expected<WorkflowTaskOutput, std::string> run_task(
      const TaskTarget& target, const WorkflowTaskContext& context,
      const std::filesystem::path& workspace, std::string_view prompt) = 0;
};

}  // namespace vesk
