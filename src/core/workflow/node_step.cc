/*
 * Carries out one step of a workflow run and works out which nodes may run next. For the choice of
 * nodes there are two routes: ready_nodes and is_unreachable judge edges afresh through an
 * IncomingEdgeIndex, while ReadyQueue keeps a count of unfinished sources per node and adjusts it
 * as nodes change. execute_node hands the step to a NodeStep, which marks the node running, does
 * its work and ends in PauseAtGate, Succeed or Fail. Each of those three edits the caller's run
 * state in memory, then records events, then saves. Failed work becomes node state through Fail; a
 * returned error means that the step itself broke off.
 */
#include "core/workflow/node_step.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include "core/json/writer.h"
#include "core/util/clock.h"
#include "core/util/fs.h"
#include "core/util/text.h"
#include "core/workflow/expressions.h"
#include "core/workflow/persistence.h"
#include "core/workflow/runtime.h"
#include "core/workflow/transforms.h"
#include "core/workflow/validation.h"

namespace vesk {
namespace {

// Paused is not terminal, so nodes behind a gate or behind a failure that awaits an answer keep
// waiting. Skipped is terminal, but of the four transitions only Always is activated by it.
bool IsTerminal(NodeRunStatus status) {
  return status == NodeRunStatus::Completed || status == NodeRunStatus::Failed ||
         status == NodeRunStatus::Skipped;
}

std::unexpected<std::string> MissingNodeState(std::string_view node_id) {
  return std::unexpected(fmt::format("Missing node state for '{}'.", node_id));
}

// A source without a state simply counts as not activated here, while Classify treats the same
// case as an error.
bool EdgeActivated(const WorkflowEdgeDefinition& edge, const ContextValues& context,
                   const NodeStates& states) {
  const auto source = states.find(edge.from);
  return source != states.end() &&
         edge_activated(edge.transition, source->second.status, context);
}

// The `from` of every activated edge among `incoming`, in their order; an
// edge whose source has no state is not activated.
std::vector<std::string> ActivatedSources(
    const std::vector<const WorkflowEdgeDefinition*>& incoming, const ContextValues& context,
    const NodeStates& states) {
  std::vector<std::string> sources;
  for (const WorkflowEdgeDefinition* edge : incoming) {
    if (EdgeActivated(*edge, context, states)) sources.push_back(edge->from);
  }
  return sources;
}

// Where a pending node stands with respect to its incoming edges.
enum class Readiness { kNotPending, kReady, kWaiting, kUnreachable };

// Judges the node by its own status first, then by its sources. With on_success edges from A
// (completed) and B (running) the result is kWaiting; once B fails it is kReady because of A; had
// A failed as well, it would be kUnreachable.
std::expected<Readiness, std::string> Classify(const WorkflowNodeDefinition& node,
                                               const IncomingEdgeIndex& incoming,
                                               const WorkflowRunState& state) {
  const auto own = state.node_states.find(node.id);
  if (own == state.node_states.end()) return MissingNodeState(node.id);
  if (own->second.status != NodeRunStatus::Pending) return Readiness::kNotPending;
  const auto& edges = incoming.of(node.id);
  // Without this case a node with no incoming edges would leave the loop with nothing activated
  // and count as unreachable, so no run could begin.
  if (edges.empty()) return Readiness::kReady;
  bool activated = false;
  // Every edge is judged, even after one was found activated, until a
  // source that has not finished makes the node wait.
  for (const WorkflowEdgeDefinition* edge : edges) {
    const auto source = state.node_states.find(edge->from);
    // Edges are read in definition order, so a missing source state is reported only when no
    // earlier edge has already made the node wait.
    if (source == state.node_states.end()) return MissingNodeState(edge->from);
    if (!IsTerminal(source->second.status)) return Readiness::kWaiting;
    if (edge_activated(edge->transition, source->second.status, state.context.values)) {
      activated = true;
    }
  }
  return activated ? Readiness::kReady : Readiness::kUnreachable;
}

// A node id names one directory below the run's "tasks" directory, so it
// must be a single plain path component.
std::expected<void, std::string> CheckWorkspaceName(std::string_view node_id) {
  if (is_plain_path_component(node_id)) return {};
  std::string quoted;
  json::AppendQuoted(quoted, node_id);
  return std::unexpected(fmt::format(
      "invalid node id {}: a task workspace needs a node id that is a single plain directory name",
      quoted));
}

// Stays at the maximum instead of wrapping to 0, since a wrapped number would compare below
// max_attempts in Fail and start the retries over.
uint64_t NextAttempt(uint64_t attempts) {
  return attempts == std::numeric_limits<uint64_t>::max() ? attempts : attempts + 1;
}

// The argument order is the precedence. A value that is set wins even if it holds zero, and the
// result is empty only when all three are.
template <class T>
std::optional<T> FirstSet(const std::optional<T>& a, const std::optional<T>& b,
                          const std::optional<T>& c) {
  if (a) return a;
  if (b) return b;
  return c;
}

// Shared by the whole process, so an override applies to runs on every thread. Relaxed order is
// enough because no other data is published through it.
std::atomic<size_t> g_context_bytes_override{0};  // 0: none

// The compact size of one "key":value entry, stopping early past `stop_after`.
size_t EntrySize(const std::string& key, const json::Value& value, size_t stop_after) {
  // The 1 is the colon. A result above `stop_after` only says that the entry is too large; it need
  // not be the exact size.
  const size_t key_size = json::QuotedSize(key) + 1;
  // Returning here keeps the subtraction below from wrapping around when the key alone is past the
  // bound.
  if (key_size > stop_after) return key_size;
  return key_size + json::CompactSize(value, stop_after - key_size);
}

// The failure text when setting `key` to `value` would take the context past
// the bound; nothing when it stays within it or does not grow. Walks the
// other entries without writing them, stopping once the bound is passed.
std::optional<std::string> ContextBoundError(const ContextValues& context,
                                             const std::string& key, const json::Value& value,
                                             std::string_view node_id) {
  const size_t limit = max_run_context_bytes();
  const size_t new_entry = EntrySize(key, value, limit);
  // An entry that does not grow never fails, whatever the other entries.
  if (auto old = context.find(key);
      old != context.end() && new_entry <= EntrySize(old->first, old->second, limit)) {
    // This also lets a context that is already over the bound, for example after the limit was
    // lowered, take an equal or smaller value for an existing key.
    return std::nullopt;
  }
  size_t others = 2;  // the braces
  size_t count = 1;   // entries once `key` is set
  for (const auto& [k, v] : context) {
    // The old entry of `key` is left out because the new one replaces it.
    if (k == key) continue;
    ++count;
    // The guard keeps `limit - others` from wrapping. Once the bound is passed, the remaining
    // entries are only counted, no longer measured.
    if (others <= limit) others += EntrySize(k, v, limit - others);
  }
  // For a context {"a":1} and a new "b" set to 2: others is 2 + 5 = 7, new_entry is 5 and there is
  // one comma, 13 in all, the length of {"a":1,"b":2}. A total equal to the limit is still
  // accepted.
  const size_t total = others + new_entry + (count - 1);  // commas
  if (total <= limit) return std::nullopt;
  return fmt::format("Workflow context would exceed {} bytes at node '{}'.", limit, node_id);
}

// One node step: the values fixed at its start, and the operations that
// record its events and save its state.
class NodeStep {
 public:
  // `graph`, when well formed, finds the node and its incoming edges.
  NodeStep(const WorkflowRuntime& runtime, const WorkflowGraph& graph, WorkflowRunState& state,
           std::vector<WorkflowEvent>& events)
      : runtime_(runtime),
        definition_(graph.definition()),
        graph_(graph.well_formed() ? &graph : nullptr),
        state_(state),
        events_(events) {}

