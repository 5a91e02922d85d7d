// Workflow records and their JSON writers.
//
// Everything here is a plain value: each record owns its texts, lists, maps
// and nested records, and a copy is a deep copy. Maps keyed by text keep
// their entries in byte order of the keys, which is also the order in which
// they are written.
//
// Writers append to a json::Writer, whose style (compact or pretty) decides
// the white space; keys always come in declaration order, every key is
// written, an absent optional value is written as null. Writing cannot fail.
// The string-returning helpers at the end build the run files' texts and the
// replies to the host.
//
// Readers for these records live in core/workflow/reading.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/util/u128.h"

namespace vesk {

// ---------------------------------------------------------------------------
// Policies and tasks.

// The largest number of attempts of a node, the first one included.
struct RetryPolicy {
  uint64_t max_attempts = 0;

  bool operator==(const RetryPolicy&) const = default;
};

// What happens to a node whose attempts are used up.
enum class FailurePolicy { ContinueBestEffort, FailWorkflow, PauseForIntervention };

// "continue_best_effort", "fail_workflow", "pause_for_intervention".
std::string_view failure_policy_text(FailurePolicy policy);

// Which agent runs a task: one agent by its workflow agent id, or any agent
// that holds every listed capability.
struct TaskTarget {
  struct AgentId {
    std::string agent_id;
    bool operator==(const AgentId&) const = default;
  };
  struct Capabilities {
    std::vector<std::string> capabilities;
    bool operator==(const Capabilities&) const = default;
  };

  std::variant<AgentId, Capabilities> value;

  bool operator==(const TaskTarget&) const = default;
};

// "agent_id" or "capabilities".
std::string_view task_target_tag(const TaskTarget& target);

struct TaskDefinition {
  std::string id;
  TaskTarget target;
  std::string prompt;  // template rendered for each attempt
  // Input field name -> dotted path in the run's context values.
  std::map<std::string, std::string> input_bindings;
  std::optional<std::string> input_transform;
  std::optional<std::string> output_transform;
  std::optional<std::string> output_key;
  std::optional<RetryPolicy> retry_policy;
  std::optional<FailurePolicy> failure_policy;

  bool operator==(const TaskDefinition&) const = default;
};

// ---------------------------------------------------------------------------
// Workflow definitions.

// What a node does. In JSON the tag ("kind") and the variant's fields are
// keys of the node object itself.
struct WorkflowNodeKind {
  struct Task {
    std::optional<std::string> task_id;  // a task registered with the runtime
    std::optional<TaskDefinition> task;  // or a task written into the node
    bool operator==(const Task&) const = default;
  };
  struct Decision {
    std::string condition;
    bool operator==(const Decision&) const = default;
  };
  struct HumanGate {
    std::string prompt;
    bool operator==(const HumanGate&) const = default;
  };
  struct Transform {
    std::string transform_id;
    std::optional<std::string> input_key;
    bool operator==(const Transform&) const = default;
  };
  struct Join {
    bool operator==(const Join&) const = default;
  };

  std::variant<Task, Decision, HumanGate, Transform, Join> value;

  bool operator==(const WorkflowNodeKind&) const = default;
};

// "task", "decision", "human_gate", "transform", "join".
std::string_view node_kind_tag(const WorkflowNodeKind& kind);

struct WorkflowNodeDefinition {
  std::string id;
  WorkflowNodeKind kind;
  std::optional<std::string> output_key;
  std::optional<RetryPolicy> retry_policy;
  std::optional<FailurePolicy> failure_policy;

  bool operator==(const WorkflowNodeDefinition&) const = default;
};

// When an edge counts.
struct WorkflowEdgeTransition {
  struct Always {
    bool operator==(const Always&) const = default;
  };
  struct OnSuccess {
    bool operator==(const OnSuccess&) const = default;
  };
  struct OnFailure {
    bool operator==(const OnFailure&) const = default;
  };
  struct Condition {
    std::string expression;
    bool operator==(const Condition&) const = default;
  };

  std::variant<Always, OnSuccess, OnFailure, Condition> value;

  bool operator==(const WorkflowEdgeTransition&) const = default;
};

// "always", "on_success", "on_failure", "condition".
std::string_view transition_tag(const WorkflowEdgeTransition& transition);

struct WorkflowEdgeDefinition {
  std::string from;
  std::string to;
  WorkflowEdgeTransition transition;

