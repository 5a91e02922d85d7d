// The agent's records.
//
// These are plain values passed between the agent's parts: its definition,
// the steps a run records, the run's result, the tool call a loop executes
// and the workflow task a run may belong to. The model interface and its
// records live in core/llm/provider.h, included here for the agent's users.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/llm/provider.h"

namespace vesk {

// What the host gives when it creates an agent.
struct AgentDefinition {
  std::string name;
  std::string system_prompt;
  std::string model;  // may be empty
  uint64_t max_iterations = 0;
};

// The built-in loop's phase; every step records its display text.
enum class LoopPhase { Understand, Plan, Act, Observe, Recover, Finalize };

// "Understand", "Plan", "Act", "Observe", "Recover", "Finalize".
std::string_view loop_phase_text(LoopPhase phase);

// One entry of a run's trace.
struct ExecutionStep {
  uint64_t index = 0;  // 1-based position when the system made the step
  std::string phase;
  std::string kind;
  std::string detail;

  bool operator==(const ExecutionStep&) const = default;
};

// Reads a list of steps: an array whose elements are objects with "index",
// "phase", "kind", "detail" (or four-element arrays in that order).
json::Status read_execution_steps(json::Reader& r, std::vector<ExecutionStep>& out);

// The outcome of one run.
struct AgentRunResult {
  std::string content;
  std::vector<ExecutionStep> steps;
};

// Names one task attempt of a workflow run. The workflow engine makes one
// per attempt and hands it to its task runner; an agent run carries it in
// its options and context and reads none of its fields.
struct WorkflowTaskContext {
  std::string workflow_id;
  std::string run_id;
  std::string node_id;
  uint64_t attempt = 0;  // 1 for a node's first attempt

  bool operator==(const WorkflowTaskContext&) const = default;
};

// One tool call that a loop is about to execute.
struct ToolCall {
  std::string name;            // may be empty
  json::Value arguments;       // null when the model gave none
  std::optional<std::string> id;  // absent for calls found in reply text
};

}  // namespace vesk
