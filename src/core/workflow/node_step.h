// The pieces of a run that the run loop (WorkflowRuntime::run_workflow)
// puts together: the graph rules (which edges are activated, which nodes
// are ready or can no longer run), the task attempt, and the node step.
//
// The graph rules are pure. The task attempt and the node step run on the
// caller's thread; they call the runtime's task runner and transforms and
// the run store, and change only the run state and event list they are
// lent.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json/reader.h"
#include "core/json/value.h"
#include "core/workflow/model.h"

namespace vesk {

class WorkflowRuntime;

// ---- Graph rules.

using NodeStates = std::map<std::string, NodeRunState>;

// Whether an edge with `transition` from a source in `source_status` counts:
// always for a completed, failed or skipped source; on_success for a
// completed one; on_failure for a failed one; a condition for a completed
// source whose expression holds in `context`. A pending, running or paused
// source activates nothing.
bool edge_activated(const WorkflowEdgeTransition& transition, NodeRunStatus source_status,
                    const ContextValues& context);

// The `from` of every activated edge into `node_id`, in edge order (a
// source twice for two activated edges). An edge whose source has no state
// is not activated. Never fails.
std::vector<std::string> incoming_activated_sources(
    const std::vector<WorkflowEdgeDefinition>& edges, std::string_view node_id,
    const ContextValues& context, const NodeStates& states);

// The incoming edges of every node of a definition, built once so that the
// rounds of a run do not scan every edge for every node.
class IncomingEdgeIndex {
 public:
  explicit IncomingEdgeIndex(const WorkflowDefinition& definition);
  // The edges into `node_id` in edge order; empty for an unknown id.
  const std::vector<const WorkflowEdgeDefinition*>& of(const std::string& node_id) const;

 private:
  std::map<std::string, std::vector<const WorkflowEdgeDefinition*>> incoming_;
  std::vector<const WorkflowEdgeDefinition*> none_;
};

// The pending nodes whose incoming sources are all terminal with at least
// one activated edge, and the pending nodes without incoming edges, in node
// order. Error: "Missing node state for '{}'." for a node without a state, or
// for the source of an edge examined before any non-terminal source.
std::expected<std::vector<std::string>, std::string> ready_nodes(
    const WorkflowDefinition& definition, const IncomingEdgeIndex& incoming,
    const WorkflowRunState& state);

// True for a pending node with incoming edges whose sources are all
// terminal and none of whose edges is activated. Errors as ready_nodes.
std::expected<bool, std::string> is_unreachable(const WorkflowNodeDefinition& node,
                                                const IncomingEdgeIndex& incoming,
                                                const WorkflowRunState& state);

// A definition's nodes and edges indexed by node id, built once per run-loop
// call so that a round and a node step find a node, its incoming edges and
// the targets of its outgoing edges without scanning the definition. Borrows
// the definition, which must outlive it.
class WorkflowGraph {
 public:
  explicit WorkflowGraph(const WorkflowDefinition& definition);

  const WorkflowDefinition& definition() const { return definition_; }
  // The position of the first node with `id` in definition order.
  std::optional<size_t> find(std::string_view id) const;
  // The edges into node `node` (a position), in edge order.
  const std::vector<const WorkflowEdgeDefinition*>& incoming(size_t node) const {
    return incoming_[node];
  }
  // The target of every edge out of node `node`, one entry per edge.
  const std::vector<size_t>& outgoing(size_t node) const { return outgoing_[node]; }
  // True when node ids are unique and every edge joins two nodes of the
  // definition (as validation ensures): only then do incoming() and
  // outgoing() stand for the edges by id.
  bool well_formed() const { return well_formed_; }

 private:
  const WorkflowDefinition& definition_;
  std::unordered_map<std::string_view, size_t> ids_;  // views of the nodes' ids
  std::vector<std::vector<const WorkflowEdgeDefinition*>> incoming_;
  std::vector<std::vector<size_t>> outgoing_;
  bool well_formed_ = true;
};

// Which pending nodes can be judged, kept up to date as node statuses
// change, so that a round of the run loop costs in proportion to what it
// runs rather than to the run's size. For every node it counts the incoming
// edges whose source has not finished (completed, failed or skipped); the
// settled nodes are the pending nodes whose count is 0, in definition order.
// A settled node is ready when it has no incoming edge or one of them is
// activated, and unreachable otherwise: exactly what ready_nodes and
// is_unreachable say, as long as Refresh is called for every node whose
// status changed. Borrows the graph and the state's node states.
class ReadyQueue {
 public:
  // Nothing when the graph is not well formed or a node has no state; the
  // caller then judges every node with ready_nodes and is_unreachable, which
  // report those faults.
  static std::optional<ReadyQueue> Make(const WorkflowGraph& graph, WorkflowRunState& state);