  bool operator==(const WorkflowEdgeDefinition&) const = default;
};

struct WorkflowDefinition {
  std::string id;
  std::string name;
  std::vector<WorkflowNodeDefinition> nodes;  // definition order
  std::vector<WorkflowEdgeDefinition> edges;  // definition order
  std::optional<RetryPolicy> retry_policy;
  std::optional<FailurePolicy> failure_policy;

  bool operator==(const WorkflowDefinition&) const = default;
};

// The body of a start request. Only read, never written.
struct WorkflowRequest {
  std::string workflow_id;
  json::Value input = json::Value::object();  // {} when the request has none

  bool operator==(const WorkflowRequest&) const = default;
};

// ---------------------------------------------------------------------------
// Run state.

enum class WorkflowRunStatus { Pending, Running, Paused, Failed, Completed, CompletedWithFailures };
enum class NodeRunStatus { Pending, Running, Completed, Failed, Skipped, Paused };
enum class InterventionStatus { Pending, Resolved };

// The JSON texts: "pending", "running", "paused", "failed", "completed",
// "completed_with_failures"; "pending", "running", "completed", "failed",
// "skipped", "paused"; "pending", "resolved".
std::string_view run_status_text(WorkflowRunStatus status);
std::string_view node_status_text(NodeRunStatus status);
std::string_view intervention_status_text(InterventionStatus status);

// A run's named values, in byte order of the keys.
using ContextValues = std::map<std::string, json::Value>;

struct WorkflowContext {
  ContextValues values;

  bool operator==(const WorkflowContext&) const = default;
};

// Stores `value` under "input", replacing whatever the key held.
void insert_input_key(ContextValues& values, json::Value value);

struct NodeRunState {
  std::string node_id;
  NodeRunStatus status = NodeRunStatus::Pending;
  uint64_t attempts = 0;  // number of the latest attempt, 0 before the first
  std::optional<u128> started_at;
  std::optional<u128> completed_at;
  std::optional<std::string> last_error;
  std::string output_key;
  std::optional<json::Value> output;  // a stored null reads back as none
  std::vector<std::string> activated_incoming;
  std::optional<std::string> session_id;

  bool operator==(const NodeRunState&) const = default;
};

struct InterventionRequest {
  std::string id;
  std::string workflow_id;
  std::string run_id;
  std::string node_id;
  std::string prompt;
  std::string reason;
  std::optional<std::string> response;
  InterventionStatus status = InterventionStatus::Pending;
  u128 created_at = 0;
  std::optional<u128> resolved_at;

  bool operator==(const InterventionRequest&) const = default;
};

struct WorkflowRunState {
  std::string workflow_id;
  std::string run_id;
  WorkflowRunStatus status = WorkflowRunStatus::Pending;
  u128 created_at = 0;
  u128 updated_at = 0;
  json::Value input;
  WorkflowContext context;
  std::map<std::string, NodeRunState> node_states;  // by node id
  std::vector<InterventionRequest> pending_interventions;
  std::vector<std::string> failed_nodes;

  bool operator==(const WorkflowRunState&) const = default;
};

// ---------------------------------------------------------------------------
// Events and replies.

// One event of a run's history.
struct WorkflowEvent {
  struct WorkflowStarted {
    std::string workflow_id;
    std::string run_id;
    bool operator==(const WorkflowStarted&) const = default;
  };
  struct NodeReady {
    std::string node_id;
    bool operator==(const NodeReady&) const = default;
  };
  struct NodeStarted {
    std::string node_id;
    uint64_t attempt = 0;
    bool operator==(const NodeStarted&) const = default;
  };
  struct NodeCompleted {
    std::string node_id;
    std::string output_key;
    bool operator==(const NodeCompleted&) const = default;
  };
  struct NodeFailed {
    std::string node_id;
    std::string error;
    bool operator==(const NodeFailed&) const = default;
  };
  struct NodeRetryScheduled {
    std::string node_id;
    uint64_t attempt = 0;
    std::string error;
    bool operator==(const NodeRetryScheduled&) const = default;
  };
  struct NodeSkipped {
    std::string node_id;
    bool operator==(const NodeSkipped&) const = default;
  };
  struct InterventionRequested {
    std::string intervention_id;
    std::string node_id;
    std::string reason;
    bool operator==(const InterventionRequested&) const = default;
  };
  struct InterventionResolved {
    std::string intervention_id;
    std::string node_id;
    bool operator==(const InterventionResolved&) const = default;
  };
  struct WorkflowPaused {
    std::string run_id;
    std::string reason;
    bool operator==(const WorkflowPaused&) const = default;
  };
  struct WorkflowCompleted {
    std::string run_id;
    WorkflowRunStatus status = WorkflowRunStatus::Completed;
    bool operator==(const WorkflowCompleted&) const = default;
  };