  // Fills the per-step fields below, on which the private methods rely, so it has to come before
  // them; one object serves one step.
  std::expected<void, std::string> Run(std::string_view node_id);

 private:
  // Callers return at once when this fails, before their Save, so the edits made so far stay in
  // memory and this step does not write them.
  std::expected<void, std::string> Record(WorkflowEvent event) {
    return append_run_event(runtime_.runs_dir(), state_.run_id, events_, event,
                            runtime_.event_sink());
  }

  // The time is stamped before the write so that the saved state carries it.
  std::expected<void, std::string> Save() {
    state_.updated_at = now_nanos();
    return runtime_.save_state(state_.run_id, state_);
  }

  // Needs node_, so it works only after Run has found the node. The response and the resolve time
  // stay empty; the caller appends the request to pending_interventions.
  InterventionRequest NewRequest(std::string prompt, std::string reason) const {
    InterventionRequest request;
    request.id = make_id("int-");
    request.workflow_id = state_.workflow_id;
    request.run_id = state_.run_id;
    request.node_id = node_->id;
    request.prompt = std::move(prompt);
    request.reason = std::move(reason);
    request.status = InterventionStatus::Pending;
    request.created_at = now_nanos();
    return request;
  }

  // An error from here is failed work, not a broken step: Run passes it to Fail, where it uses up
  // an attempt.
  std::expected<json::Value, std::string> DoWork();
  std::expected<void, std::string> PauseAtGate(const WorkflowNodeKind::HumanGate& gate);
  std::expected<void, std::string> Succeed(json::Value value);
  std::expected<void, std::string> Fail(const std::string& message);

