/*
 * Turns workflow definitions, run states, interventions and events into JSON text by pushing keys
 * and values through a json::Writer in a fixed order. The record writers append to a writer owned
 * by the caller, so they nest: a definition writes its nodes, a node its task. The whole-text
 * functions create the writer, choose compact or pretty style and take the result.
 * RunStateRenderer builds the pretty text of a run state from kept pieces and renders input,
 * context values and node states again only when they differ from the last call. Its hand-written
 * layout has to stay in step with write_run_state, member for member.
 */
#include "core/workflow/model.h"

namespace vesk {

using json::Writer;

namespace {

// Joins several lambdas into one callable for std::visit. A variant alternative that no lambda
// accepts stops the build, so the visits below cannot silently drop a new one, unlike the tag
// tables, which go by position.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Lets Overloaded{...} take its base classes from the lambdas passed, whose types cannot be
// spelled out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Like the other entry helpers, writes a key and its value as one member, so the writer must be
// inside an open object.
void StringEntry(Writer& w, std::string_view key, std::string_view value) {
  w.Key(key);
  w.String(value);
}

// The key is written whether or not there is a value, so a missing value does not remove the
// member.
void OptionalStringEntry(Writer& w, std::string_view key, const std::optional<std::string>& value) {
  w.Key(key);
  w.OptionalString(value);
}

void CountEntry(Writer& w, std::string_view key, uint64_t value) {
  w.Key(key);
  w.Uint(value);
}

// Timestamps are 128 bits wide; passed through CountEntry, they would lose their upper half to its
// uint64_t parameter.
void TimestampEntry(Writer& w, std::string_view key, u128 value) {
  w.Key(key);
  w.Uint128(value);
}

void OptionalTimestampEntry(Writer& w, std::string_view key, const std::optional<u128>& value) {
  w.Key(key);
  w.OptionalUint128(value);
}

void StringListEntry(Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.Key(key);
  w.StringList(list);
}

// The "value" member is a single string for an agent id but a list for capabilities, so a reader
// has to look at "type" first.
void WriteTarget(Writer& w, const TaskTarget& target) {
  w.BeginObject();
  StringEntry(w, "type", task_target_tag(target));
  std::visit(Overloaded{
                 [&](const TaskTarget::AgentId& t) { StringEntry(w, "value", t.agent_id); },
                 [&](const TaskTarget::Capabilities& t) {
                   StringListEntry(w, "value", t.capabilities);
                 },
             },
             target.value);
  w.EndObject();
}

// Only a condition gets a "value", its expression. The other transitions are just
// {"type":"always"} and the like, with the key left out rather than null.
void WriteTransition(Writer& w, const WorkflowEdgeTransition& transition) {
  w.BeginObject();
  StringEntry(w, "type", transition_tag(transition));
  if (const auto* c = std::get_if<WorkflowEdgeTransition::Condition>(&transition.value)) {
    StringEntry(w, "value", c->expression);
  }
  w.EndObject();
}

// Nothing is closed here, so `write` must produce one complete JSON value and end each object and
// array it begins.
std::string Compact(auto&& write) {
  Writer w(Writer::Style::kCompact);
  write(w);
  return w.Take();
}

std::string Pretty(auto&& write) {
  Writer w(Writer::Style::kPretty);
  write(w);
  return w.Take();
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new one. The return after it gives any value outside the enumerators a defined text.
std::string_view failure_policy_text(FailurePolicy policy) {
  switch (policy) {
    case FailurePolicy::ContinueBestEffort:
      return "continue_best_effort";
    case FailurePolicy::FailWorkflow:
      return "fail_workflow";
    case FailurePolicy::PauseForIntervention:
      return "pause_for_intervention";
  }
  return "continue_best_effort";
}

// Index 0 stands for the agent id and any other index for capabilities, so swapping the
// alternatives in the variant would swap the tags without a build error.
std::string_view task_target_tag(const TaskTarget& target) {
  return target.value.index() == 0 ? "agent_id" : "capabilities";
}

// The table is indexed by the position of the alternative held, so it must list the tags in the
// order the variant declares its alternatives: index 2 gives "human_gate". Reordering the
// alternatives still compiles but labels nodes wrongly.
std::string_view node_kind_tag(const WorkflowNodeKind& kind) {
  static constexpr std::string_view kTags[] = {"task", "decision", "human_gate", "transform",
                                               "join"};
  return kTags[kind.value.index()];
}

// Bound to the order of the alternatives as well. WriteTransition finds a condition by type, so a
// shifted table would put an expression under another tag.
std::string_view transition_tag(const WorkflowEdgeTransition& transition) {
  static constexpr std::string_view kTags[] = {"always", "on_success", "on_failure",
                                               "condition"};
  return kTags[transition.value.index()];
}

// A value outside the enumerators reads as "pending".
std::string_view run_status_text(WorkflowRunStatus status) {
  switch (status) {
    case WorkflowRunStatus::Pending:
      return "pending";
    case WorkflowRunStatus::Running:
      return "running";
    case WorkflowRunStatus::Paused:
      return "paused";
    case WorkflowRunStatus::Failed:
      return "failed";
    case WorkflowRunStatus::Completed:
      return "completed";
    case WorkflowRunStatus::CompletedWithFailures:
      return "completed_with_failures";
  }
  return "pending";
}

std::string_view node_status_text(NodeRunStatus status) {
  switch (status) {
    case NodeRunStatus::Pending:
      return "pending";
    case NodeRunStatus::Running:
      return "running";
    case NodeRunStatus::Completed:
      return "completed";
    case NodeRunStatus::Failed:
      return "failed";
    case NodeRunStatus::Skipped:
      return "skipped";
    case NodeRunStatus::Paused:
      return "paused";
  }
  return "pending";
}

// Any value other than Resolved reads as "pending".
std::string_view intervention_status_text(InterventionStatus status) {
  return status == InterventionStatus::Resolved ? "resolved" : "pending";
}

// One name per event alternative, in declaration order. A new event needs its name at the same
// position here and a lambda in write_event.
std::string_view event_type_text(const WorkflowEvent& event) {
  static constexpr std::string_view kTypes[] = {
      "workflow_started",      "node_ready",      "node_started",
      "node_completed",        "node_failed",     "node_retry_scheduled",
      "node_skipped",          "intervention_requested",
      "intervention_resolved", "workflow_paused", "workflow_completed",
  };
  return kTypes[event.value.index()];
}

// Puts the input under the key where paths such as "input.a" start, since the first segment of a
// path names a context value. An "input" already there is replaced whole, not merged.
void insert_input_key(ContextValues& values, json::Value value) {
  values.insert_or_assign("input", std::move(value));
}

// ---- Entry writers.

void write_retry_policy_entry(Writer& w, const std::optional<RetryPolicy>& policy) {
  // The key is written even without a policy, with null as its value, so "no policy set here" can
  // be read from the text.
  w.Key("retry_policy");
  if (!policy) {
    w.Null();
    return;
  }
  w.BeginObject();
  CountEntry(w, "max_attempts", policy->max_attempts);
  w.EndObject();
}

void write_failure_policy_entry(Writer& w, const std::optional<FailurePolicy>& policy) {
  w.Key("failure_policy");
  if (policy) {
    w.String(failure_policy_text(*policy));
  } else {
    w.Null();
  }
}

void write_run_status_entry(Writer& w, WorkflowRunStatus status) {
  StringEntry(w, "status", run_status_text(status));
}

// Gives "context": {"values": {...}}, with the values in the map's key order.
// RunStateRenderer::Render writes both opening braces by hand, so a member added to the context
// here has to be added there too.
void write_context_entry(Writer& w, const WorkflowContext& context) {
  w.Key("context");
  w.BeginObject();
  w.Key("values");
  w.BeginObject();
  for (const auto& [key, value] : context.values) {
    w.Key(key);
    w.Json(value);
  }
  w.EndObject();
  w.EndObject();
}

// ---- Record writers.

void write_task_definition(Writer& w, const TaskDefinition& task) {
  w.BeginObject();
  StringEntry(w, "id", task.id);
  w.Key("target");
  WriteTarget(w, task.target);
  StringEntry(w, "prompt", task.prompt);
  // Becomes an object from binding name to path. The paths are written as text; none is looked up
  // here.
  w.Key("input_bindings");
  w.BeginObject();
  for (const auto& [name, path] : task.input_bindings) StringEntry(w, name, path);
  w.EndObject();
  OptionalStringEntry(w, "input_transform", task.input_transform);
  OptionalStringEntry(w, "output_transform", task.output_transform);
  OptionalStringEntry(w, "output_key", task.output_key);
  write_retry_policy_entry(w, task.retry_policy);
  write_failure_policy_entry(w, task.failure_policy);
  w.EndObject();
}

// The members of the kind go straight into the node object, between "kind" and "output_key", not
// into an object of their own. A decision gives "id", "kind", "condition", "output_key" and then
// the policies, so a reader needs "kind" to know which members to expect.
void write_node(Writer& w, const WorkflowNodeDefinition& node) {
  w.BeginObject();
  StringEntry(w, "id", node.id);
  StringEntry(w, "kind", node_kind_tag(node.kind));
  std::visit(Overloaded{
                 [&](const WorkflowNodeKind::Task& k) {
                   // Both keys are written for a task node, whether it refers to a task by id,
                   // carries the definition itself, or both; "task" is null when no definition is
                   // held.
                   OptionalStringEntry(w, "task_id", k.task_id);
                   w.Key("task");
                   if (k.task) {
                     write_task_definition(w, *k.task);
                   } else {
                     w.Null();
                   }
                 },
                 [&](const WorkflowNodeKind::Decision& k) {
                   StringEntry(w, "condition", k.condition);
                 },
                 [&](const WorkflowNodeKind::HumanGate& k) { StringEntry(w, "prompt", k.prompt); },
                 [&](const WorkflowNodeKind::Transform& k) {
                   StringEntry(w, "transform_id", k.transform_id);
                   OptionalStringEntry(w, "input_key", k.input_key);
                 },
                 [&](const WorkflowNodeKind::Join&) {},
             },
             node.kind.value);
  OptionalStringEntry(w, "output_key", node.output_key);
  write_retry_policy_entry(w, node.retry_policy);
  write_failure_policy_entry(w, node.failure_policy);
  w.EndObject();
}

void write_edge(Writer& w, const WorkflowEdgeDefinition& edge) {
  w.BeginObject();
  StringEntry(w, "from", edge.from);
  StringEntry(w, "to", edge.to);
  w.Key("transition");
  WriteTransition(w, edge.transition);
  w.EndObject();
}

void write_definition(Writer& w, const WorkflowDefinition& definition) {
  w.BeginObject();
  StringEntry(w, "id", definition.id);
  StringEntry(w, "name", definition.name);
  w.Key("nodes");
  w.BeginArray();
  for (const auto& node : definition.nodes) write_node(w, node);
  w.EndArray();
  w.Key("edges");
  w.BeginArray();
  for (const auto& edge : definition.edges) write_edge(w, edge);
  w.EndArray();
  // Policies are written at the level that holds them. A node without one keeps null and is not
  // filled in from the definition.
  write_retry_policy_entry(w, definition.retry_policy);
  write_failure_policy_entry(w, definition.failure_policy);
  w.EndObject();
}

// SameNodeState has to compare each field written here, as it decides whether RunStateRenderer
// reuses old text. A field added only here would keep showing its old value until some other field
// changed.
void write_node_state(Writer& w, const NodeRunState& state) {
  w.BeginObject();
  StringEntry(w, "node_id", state.node_id);
  StringEntry(w, "status", node_status_text(state.status));
  CountEntry(w, "attempts", state.attempts);
  OptionalTimestampEntry(w, "started_at", state.started_at);
  OptionalTimestampEntry(w, "completed_at", state.completed_at);
  OptionalStringEntry(w, "last_error", state.last_error);
  StringEntry(w, "output_key", state.output_key);
  w.Key("output");
  // A missing output and an output that holds JSON null give the same text.
  if (state.output) {
    w.Json(*state.output);
  } else {
    w.Null();
  }
  StringListEntry(w, "activated_incoming", state.activated_incoming);
  OptionalStringEntry(w, "session_id", state.session_id);
  w.EndObject();
}

void write_intervention(Writer& w, const InterventionRequest& request) {
  w.BeginObject();
  StringEntry(w, "id", request.id);
  StringEntry(w, "workflow_id", request.workflow_id);
  StringEntry(w, "run_id", request.run_id);
  StringEntry(w, "node_id", request.node_id);
  StringEntry(w, "prompt", request.prompt);
  StringEntry(w, "reason", request.reason);
  OptionalStringEntry(w, "response", request.response);
  StringEntry(w, "status", intervention_status_text(request.status));
  TimestampEntry(w, "created_at", request.created_at);
  OptionalTimestampEntry(w, "resolved_at", request.resolved_at);
  w.EndObject();
}

// Writes a bare array without a key, so it can serve both as a whole text and as the value of
// "pending_interventions".
void write_interventions(Writer& w, const std::vector<InterventionRequest>& requests) {
  w.BeginArray();
  for (const auto& request : requests) write_intervention(w, request);
  w.EndArray();
}

namespace {

// The run state's first members, up to "updated_at", into its open object.
void WriteRunStateHead(Writer& w, const WorkflowRunState& state) {
  // The caller begins the object and adds the remaining members. Sharing these lines gives
  // write_run_state and RunStateRenderer::Render the same beginning.
  StringEntry(w, "workflow_id", state.workflow_id);
  StringEntry(w, "run_id", state.run_id);
  write_run_status_entry(w, state.status);
  TimestampEntry(w, "created_at", state.created_at);
  TimestampEntry(w, "updated_at", state.updated_at);
}

}  // namespace

void write_run_state(Writer& w, const WorkflowRunState& state) {
  w.BeginObject();
  WriteRunStateHead(w, state);
  w.Key("input");
  w.Json(state.input);
  write_context_entry(w, state.context);
  w.Key("node_states");
  w.BeginObject();
  for (const auto& [node_id, node_state] : state.node_states) {
    w.Key(node_id);
    write_node_state(w, node_state);
  }
  w.EndObject();
  w.Key("pending_interventions");
  write_interventions(w, state.pending_interventions);
  StringListEntry(w, "failed_nodes", state.failed_nodes);
  w.EndObject();
}

// Gives one flat object with "type" first, for example
// {"type":"node_failed","node_id":"a","error":"x"}. The type comes from a table by position and
// the members from the visit by C++ type, so the two have to agree.
void write_event(Writer& w, const WorkflowEvent& event) {
  using E = WorkflowEvent;
  w.BeginObject();
  StringEntry(w, "type", event_type_text(event));
  std::visit(Overloaded{
                 [&](const E::WorkflowStarted& e) {
                   StringEntry(w, "workflow_id", e.workflow_id);
                   StringEntry(w, "run_id", e.run_id);
                 },
                 [&](const E::NodeReady& e) { StringEntry(w, "node_id", e.node_id); },
                 [&](const E::NodeStarted& e) {
                   StringEntry(w, "node_id", e.node_id);
                   CountEntry(w, "attempt", e.attempt);
                 },
                 [&](const E::NodeCompleted& e) {
                   StringEntry(w, "node_id", e.node_id);
                   StringEntry(w, "output_key", e.output_key);
                 },
                 [&](const E::NodeFailed& e) {
                   StringEntry(w, "node_id", e.node_id);
                   StringEntry(w, "error", e.error);
                 },
                 [&](const E::NodeRetryScheduled& e) {
                   StringEntry(w, "node_id", e.node_id);
                   CountEntry(w, "attempt", e.attempt);
                   StringEntry(w, "error", e.error);
                 },
                 [&](const E::NodeSkipped& e) { StringEntry(w, "node_id", e.node_id); },
                 [&](const E::InterventionRequested& e) {
                   StringEntry(w, "intervention_id", e.intervention_id);
                   StringEntry(w, "node_id", e.node_id);
                   StringEntry(w, "reason", e.reason);
                 },
                 [&](const E::InterventionResolved& e) {
                   StringEntry(w, "intervention_id", e.intervention_id);
                   StringEntry(w, "node_id", e.node_id);
                 },
                 [&](const E::WorkflowPaused& e) {
                   StringEntry(w, "run_id", e.run_id);
                   StringEntry(w, "reason", e.reason);
                 },
                 [&](const E::WorkflowCompleted& e) {
                   StringEntry(w, "run_id", e.run_id);
                   write_run_status_entry(w, e.status);
                 },
             },
             event.value);
  w.EndObject();
}

// ---- Whole texts.

std::string write_definition_pretty(const WorkflowDefinition& definition) {
  return Pretty([&](Writer& w) { write_definition(w, definition); });
}

std::string write_definition_compact(const WorkflowDefinition& definition) {
  return Compact([&](Writer& w) { write_definition(w, definition); });
}

std::string write_run_state_pretty(const WorkflowRunState& state) {
  return Pretty([&](Writer& w) { write_run_state(w, state); });
}

std::string write_run_state_compact(const WorkflowRunState& state) {
  return Compact([&](Writer& w) { write_run_state(w, state); });
}

std::string write_interventions_pretty(const std::vector<InterventionRequest>& requests) {
  return Pretty([&](Writer& w) { write_interventions(w, requests); });
}

namespace {

// The text of the member `key` of an object `depth` levels deep (the state
// object itself is depth 1), exactly as the pretty writer puts it after the
// opening brace or a ',': line break, indentation, key, ": " and value.
template <class WriteValue>
std::string MemberText(size_t depth, std::string_view key, WriteValue&& write_value) {
  // The outer objects only bring the writer to the right indentation, and their text is cut off
  // below. For depth 2 the writer first holds an object whose "-" member opens a second one; the
  // kept text then starts with a line break and four spaces. For depth 1 the loop does not run.
  Writer w(Writer::Style::kPretty);
  for (size_t level = 1; level < depth; ++level) {
    w.BeginObject();
    w.Key("-");
  }
  w.BeginObject();
  // Measured after the brace but before the key, so the line break and indentation belong to the
  // kept text. Being the first member of its object, it gets no ',' in front; callers add that
  // themselves.
  const size_t start = w.text().size();
  w.Key(key);
  write_value(w);
  // The objects around the member are still open here, so the kept text ends with the value and
  // has no closing braces of theirs.
  return w.text().substr(start);
}

// Covers each field that write_node_state writes. The has_value comparison comes before the
// values, so once a.output is known to be set, b.output is set too and both can be dereferenced.
bool SameNodeState(const NodeRunState& a, const NodeRunState& b) {
  return a.node_id == b.node_id && a.status == b.status && a.attempts == b.attempts &&
         a.started_at == b.started_at && a.completed_at == b.completed_at &&
         a.last_error == b.last_error && a.output_key == b.output_key &&
         a.output.has_value() == b.output.has_value() &&
         (!a.output || json::SameValue(*a.output, *b.output)) &&
         a.activated_incoming == b.activated_incoming && a.session_id == b.session_id;
}

// Brings `parts` in line with `values` (both in key order), rendering only
// the members whose value is no longer written alike, and appends the
// object's members to `out` separated by ','. True when there is any.
template <class T, class Parts, class Same, class Render>
bool SyncMembers(const std::map<std::string, T>& values, Parts& parts, Same&& same,
                 Render&& render, std::string& out) {
  // Walks the kept parts alongside the values in one pass, which works only because both are
  // sorted alike. With parts a, c and values b, c: a is below b and is erased, b is inserted
  // before c, and c meets c and is merely compared.
  auto part = parts.begin();
  bool any = false;
  for (const auto& [key, value] : values) {
    while (part != parts.end() && part->first < key) part = parts.erase(part);
    // The smaller keys are gone, so `part` is at the first kept key not below this one, or at the
    // end; a different key means the value is new. emplace_hint returns the inserted element, so
    // the steps below treat new and kept parts alike.
    if (part == parts.end() || part->first != key) {
      part = parts.emplace_hint(part, key, typename Parts::mapped_type{value, render(key, value)});
    } else if (!same(part->second.value, value)) {
      // The stored copy is what the next call compares against, so it has to change together with
      // the text.
      part->second.value = value;
      part->second.text = render(key, value);
    }
    if (any) out += ',';
    out += part->second.text;
    any = true;
    ++part;
  }
  // Parts left over have keys above the last value and are no longer in the map. With no values at
  // all, this removes every part.
  parts.erase(part, parts.end());
  return any;
}

}  // namespace

// The returned reference is to text_, which the next call overwrites, so a caller who needs the
// text longer has to copy it. Each call also updates the kept parts, so one renderer must not be
// used by two threads at once. States of different runs may follow each other, since a part is
// compared before it is reused.
const std::string& RunStateRenderer::Render(const WorkflowRunState& state) {
  {
    Writer w(Writer::Style::kPretty);
    w.BeginObject();
    WriteRunStateHead(w, state);
    // Taken while the object is still open: the text stops after the value of "updated_at", and
    // all that follows is appended by hand, down to the last brace.
    text_ = w.Take();
  }
  // On the first call input_ is empty, which forces a rendering. Later an unchanged input costs a
  // comparison instead of being written again.
  if (!input_ || !json::SameValue(input_->value, state.input)) {
    input_ = Part<json::Value>{state.input,
                               MemberText(1, "input", [&](Writer& w) { w.Json(state.input); })};
  }
  // The part brings its own line break and indentation, so a bare ',' is enough to join it.
  text_ += ',';
  text_ += input_->text;

  // "context": {"values": {...}}, the values three levels deep.
  text_ += ",\n  \"context\": {\n    \"values\": {";
  const bool any_value = SyncMembers(
      state.context.values, values_, json::SameValue,
      [](const std::string& key, const json::Value& value) {
        return MemberText(3, key, [&](Writer& w) { w.Json(value); });
      },
      text_);
  // After members, each closing brace goes on a line of its own, at four and then two spaces.
  // Without any, the inner object closes right behind its opening brace and reads {}.
  text_ += any_value ? "\n    }\n  }" : "}\n  }";

  text_ += ",\n  \"node_states\": {";
  // Node states sit one level higher than context values, inside the state and "node_states",
  // hence depth 2 and a single closing brace.
  const bool any_node = SyncMembers(
      state.node_states, nodes_, SameNodeState,
      [](const std::string& key, const NodeRunState& node_state) {
        return MemberText(2, key, [&](Writer& w) { write_node_state(w, node_state); });
      },
      text_);
  text_ += any_node ? "\n  }" : "}";

  text_ += ',';
  // The interventions and the failed nodes are rendered on each call; no copy of them is kept to
  // compare with.
  text_ += MemberText(1, "pending_interventions",
                      [&](Writer& w) { write_interventions(w, state.pending_interventions); });
  text_ += ',';
  text_ += MemberText(1, "failed_nodes", [&](Writer& w) { w.StringList(state.failed_nodes); });
  text_ += "\n}";
  return text_;
}

std::string write_event_compact(const WorkflowEvent& event) {
  return Compact([&](Writer& w) { write_event(w, event); });
}

std::string write_string_list_compact(const std::vector<std::string>& texts) {
  return json::StringListCompact(texts);
}

// ---- Replies.

std::string workflow_response_to_json(const WorkflowResponse& response) {
  // The reply carries the status, the context and the events, but neither node states nor
  // interventions; those are in the run state text.
  return Compact([&](Writer& w) {
    w.BeginObject();
    StringEntry(w, "workflow_id", response.workflow_id);
    StringEntry(w, "run_id", response.run_id);
    write_run_status_entry(w, response.status);
    write_context_entry(w, response.context);
    w.Key("events");
    w.BeginArray();
    for (const auto& event : response.events) write_event(w, event);
    w.EndArray();
    w.EndObject();
  });
}

std::string run_state_to_json(const WorkflowRunState& state) {
  return write_run_state_compact(state);
}

// Each definition becomes a compact text of its own, and these texts are then listed as strings,
// not as nested objects, so a reader has to parse each element once more. They follow the key
// order of the map; the keys themselves are not written.
std::string definition_list_to_json(const std::map<std::string, WorkflowDefinition>& definitions) {
  std::vector<std::string> texts;
  texts.reserve(definitions.size());
  for (const auto& [id, definition] : definitions) {
    texts.push_back(write_definition_compact(definition));
  }
  return write_string_list_compact(texts);
}

// Here the states are nested as objects in one array, unlike the strings of
// definition_list_to_json. The order of the vector is kept, and an empty one gives an empty array.
std::string run_list_to_json(const std::vector<WorkflowRunState>& states) {
  return Compact([&](Writer& w) {
    w.BeginArray();
    for (const auto& state : states) write_run_state(w, state);
    w.EndArray();
  });
}

}  // namespace vesk