  std::variant<WorkflowStarted, NodeReady, NodeStarted, NodeCompleted, NodeFailed,
               NodeRetryScheduled, NodeSkipped, InterventionRequested, InterventionResolved,
               WorkflowPaused, WorkflowCompleted>
      value;

  bool operator==(const WorkflowEvent&) const = default;
};

// "workflow_started", "node_ready", ..., "workflow_completed".
std::string_view event_type_text(const WorkflowEvent& event);

// The outcome of a start or resume call.
struct WorkflowResponse {
  std::string workflow_id;
  std::string run_id;
  WorkflowRunStatus status = WorkflowRunStatus::Pending;
  WorkflowContext context;
  std::vector<WorkflowEvent> events;  // recorded during that call, in order

  bool operator==(const WorkflowResponse&) const = default;
};

// ---------------------------------------------------------------------------
// Entry writers: a key and its value, written into the open object of `w`.

// "retry_policy": null or {"max_attempts": n}.
void write_retry_policy_entry(json::Writer& w, const std::optional<RetryPolicy>& policy);
// "failure_policy": null or the policy's text.
void write_failure_policy_entry(json::Writer& w, const std::optional<FailurePolicy>& policy);
// "status": the run status's text.
void write_run_status_entry(json::Writer& w, WorkflowRunStatus status);
// "context": {"values": {...}}, keys in byte order.
void write_context_entry(json::Writer& w, const WorkflowContext& context);

// ---------------------------------------------------------------------------
// Record writers: one value (object or array) at the writer's position.

void write_task_definition(json::Writer& w, const TaskDefinition& task);
void write_node(json::Writer& w, const WorkflowNodeDefinition& node);
void write_edge(json::Writer& w, const WorkflowEdgeDefinition& edge);
void write_definition(json::Writer& w, const WorkflowDefinition& definition);
void write_node_state(json::Writer& w, const NodeRunState& state);
void write_intervention(json::Writer& w, const InterventionRequest& request);
void write_interventions(json::Writer& w, const std::vector<InterventionRequest>& requests);
void write_run_state(json::Writer& w, const WorkflowRunState& state);
void write_event(json::Writer& w, const WorkflowEvent& event);

// Whole texts.
std::string write_definition_pretty(const WorkflowDefinition& definition);  // workflow.json
std::string write_definition_compact(const WorkflowDefinition& definition);
std::string write_run_state_pretty(const WorkflowRunState& state);  // state.json
std::string write_run_state_compact(const WorkflowRunState& state);
std::string write_interventions_pretty(const std::vector<InterventionRequest>& requests);

// Renders the state.json texts of one run byte for byte as
// write_run_state_pretty does, keeping between calls the text of the run
// input, of every context value and of every node state together with a
// copy of what it was made from: a call renders again only the parts that
// are no longer written alike (json::SameValue) and copies the rest, so a
// save costs in proportion to what changed and to the bytes of the text.
// Not thread-safe.
class RunStateRenderer {
 public:
  // The text of `state`; valid until the next call.
  const std::string& Render(const WorkflowRunState& state);

 private:
  template <class T>
  struct Part {
    T value;
    std::string text;  // the member as it stands in the text, without ','
  };

  std::optional<Part<json::Value>> input_;
  std::map<std::string, Part<json::Value>> values_;
  std::map<std::string, Part<NodeRunState>> nodes_;
  std::string text_;
};
std::string write_event_compact(const WorkflowEvent& event);  // one events.jsonl line, no '\n'
std::string write_string_list_compact(const std::vector<std::string>& texts);

// ---------------------------------------------------------------------------
// Replies to the host, all compact. Writing cannot fail, so these return the
// text itself; callers have no serialisation error to report.

// {"workflow_id","run_id","status","context","events"}: reply of start and
// resume.
std::string workflow_response_to_json(const WorkflowResponse& response);
// The run state: reply of inspect and of submitting an intervention.
std::string run_state_to_json(const WorkflowRunState& state);
// A JSON array of strings, each the compact text of one definition, in the
// map's order (byte order of the workflow ids). "[]" when empty.
std::string definition_list_to_json(const std::map<std::string, WorkflowDefinition>& definitions);
// A JSON array of compact run states, in the given order. "[]" when empty.
std::string run_list_to_json(const std::vector<WorkflowRunState>& states);

}  // namespace vesk