  // Takes in the current status of node `node` (a position).
  void Refresh(size_t node);
  // The first settled node after position `after` (from the start when
  // absent), in definition order; nodes that settle meanwhile are found.
  std::optional<size_t> NextSettled(std::optional<size_t> after) const;
  // For a settled node: no incoming edge, or one of them activated.
  bool Ready(size_t node, const ContextValues& context) const;
  NodeRunState& state_of(size_t node) const { return *states_[node]; }

 private:
  explicit ReadyQueue(const WorkflowGraph& graph) : graph_(&graph) {}
  void Settle(size_t node);

  const WorkflowGraph* graph_;
  std::vector<NodeRunState*> states_;
  std::vector<bool> finished_;  // as last taken in
  std::vector<size_t> waiting_;  // incoming edges from unfinished sources
  std::set<size_t> settled_;
};

// ---- Task attempt and node step.

// runs_dir/run_id/"tasks"/node_id. Touches no file.
std::filesystem::path task_workspace_path(const std::filesystem::path& runs_dir,
                                          std::string_view run_id, std::string_view node_id);

// One attempt of a task node: builds the task input from its bindings (or
// the run input), applies the input transform, renders the prompt, creates
// the node's task workspace, calls the task runner, applies the output
// transform, and returns the output (a null output becomes {"agent_id",
// "attempt", "content", "session_id"}). Reads the state only. A prompt that
// would be longer than the context bound (max_run_context_bytes) fails with
// "Workflow prompt would exceed {bound} bytes at node '{id}'." before any
// directory is made and before the runner is called. A node id that is not
// one plain directory name fails with "Failed to create workflow task
// workspace: {}" before any directory is made, so a workspace always lies
// inside its run's "tasks" directory.
std::expected<json::Value, std::string> run_task_attempt(const WorkflowRuntime& runtime,
                                                         const WorkflowRunState& state,
                                                         const WorkflowNodeDefinition& node,
                                                         const TaskDefinition& task,
                                                         uint64_t attempt,
                                                         std::string_view session_id);

// Runs the ready node `node_id` once: marks it running, does its kind's
// work, then completes it, schedules a retry, applies its failure policy or
// pauses the run for an intervention, records each change as an event into
// `events` and the run's event log, and saves the state once at the end.
// A failure of the node's own work is settled here; the error result is
// kept for bookkeeping faults (unknown node or task, missing node state, a
// task node without a task, a failed event append or save).
// The node and its incoming edges are found through `graph` (built over the
// run's definition) when it is well formed, else by scanning the definition.
std::expected<void, std::string> execute_node(const WorkflowRuntime& runtime,
                                              const WorkflowGraph& graph,
                                              WorkflowRunState& state, std::string_view node_id,
                                              std::vector<WorkflowEvent>& events);

// Adds `node_id` to the run's failed nodes unless it is there already.
void add_failed_node(WorkflowRunState& state, const std::string& node_id);

// ---- Context size bound.
//
// A node whose output would make the run's context values, written as one
// compact JSON object, larger than the bound (and larger than they were)
// fails with "Workflow context would exceed {bound} bytes at node '{id}'.",
// which its retry and failure policies then settle like any failure of its
// work. This keeps a chain of transforms that each copy the whole context
// from doubling the run's memory and state file at every node. A task's
// rendered prompt is held to the same bound (see run_task_attempt).

inline constexpr size_t kDefaultMaxRunContextBytes = size_t{64} << 20;  // 64 MiB

// A run's state file holds each context value and node output three levels
// deep (the state, then "context" and "values", or "node_states" and the
// node), and it is read back under the reader's nesting limit. A deeper
// value could be written but the run could never be read again, so a node
// whose output nests deeper fails with "Workflow context would nest deeper
// than {depth} levels at node '{id}'." and a start whose input does with
// "Workflow input would nest deeper than {depth} levels.".
inline constexpr size_t kMaxContextValueDepth = json::kMaxNestingDepth - 3;

// A VESK_MAX_RUN_CONTEXT_BYTES value: decimal bytes, optionally preceded by
// '+'; nullopt for anything else and for zero.
std::optional<size_t> parse_max_run_context_bytes(std::string_view text);

// The bound in force: the override of a test if any, else
// VESK_MAX_RUN_CONTEXT_BYTES as read at the first call, else the default.
size_t max_run_context_bytes();

// Sets the bound for the lifetime of the object, then restores the previous
// setting. Not for concurrent use with other overrides.
class ScopedMaxRunContextBytesForTesting {
 public:
  explicit ScopedMaxRunContextBytesForTesting(size_t bytes);
  ~ScopedMaxRunContextBytesForTesting();
  ScopedMaxRunContextBytesForTesting(const ScopedMaxRunContextBytesForTesting&) = delete;
  ScopedMaxRunContextBytesForTesting& operator=(const ScopedMaxRunContextBytesForTesting&) =
      delete;

 private:
  size_t previous_;
};

}  // namespace vesk
