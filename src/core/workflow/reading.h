// Strict readers of the workflow records.
//
// Every reader accepts a record as a JSON object (keys in any order, unknown
// keys skipped with their value, a known key twice is "duplicate field", a
// missing required key "missing field") and, where the record has one, as an
// array of its field values in declaration order. Enumerations without data
// are read from their name or from a one-key object {"name": null}.
//
// Text readers work on a json::Reader and report errors with their place;
// the whole-text entry points return the error's full text ("{message} at
// line {L} column {C}"). The readers of kept values work on a node's entries
// as they were written (json::Kept) and return errors without a place; the
// node reader places them just after the node's closing brace.
//
// All readers are plain functions without state; a reader returns the first
// problem it meets and nothing of a partly read record.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/error.h"
#include "core/json/reader.h"
#include "core/json/value.h"
#include "core/workflow/model.h"

namespace vesk {

// ---- Whole texts: one value, then only white space.

// A workflow definition (the host's definition texts, a run's workflow.json).
std::expected<WorkflowDefinition, std::string> read_workflow_definition(std::string_view text);
// A task definition given as a text of its own (the host's task texts).
std::expected<TaskDefinition, std::string> read_workflow_task(std::string_view text);
// A start request: {"workflow_id", "input"} or ["id"] / ["id", input].
std::expected<WorkflowRequest, std::string> read_workflow_request(std::string_view text);
// A stored run state (a run's state.json).
std::expected<WorkflowRunState, std::string> read_run_state(std::string_view text);

// ---- Readers at a position of a text.

// The value of "nodes" / "edges": arrays of nodes (objects only) and edges.
json::Status read_node(json::Reader& r, std::vector<WorkflowNodeDefinition>& out);
json::Status read_edge(json::Reader& r, std::vector<WorkflowEdgeDefinition>& out);
// The value of a "retry_policy" / "failure_policy" key; null gives none.
json::Result<std::optional<RetryPolicy>> deserialize_retry_policy(json::Reader& r);
json::Result<std::optional<FailurePolicy>> read_optional_failure_policy(json::Reader& r);
// {"type": ..., "value": ...} in either order, or [type, value].
json::Result<WorkflowEdgeTransition> read_edge_transition(json::Reader& r);
json::Result<TaskTarget> deserialize_task_target(json::Reader& r);
// Statuses: a name, or {"name": null}.
json::Result<WorkflowRunStatus> read_run_status(json::Reader& r);
json::Result<NodeRunStatus> read_node_status(json::Reader& r);
json::Result<InterventionStatus> read_intervention_status(json::Reader& r);
// {"values": {...}} (values optional), [] or [{...}].
json::Result<WorkflowContext> read_workflow_context(json::Reader& r);
// The value of "node_states": node id -> node state; a repeated id keeps the
// later state.
json::Status read_node_state(json::Reader& r, std::map<std::string, NodeRunState>& out);
// The value of "pending_interventions".
json::Status read_intervention(json::Reader& r, std::vector<InterventionRequest>& out);

// ---- Readers of kept values (errors without a place).

// A node's kind and the kind's fields, from the node's entries other than
// "id", "output_key", "retry_policy" and "failure_policy", in document
// order. The tag "kind" is a name or a variant index 0..4; other entries are
// ignored.
json::Result<WorkflowNodeKind> read_node_kind(std::vector<json::Kept::Entry> entries);
// A task written into a node (object, or an array of the nine fields).
json::Result<TaskDefinition> read_task_definition(const json::Kept& value);
// A target inside such a task: {"type", "value"} or [type, value]; the type
// may also be a one-key object whose value is null or {}, and in the array
// form the index 0 or 1.
json::Result<TaskTarget> read_kept_task_target(const json::Kept& value);
// The type of a kept target in its array form: a name or 0/1. Returns the
// variant's index (0 agent_id, 1 capabilities).
json::Result<size_t> read_kept_target_name(const json::Kept& value);
// Policies inside such a task; nullptr (absent) and null give none.
json::Result<std::optional<RetryPolicy>> read_kept_retry_policy(const json::Kept* value);
json::Result<std::optional<FailurePolicy>> read_kept_failure_policy(const json::Kept* value);

}  // namespace vesk