  // The references are borrowed from the caller of execute_node and must outlive the step.
  const WorkflowRuntime& runtime_;
  const WorkflowDefinition& definition_;
  // Null when the graph is not well formed. Run then searches the definition's own lists instead,
  // taking the first node with the wanted id.
  const WorkflowGraph* const graph_;
  WorkflowRunState& state_;
  std::vector<WorkflowEvent>& events_;

  // Points into definition_.nodes, so that vector must not change during the step.
  const WorkflowNodeDefinition* node_ = nullptr;
  // Empty when resolve_task yields no task for the node; the policies are then taken from the node
  // and the workflow alone.
  std::optional<TaskDefinition> task_;
  uint64_t attempt_ = 0;
  std::string output_key_;
  std::string session_id_;
  // Points into the node_states map. Map entries do not move when others are added, so it stays
  // valid as long as this entry is not erased.
  NodeRunState* node_state_ = nullptr;
};

// Everything that can fail on lookup comes first, so an unknown node, an unresolved task or a
// missing state returns before the run state is touched. From the running mark onwards, edits
// remain in the state even if an error is returned.
std::expected<void, std::string> NodeStep::Run(std::string_view node_id) {
  std::optional<size_t> position;
  if (graph_ != nullptr) {
    position = graph_->find(node_id);
  } else {
    const auto found =
        std::find_if(definition_.nodes.begin(), definition_.nodes.end(),
                     [&](const WorkflowNodeDefinition& n) { return n.id == node_id; });
    if (found != definition_.nodes.end()) {
      position = static_cast<size_t>(found - definition_.nodes.begin());
    }
  }
  if (!position) return std::unexpected(fmt::format("Workflow node '{}' not found.", node_id));
  node_ = &definition_.nodes[*position];

  auto task = resolve_task(runtime_.tasks(), *node_);
  if (!task) return std::unexpected(std::move(task.error()));
  task_ = std::move(*task);

  const auto entry = state_.node_states.find(node_->id);
  // The stored number is that of the latest attempt, so 0 gives 1 for the first run and 1 gives 2
  // for a retry. A missing entry is given 1 only until the check further down rejects it.
  attempt_ = entry == state_.node_states.end() ? 1 : NextAttempt(entry->second.attempts);
  output_key_ = resolve_output_key(*node_, task_ ? &*task_ : nullptr);
  // Run "r1", node "a" and attempt 2 give "wf-r1-a-attempt-2", so each retry gets a session id of
  // its own.
  session_id_ = fmt::format("wf-{}-{}-attempt-{}", state_.run_id, node_->id, attempt_);
  // Both branches keep the definition order of the edges. The list is fixed before the work
  // starts, and a join later builds its output from it.
  std::vector<std::string> activated =
      graph_ != nullptr
          ? ActivatedSources(graph_->incoming(*position), state_.context.values,
                             state_.node_states)
          : incoming_activated_sources(definition_.edges, node_->id, state_.context.values,
                                       state_.node_states);
  if (entry == state_.node_states.end()) return MissingNodeState(node_->id);
  node_state_ = &entry->second;

  // last_error, output and completed_at of an earlier attempt are left alone here; Succeed or Fail
  // settles them. The running mark is not saved before the work, only the NodeStarted event is
  // recorded.
  node_state_->status = NodeRunStatus::Running;
  node_state_->attempts = attempt_;
  node_state_->started_at = now_nanos();
  node_state_->session_id = session_id_;
  node_state_->output_key = output_key_;
  node_state_->activated_incoming = std::move(activated);
  if (auto recorded = Record({WorkflowEvent::NodeStarted{node_->id, attempt_}}); !recorded) {
    return recorded;
  }

  // A gate does no work of its own, so it leaves here and never reaches the retry and failure
  // policies.
  if (const auto* gate = std::get_if<WorkflowNodeKind::HumanGate>(&node_->kind.value)) {
    return PauseAtGate(*gate);
  }
  // DoWork dereferences task_ for this kind, so an empty one must stop here. It ends the step with
  // an error and does not pass through the retry and failure policies.
  if (std::holds_alternative<WorkflowNodeKind::Task>(node_->kind.value) && !task_) {
    return std::unexpected(fmt::format("Workflow node '{}' is missing a task.", node_->id));
  }
  auto value = DoWork();
  if (!value) return Fail(value.error());
  // Both bounds are checked before Succeed, so a value that is too large or too deep never enters
  // the context. It counts as a failed attempt and may be retried like any other failure.
  if (auto too_big = ContextBoundError(state_.context.values, output_key_, *value, node_->id)) {
    return Fail(*too_big);
  }
  if (json::NestingDepth(*value, kMaxContextValueDepth) > kMaxContextValueDepth) {
    return Fail(fmt::format("Workflow context would nest deeper than {} levels at node '{}'.",
                            kMaxContextValueDepth, node_->id));
  }
  return Succeed(std::move(*value));
}

// Handles four of the five kinds, since Run has already dealt with gates. Whatever is not a task,
// decision or transform falls through to the join at the end.
std::expected<json::Value, std::string> NodeStep::DoWork() {
  const ContextValues& context = state_.context.values;
  const auto& kind = node_->kind.value;
  if (std::holds_alternative<WorkflowNodeKind::Task>(kind)) {
    return run_task_attempt(runtime_, state_, *node_, *task_, attempt_, session_id_);
  }
  if (const auto* decision = std::get_if<WorkflowNodeKind::Decision>(&kind)) {
    json::Value output = json::Value::object();
    // A condition that does not hold is still a successful result, {"matched": false}; branching
    // is left to the outgoing edges.
    output["matched"] = evaluate_condition(decision->condition, context);
    return output;
  }
  if (const auto* transform = std::get_if<WorkflowNodeKind::Transform>(&kind)) {
    json::Value input;
    if (transform->input_key) {
      // A path that leads nowhere gives the transform a null input instead of failing the node.
      input = lookup_path(context, *transform->input_key).value_or(json::Value());
    } else {
      // With no input_key the transform receives a copy of the whole context as one object.
      input = json::Value::object();
      for (const auto& [key, value] : context) input[key] = value;
    }
    return apply_transform(runtime_.transforms(), transform->transform_id, input, context);
  }
  // Join: the sources whose edges brought the run here.
  json::Value joined = json::Value::array();
  // If A completed and B failed, both with on_success edges, the output is {"joined": ["A"]}. Two
  // activated edges from one source would list it twice.
  for (const std::string& source : node_state_->activated_incoming) joined.push_back(source);
  json::Value output = json::Value::object();
  output["joined"] = std::move(joined);
  return output;
}

// Pauses the whole run, not just the node. The node gets no output or completion time here, and
// its successors wait because Paused is not terminal.
std::expected<void, std::string> NodeStep::PauseAtGate(const WorkflowNodeKind::HumanGate& gate) {
  InterventionRequest request = NewRequest(gate.prompt, "human_gate");
  // Copied because the request is moved into the list before the event that names it is built.
  const std::string request_id = request.id;
  state_.pending_interventions.push_back(std::move(request));
  node_state_->status = NodeRunStatus::Paused;
  state_.status = WorkflowRunStatus::Paused;
  if (auto recorded =
          Record({WorkflowEvent::InterventionRequested{request_id, node_->id, "human_gate"}});
      !recorded) {
    return recorded;
  }
  if (auto recorded =
          Record({WorkflowEvent::WorkflowPaused{state_.run_id, "Human intervention required"}});
      !recorded) {
    return recorded;
  }
  return Save();
}

// The value is kept twice: a copy in the context, where later nodes look it up, and the original
// in the node's state. The copy must be made before the move.
std::expected<void, std::string> NodeStep::Succeed(json::Value value) {
  state_.context.values.insert_or_assign(output_key_, value);
  node_state_->status = NodeRunStatus::Completed;
  node_state_->completed_at = now_nanos();
  node_state_->output = std::move(value);
  // Drops the error that an earlier failed attempt may have left, so a completed node shows none.
  node_state_->last_error.reset();
  if (auto recorded = Record({WorkflowEvent::NodeCompleted{node_->id, output_key_}}); !recorded) {
    return recorded;
  }
  return Save();
}

// Either schedules another attempt or applies the failure policy. With max_attempts 3, attempts 1
// and 2 put the node back to pending and attempt 3 reaches the policy.
std::expected<void, std::string> NodeStep::Fail(const std::string& message) {
  const TaskDefinition* task = task_ ? &*task_ : nullptr;
  // The two policies are looked up separately, each from node, then task, then workflow, so a node
  // may set its own retries and still inherit the failure policy.
  const std::optional<RetryPolicy> retry = FirstSet(
      node_->retry_policy, task ? task->retry_policy : std::nullopt, definition_.retry_policy);
  // No policy at any level means a single attempt. A max_attempts of 0 has the same effect, as the
  // first attempt is already 1.
  const uint64_t max_attempts = retry ? retry->max_attempts : 1;

  if (attempt_ < max_attempts) {
    // Pending makes the node eligible again for the same readiness rules as before its first
    // attempt. The event below carries the number of the attempt that failed, not of the next one.
    node_state_->status = NodeRunStatus::Pending;
    node_state_->last_error = message;
    if (auto recorded =
            Record({WorkflowEvent::NodeRetryScheduled{node_->id, attempt_, message}});
        !recorded) {
      return recorded;
    }
    return Save();
  }

  const FailurePolicy policy =
      FirstSet(node_->failure_policy, task ? task->failure_policy : std::nullopt,
               definition_.failure_policy)
          .value_or(FailurePolicy::ContinueBestEffort);
  node_state_->last_error = message;
  node_state_->completed_at = now_nanos();
  switch (policy) {
    // Under ContinueBestEffort the run's status is left as it is, so on_failure and always edges
    // can carry the run on from the failed node. FailWorkflow also ends the run.
    case FailurePolicy::ContinueBestEffort:
    case FailurePolicy::FailWorkflow: {
      node_state_->status = NodeRunStatus::Failed;
      add_failed_node(state_, node_->id);
      const bool fail_run = policy == FailurePolicy::FailWorkflow;
      if (fail_run) state_.status = WorkflowRunStatus::Failed;
      if (auto recorded = Record({WorkflowEvent::NodeFailed{node_->id, message}}); !recorded) {
        return recorded;
      }
      // Recorded after NodeFailed, so the history shows the cause before the end of the run.
      if (fail_run) {
        if (auto recorded = Record(
                {WorkflowEvent::WorkflowCompleted{state_.run_id, WorkflowRunStatus::Failed}});
            !recorded) {
          return recorded;
        }
      }
      break;
    }
    // The node becomes Paused, not Failed, so it is not added to failed_nodes and its on_failure
    // edges stay inactive until the request has been dealt with.
    case FailurePolicy::PauseForIntervention: {
      node_state_->status = NodeRunStatus::Paused;
      InterventionRequest request = NewRequest(
          fmt::format("Node '{}' failed after {} attempt(s). Reply with retry, skip, continue, "
                      "or fail.",
                      node_->id, attempt_),
          "step_failure:" + message);
      const std::string request_id = request.id;
      state_.pending_interventions.push_back(std::move(request));
      state_.status = WorkflowRunStatus::Paused;
      if (auto recorded =
              Record({WorkflowEvent::InterventionRequested{request_id, node_->id, message}});
          !recorded) {
        return recorded;
      }
      break;
    }
  }
  return Save();
}

}  // namespace

// ---- Graph rules.

bool edge_activated(const WorkflowEdgeTransition& transition, NodeRunStatus source_status,
                    const ContextValues& context) {
  // In sum, a completed source activates always, on_success and a condition that holds; a failed
  // one always and on_failure; a skipped one only always; an unfinished one nothing.
  if (std::holds_alternative<WorkflowEdgeTransition::Always>(transition.value)) {
    return IsTerminal(source_status);
  }
  if (std::holds_alternative<WorkflowEdgeTransition::OnSuccess>(transition.value)) {
    return source_status == NodeRunStatus::Completed;
  }
  if (std::holds_alternative<WorkflowEdgeTransition::OnFailure>(transition.value)) {
    return source_status == NodeRunStatus::Failed;
  }
  const auto& condition = std::get<WorkflowEdgeTransition::Condition>(transition.value);
  // The status is tested first, so the expression is evaluated only for a completed source.
  // std::get above would throw for another alternative, but the three tests before it have ruled
  // those out.
  return source_status == NodeRunStatus::Completed &&
         evaluate_condition(condition.expression, context);
}

// Scans every edge of the definition, so it needs no graph; NodeStep falls back on it when the
// graph is not well formed.
std::vector<std::string> incoming_activated_sources(
    const std::vector<WorkflowEdgeDefinition>& edges, std::string_view node_id,
    const ContextValues& context, const NodeStates& states) {
  std::vector<std::string> sources;
  for (const WorkflowEdgeDefinition& edge : edges) {
    if (edge.to == node_id && EdgeActivated(edge, context, states)) sources.push_back(edge.from);
  }
  return sources;
}

// Stores pointers into definition.edges, so the definition must outlive the index and its edge
// list must not change. Edges to one target keep their definition order.
IncomingEdgeIndex::IncomingEdgeIndex(const WorkflowDefinition& definition) {
  for (const WorkflowEdgeDefinition& edge : definition.edges) {
    incoming_[edge.to].push_back(&edge);
  }
}

const std::vector<const WorkflowEdgeDefinition*>& IncomingEdgeIndex::of(
    const std::string& node_id) const {
  // Uses find so that a lookup adds no entry. The shared empty list is returned by reference, so
  // the result must not outlive the index.
  const auto it = incoming_.find(node_id);
  return it == incoming_.end() ? none_ : it->second;
}

// Turns ids into positions in definition.nodes. All ids are entered before the edges are read,
// because an edge may name a node defined anywhere in the list.
WorkflowGraph::WorkflowGraph(const WorkflowDefinition& definition)
    : definition_(definition),
      incoming_(definition.nodes.size()),
      outgoing_(definition.nodes.size()) {
  for (size_t i = 0; i < definition.nodes.size(); ++i) {
    // emplace keeps the first node of a repeated id, so find returns that one, but the graph is
    // marked as not well formed.
    if (!ids_.emplace(definition.nodes[i].id, i).second) well_formed_ = false;
  }
  for (const WorkflowEdgeDefinition& edge : definition.edges) {
    const auto from = find(edge.from);
    const auto to = find(edge.to);
    // An edge with an unknown end is left out of both lists, which is why an ill-formed graph must
    // not be used to judge readiness.
    if (!from || !to) {
      well_formed_ = false;
      continue;
    }
    incoming_[*to].push_back(&edge);
    // Parallel edges enter the target once each, so the waiting counts of ReadyQueue go up and
    // down by the same number.
    outgoing_[*from].push_back(*to);
  }
}

std::optional<size_t> WorkflowGraph::find(std::string_view id) const {
  const auto it = ids_.find(id);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

// Gives no queue when the graph is ill-formed or a node lacks a state. The queue keeps pointers to
// the states, so their map entries must stay in place while it is used.
std::optional<ReadyQueue> ReadyQueue::Make(const WorkflowGraph& graph, WorkflowRunState& state) {
  if (!graph.well_formed()) return std::nullopt;
  const auto& nodes = graph.definition().nodes;
  ReadyQueue queue(graph);
  queue.states_.reserve(nodes.size());
  for (const WorkflowNodeDefinition& node : nodes) {
    const auto it = state.node_states.find(node.id);
    if (it == state.node_states.end()) return std::nullopt;
    queue.states_.push_back(&it->second);
    queue.finished_.push_back(IsTerminal(it->second.status));
  }
  // waiting_ counts a node's incoming edges whose source is unfinished. For A -> C and B -> C with
  // A completed, C starts at 1 and drops to 0 when B finishes.
  queue.waiting_.assign(nodes.size(), 0);
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (queue.finished_[i]) continue;
    for (size_t target : graph.outgoing(i)) ++queue.waiting_[target];
  }
  // Has to follow the complete count; settling earlier could admit a node whose remaining sources
  // had not been counted yet.
  for (size_t i = 0; i < nodes.size(); ++i) queue.Settle(i);
  return queue;
}

// Keeps settled_ equal to the pending nodes that wait for no source. Settled is not yet ready:
// whether an edge is activated is left to Ready.
void ReadyQueue::Settle(size_t node) {
  if (states_[node]->status == NodeRunStatus::Pending && waiting_[node] == 0) {
    settled_.insert(node);
  } else {
    settled_.erase(node);
  }
}

// To be called after a node's status has changed. finished_ remembers what the counts already
// include, so a repeated call changes nothing, and a finished node that is reopened raises the
// counts of its targets again.
void ReadyQueue::Refresh(size_t node) {
  const bool finished = IsTerminal(states_[node]->status);
  if (finished != finished_[node]) {
    finished_[node] = finished;
    for (size_t target : graph_->outgoing(node)) {
      if (finished) {
        --waiting_[target];
      } else {
        ++waiting_[target];
      }
      Settle(target);
    }
  }
  // The node's own place changes too: starting takes it out of the set, and a scheduled retry puts
  // it back.
  Settle(node);
}

// Walks the settled nodes in definition order. For {1, 4}, no argument gives 1, then 1 gives 4 and
// 4 gives nothing; `after` need not be in the set any more, so 2 also gives 4.
std::optional<size_t> ReadyQueue::NextSettled(std::optional<size_t> after) const {
  const auto it = after ? settled_.upper_bound(*after) : settled_.begin();
  if (it == settled_.end()) return std::nullopt;
  return *it;
}

// Meant for settled nodes only. A false result for one means that it is unreachable, since no
// source is left that could still activate an edge.
bool ReadyQueue::Ready(size_t node, const ContextValues& context) const {
  const auto& incoming = graph_->incoming(node);
  if (incoming.empty()) return true;
  // Every source has finished; conditions are pure, so the first activated
  // edge decides.
  return std::any_of(incoming.begin(), incoming.end(), [&](const WorkflowEdgeDefinition* edge) {
    // The lookup cannot come back empty, because Make refuses a graph with an edge whose source is
    // not a node.
    const size_t source = *graph_->find(edge->from);
    return edge_activated(edge->transition, states_[source]->status, context);
  });
}

// Returns ids in definition order. One missing state fails the whole call, so no partial list is
// returned.
std::expected<std::vector<std::string>, std::string> ready_nodes(
    const WorkflowDefinition& definition, const IncomingEdgeIndex& incoming,
    const WorkflowRunState& state) {
  std::vector<std::string> ready;
  for (const WorkflowNodeDefinition& node : definition.nodes) {
    auto readiness = Classify(node, incoming, state);
    if (!readiness) return std::unexpected(std::move(readiness.error()));
    if (*readiness == Readiness::kReady) ready.push_back(node.id);
  }
  return ready;
}

// False covers three cases: ready, still waiting, and no longer pending.
std::expected<bool, std::string> is_unreachable(const WorkflowNodeDefinition& node,
                                                const IncomingEdgeIndex& incoming,
                                                const WorkflowRunState& state) {
  auto readiness = Classify(node, incoming, state);
  if (!readiness) return std::unexpected(std::move(readiness.error()));
  return *readiness == Readiness::kUnreachable;
}

// ---- Task attempt and node step.

std::filesystem::path task_workspace_path(const std::filesystem::path& runs_dir,
                                          std::string_view run_id, std::string_view node_id) {
  // Joins the parts unchecked. An absolute last part would replace everything before it, so
  // callers should check both names first, as run_task_attempt does.
  return runs_dir / run_id / "tasks" / node_id;
}

// Leaves the run state unchanged and returns the output for NodeStep to store. The order is input,
// prompt, workspace, runner, output, so a bad transform or an oversized prompt fails before a
// directory is made or an agent is called.
std::expected<json::Value, std::string> run_task_attempt(const WorkflowRuntime& runtime,
                                                         const WorkflowRunState& state,
                                                         const WorkflowNodeDefinition& node,
                                                         const TaskDefinition& task,
                                                         uint64_t attempt,
                                                         std::string_view session_id) {
  const ContextValues& context = state.context.values;

  json::Value input;
  // Without bindings the task gets the run's "input" entry as it is, or {} when there is none.
  if (task.input_bindings.empty()) {
    const auto it = context.find("input");
    input = it != context.end() ? it->second : json::Value::object();
  } else {
    input = json::Value::object();
    for (const auto& [name, path] : task.input_bindings) {
      // A binding whose path is not found still appears, as null, so every bound name exists in
      // the input.
      input[name] = lookup_path(context, path).value_or(json::Value());
    }
  }
  if (task.input_transform) {
    auto transformed = apply_transform(runtime.transforms(), *task.input_transform, input, context);
    if (!transformed) return std::unexpected(std::move(transformed.error()));
    input = std::move(*transformed);
  }

  // The prompt counts against the run's bound like its context: a template
  // that repeats a large value must not build a text many times the
  // context's size.
  const size_t limit = max_run_context_bytes();
  std::optional<std::string> rendered = render_template(task.prompt, input, context, limit);
  if (!rendered) {
    return std::unexpected(
        fmt::format("Workflow prompt would exceed {} bytes at node '{}'.", limit, node.id));
  }
  const std::string prompt = std::move(*rendered);
  const WorkflowTaskContext task_context{state.workflow_id, state.run_id, node.id, attempt};

  auto workspace_failed = [](std::string_view error) {
    return std::unexpected(fmt::format("Failed to create workflow task workspace: {}", error));
  };
  // Both names become path components, so they are checked before the directory is created.
  if (auto ok = check_run_id(state.run_id); !ok) return workspace_failed(ok.error());
  if (auto ok = CheckWorkspaceName(node.id); !ok) return workspace_failed(ok.error());
  const std::filesystem::path workspace =
      task_workspace_path(runtime.runs_dir(), state.run_id, node.id);
  if (auto made = CurrentEnv()->CreateDirAll(workspace); !made) {
    return workspace_failed(made.error());
  }

  auto result = runtime.task_runner().run_task(task.target, task_context, workspace, prompt);
  if (!result) return std::unexpected(std::move(result.error()));

  json::Value output = std::move(result->output);
  if (task.output_transform) {
    // The context here is still the one from before this node, as its own output is stored only in
    // Succeed.
    auto transformed =
        apply_transform(runtime.transforms(), *task.output_transform, output, context);
    if (!transformed) return std::unexpected(std::move(transformed.error()));
    output = std::move(*transformed);
  }
  // Tested after the transform, so a transform that returns null gets this default object too.
  // Only the output member was moved out of the result; agent_id and content are still intact.
  if (output.is_null()) {
    output = json::Value::object();
    output["agent_id"] = result->agent_id;
    output["attempt"] = attempt;
    output["content"] = result->content;
    output["session_id"] = std::string(session_id);
  }
  return output;
}

std::expected<void, std::string> execute_node(const WorkflowRuntime& runtime,
                                              const WorkflowGraph& graph,
                                              WorkflowRunState& state, std::string_view node_id,
                                              std::vector<WorkflowEvent>& events) {
  return NodeStep(runtime, graph, state, events).Run(node_id);
}

std::optional<size_t> parse_max_run_context_bytes(std::string_view text) {
  const std::optional<size_t> value = parse_decimal_size(text);
  // An empty optional does not equal 0, so unreadable text falls through to the return below, and
  // both cases come out as no value.
  if (value == 0) return std::nullopt;
  return value;
}

// The override is looked at on each call, but the environment only once, on the first call without
// an override; later changes to the variable have no effect.
size_t max_run_context_bytes() {
  if (const size_t forced = g_context_bytes_override.load(std::memory_order_relaxed)) {
    return forced;
  }
  static const size_t from_environment = [] {
    const char* text = std::getenv("VESK_MAX_RUN_CONTEXT_BYTES");
    if (text == nullptr) return kDefaultMaxRunContextBytes;
    // An unset variable, unreadable text and 0 all lead to the default.
    return parse_max_run_context_bytes(text).value_or(kDefaultMaxRunContextBytes);
  }();
  return from_environment;
}

// Keeps the value it replaces, so scopes can be nested as long as they end in reverse order.
// Passing 0 suspends an outer override.
ScopedMaxRunContextBytesForTesting::ScopedMaxRunContextBytesForTesting(size_t bytes)
    : previous_(g_context_bytes_override.exchange(bytes, std::memory_order_relaxed)) {}

ScopedMaxRunContextBytesForTesting::~ScopedMaxRunContextBytesForTesting() {
  g_context_bytes_override.store(previous_, std::memory_order_relaxed);
}

// Keeps the order of first failure and lists a node once, however often it fails.
void add_failed_node(WorkflowRunState& state, const std::string& node_id) {
  if (std::find(state.failed_nodes.begin(), state.failed_nodes.end(), node_id) ==
      state.failed_nodes.end()) {
    state.failed_nodes.push_back(node_id);
  }
}

}  // namespace vesk
