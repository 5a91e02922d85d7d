/*
 * Turns JSON text into workflow definitions, tasks, requests and run states, with errors returned
 * as values. The whole-text functions hand a record reader to ReadWhole, and each record reader
 * pairs keys with small readers that write straight into the struct being filled. Most values are
 * read in one pass from the Reader, but a value whose meaning depends on a tag not yet seen is
 * held as a Kept tree and decoded later. For that reason tasks, targets and policies have two
 * readers, one over text and one over Kept, and both must accept the same shapes. Variant names
 * are matched by position in constant arrays, so those positions tie together the casts, the
 * switches and the literal index tests.
 */
#include "core/workflow/reading.h"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <span>
#include <utility>

#include "core/json/record.h"
#include "core/json/tree.h"

namespace vesk {

using json::Error;
using json::Field;
using json::Kept;
using json::Reader;
using json::RecordSpec;
using json::Result;
using json::Status;

namespace {

// The variant names of each enumeration, in variant order. Constant arrays,
// with nothing to destroy: a worker may still read them while the process
// exits and runs the destructors of static objects.
using Names = std::span<const std::string_view>;

// The position found here is cast directly to FailurePolicy, so the order must match the
// enumerators. For example, "fail_workflow" is found at 1 and becomes the enumerator with value 1.
constexpr std::array<std::string_view, 3> kFailurePolicyNames = {
    "continue_best_effort", "fail_workflow", "pause_for_intervention"};
// Position 3, "condition", is the one transition with data. The transition readers test for the
// literal 3, so moving or inserting names means changing those tests and UnitTransition as well.
constexpr std::array<std::string_view, 4> kTransitionNames = {"always", "on_success",
                                                              "on_failure", "condition"};
// Position 0 selects AgentId and any other position selects Capabilities in the value readers, so
// a third name would need its own branch there.
constexpr std::array<std::string_view, 2> kTargetNames = {"agent_id", "capabilities"};
// read_node_kind switches on these positions, and its range error spells out the count of 5 in
// text. A new kind needs a new case and a new message.
constexpr std::array<std::string_view, 5> kNodeKindNames = {"task", "decision", "human_gate",
                                                            "transform", "join"};
// Run and node statuses share words but not positions: "paused" is 2 here and 5 in the node list.
// Each array must therefore be used only with its own enumeration.
constexpr std::array<std::string_view, 6> kRunStatusNames = {
    "pending", "running", "paused", "failed", "completed", "completed_with_failures"};
constexpr std::array<std::string_view, 6> kNodeStatusNames = {
    "pending", "running", "completed", "failed", "skipped", "paused"};
constexpr std::array<std::string_view, 2> kInterventionStatusNames = {"pending", "resolved"};

// Names the expected type in error messages, both when the value is neither object nor array and
// when an array is too short.
constexpr std::string_view kTransitionText = "adjacently tagged enum WorkflowEdgeTransition";
constexpr std::string_view kTargetText = "adjacently tagged enum TaskTarget";

// Carries an error from a Result of one type into a function returning another. It moves the error
// out, so call it only on a result already found to have failed, and do not use that result's
// error afterwards.
template <class T>
std::unexpected<Error> Propagate(Result<T>& result) {
  return std::unexpected(std::move(result.error()));
}

// ---------------------------------------------------------------------------
// Small text readers.

Status ReadText(Reader& r, std::string& out) { return json::Assign(r.ReadString(), out); }

Status ReadOptionalText(Reader& r, std::optional<std::string>& out) {
  return json::ReadOptional<std::string>(r, out, [](Reader& e) { return e.ReadString(); });
}

Status ReadOptionalTime(Reader& r, std::optional<u128>& out) {
  return json::ReadOptional<u128>(r, out, [](Reader& e) { return e.ReadU128(); });
}

Status ReadCount(Reader& r, uint64_t& out) { return json::Assign(r.ReadU64("usize"), out); }

// ---------------------------------------------------------------------------
// Adjacently tagged enumerations read from text: {"type": t, "value": v} in
// either order (other keys skipped), or [t, v]. A value met before the type
// is kept until the type is known.

struct AdjacentSpec {
  // Quoted as the expectation in wrong-type and short-array errors.
  std::string_view enum_text;
  // The type in the object form and in the array form.
  std::function<Result<size_t>(Reader&)> read_type;
  // Both tag callbacks return a variant index that is handed unchanged to the callbacks below, so
  // the two must number the variants alike.
  std::function<Result<size_t>(Reader&)> read_name;
  // Whether the variant carries no value ("value" may then be left out).
  std::function<bool(size_t)> is_unit;
  // The value, read from the text or from a kept value (no place).
  std::function<Status(Reader&, size_t)> read_value;
  // At most one of the two value callbacks runs for a given input, depending on whether the type
  // came before the value. They must store the same result for the same value.
  std::function<Status(const Kept&, size_t)> read_kept_value;
};

// Walks the keys once and decodes the value as soon as both parts are known. With {"value": "a",
// "type": "agent_id"}, "a" goes into held, the type gives variant 0, and read_kept_value then
// receives both. With the keys the other way round nothing is held and read_value takes the value
// from the text.
Status VisitAdjacentObject(Reader& r, const AdjacentSpec& spec) {
  bool have_type = false;
  bool have_value = false;
  size_t variant = 0;
  std::optional<Kept> held;
  bool first = true;
  while (true) {
    auto key = r.NextKey(first);
    if (!key) return Propagate(key);
    // An empty key, as opposed to a failed read, marks the end of the object.
    if (!*key) break;
    if (**key == "type") {
      // The repeat is refused before its colon and value are read, so this error wins over any
      // mistake inside the second value.
      if (have_type) return json::Fail(json::DuplicateFieldMessage("type"));
      if (auto s = r.ParseColon(); !s) return s;
      auto type = spec.read_type(r);
      if (!type) return Propagate(type);
      variant = *type;
      have_type = true;
      // The value came first and has been waiting for its variant, so it is decoded now. No later
      // step would do it.
      if (held) {
        if (auto s = spec.read_kept_value(*held, variant); !s) return s;
        held.reset();
      }
    } else if (**key == "value") {
      if (have_value) return json::Fail(json::DuplicateFieldMessage("value"));
      if (auto s = r.ParseColon(); !s) return s;
      // Set in both branches, so a second "value" is refused whether the first was decoded at once
      // or held.
      have_value = true;
      if (have_type) {
        if (auto s = spec.read_value(r, variant); !s) return s;
      } else {
        // Without the variant there is no telling which shape is right, so the value is stored
        // whole and its shape is checked once the type arrives.
        auto kept = r.ReadKept();
        if (!kept) return Propagate(kept);
        held = std::move(*kept);
      }
    } else {
      if (auto s = r.ParseColon(); !s) return s;
      if (auto s = r.SkipValue(); !s) return s;
    }
  }
  // This check comes first because is_unit needs a real variant. An empty object is thus reported
  // as lacking "type", and so is one that has only a "value", whose held content is dropped
  // undecoded.
  if (!have_type) return json::Fail(json::MissingFieldMessage("type"));
  // For transitions, {"type": "always"} passes here, while {"type": "condition"} fails for want of
  // "value".
  if (!have_value && !spec.is_unit(variant)) {
    return json::Fail(json::MissingFieldMessage("value"));
  }
  return {};
}

// Reads the variant from the first element and its value from the second. Unlike the object form,
// the value may not be left out even for a variant without data: ["always"] fails with length 1,
// while ["always", null] is accepted.
Status VisitAdjacentArray(Reader& r, const AdjacentSpec& spec) {
  bool first = true;
  auto more = r.NextElement(first);
  if (!more) return Propagate(more);
  if (!*more) return json::Fail(json::InvalidLengthMessage(0, spec.enum_text));
  // The variant is read before the second element is looked for, so a bad name in a one-element
  // array is reported as a bad name and not as a short array.
  auto variant = spec.read_name(r);
  if (!variant) return Propagate(variant);
  more = r.NextElement(first);
  if (!more) return Propagate(more);
  if (!*more) return json::Fail(json::InvalidLengthMessage(1, spec.enum_text));
  return spec.read_value(r, *variant);
}

// Picks the form from the first character after whitespace. Anything but an opening brace or
// bracket is a type error, and the end of the text has its own message.
Status ReadAdjacent(Reader& r, const AdjacentSpec& spec) {
  auto p = r.SkipWhitespace();
  if (!p) return std::unexpected(r.ErrorAfterPeek("EOF while parsing a value"));
  if (*p != '{' && *p != '[') return std::unexpected(r.InvalidType(spec.enum_text));
  // Settled before VisitContainer runs, while the peeked character is still the opening one.
  const bool object = *p == '{';
  return json::VisitContainer(r, [&] {
    return object ? VisitAdjacentObject(r, spec) : VisitAdjacentArray(r, spec);
  });
}

// ---------------------------------------------------------------------------
// Kept values.

// A data-less enumeration value inside a kept value: a name, or a one-key
// object whose value is null or {}.
Result<size_t> ReadKeptEnum(const Kept& value, Names names) {
  // A bare name is the short form: "fail_workflow" and {"fail_workflow": null} both yield position
  // 1 in the failure policy names.
  if (value.is_string()) return json::tree::ReadIdentifier(value, names);
  if (!value.is_object()) {
    return json::Fail(json::InvalidTypeMessage(json::Describe(value), "string or map"));
  }
  // Zero keys name no variant and two would be ambiguous, so both are refused before a name is
  // looked up.
  if (value.entries.size() != 1) {
    return json::Fail(json::InvalidValueMessage("map", "map with a single key"));
  }
  const auto& [name, unit] = value.entries.front();
  // The key is wrapped as a string value so that it goes through the same lookup as a bare name.
  // An unknown name is therefore reported before an unsuitable value under it.
  auto variant = json::tree::ReadIdentifier(Kept::Str(name), names);
  if (!variant) return variant;
  const bool is_unit = unit.is_null() || (unit.is_object() && unit.entries.empty());
  if (!is_unit) return json::Fail(json::InvalidTypeMessage(json::Describe(unit), "unit"));
  return variant;
}

// Stores a string for variant 0 and a list of strings otherwise. The output is assigned only after
// the read succeeds, so a failure leaves it as it was.
Status ReadKeptTargetValue(const Kept& value, size_t variant, TaskTarget& out) {
  if (variant == 0) {
    auto id = json::tree::ReadString(value);
    if (!id) return Propagate(id);
    out.value = TaskTarget::AgentId{std::move(*id)};
  } else {
    auto list = json::tree::ReadStringList(value);
    if (!list) return Propagate(list);
    out.value = TaskTarget::Capabilities{std::move(*list)};
  }
  return {};
}

// Null is a valid way to say "no text" and clears the output. Any other value must be readable as
// a string.
Status ReadKeptOptionalText(const Kept& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  return json::Assign(json::tree::ReadString(value), out);
}

Status ReadKeptText(const Kept& value, std::string& out) {
  return json::Assign(json::tree::ReadString(value), out);
}

// ---------------------------------------------------------------------------
// Transitions and targets from text.

constexpr std::string_view kUnitTransitionTexts[] = {
    "unit variant WorkflowEdgeTransition::Always",
    "unit variant WorkflowEdgeTransition::OnSuccess",
    "unit variant WorkflowEdgeTransition::OnFailure",
};

// For a condition this stores the expression. For the other variants it only checks that the value
// is null and leaves the output alone, since read_edge_transition fills it afterwards. Variant 3
// must return first because kUnitTransitionTexts has entries for 0 to 2 only.
Status ReadTransitionValue(Reader& r, size_t variant, WorkflowEdgeTransition& out) {
  if (variant == 3) {
    std::string expression;
    if (auto s = ReadText(r, expression); !s) return s;
    out.value = WorkflowEdgeTransition::Condition{std::move(expression)};
    return {};
  }
  auto p = r.SkipWhitespace();
  if (!p) return std::unexpected(r.ErrorAfterPeek("EOF while parsing a value"));
  // An 'n' is enough to rule out a wrong type; whether the whole word is there is left to
  // EatLiteral.
  if (*p != 'n') return std::unexpected(r.InvalidType(kUnitTransitionTexts[variant]));
  return r.EatLiteral("null");
}

// Applies the rules of ReadTransitionValue to a value that came before its type. The same index
// limit holds: 3 has to be dealt with before the text table is used.
Status ReadKeptTransitionValue(const Kept& value, size_t variant, WorkflowEdgeTransition& out) {
  if (variant == 3) {
    auto expression = json::tree::ReadString(value);
    if (!expression) return Propagate(expression);
    out.value = WorkflowEdgeTransition::Condition{std::move(*expression)};
    return {};
  }
  if (!value.is_null()) {
    return json::Fail(
        json::InvalidTypeMessage(json::Describe(value), kUnitTransitionTexts[variant]));
  }
  return {};
}

// Expects 0, 1 or 2. The default branch would turn a condition's index 3 into OnFailure, so the
// caller must exclude it.
WorkflowEdgeTransition UnitTransition(size_t variant) {
  switch (variant) {
    case 0:
      return {WorkflowEdgeTransition::Always{}};
    case 1:
      return {WorkflowEdgeTransition::OnSuccess{}};
    default:
      return {WorkflowEdgeTransition::OnFailure{}};
  }
}

// ---------------------------------------------------------------------------
// Records from text.

Status ReadRetryPolicyField(Reader& r, std::optional<RetryPolicy>& out) {
  // The reader yields an optional inside a Result, so a null in the text is a success that stores
  // an empty optional.
  return json::Assign(deserialize_retry_policy(r), out);
}

Status ReadFailurePolicyField(Reader& r, std::optional<FailurePolicy>& out) {
  return json::Assign(read_optional_failure_policy(r), out);
}

// Replaces whatever the map held. When a name occurs twice the later path wins, and if a path
// cannot be read the entries before it remain in the map.
Status ReadBindings(Reader& r, std::map<std::string, std::string>& out) {
  out.clear();
  return json::ReadMap(r, "a map", [&](Reader& e, std::string&& name) -> Status {
    auto path = e.ReadString();
    if (!path) return Propagate(path);
    out.insert_or_assign(std::move(name), std::move(*path));
    return {};
  });
}

// Binds each key to a member of the caller's task, so members are filled in the order the text
// gives them and a failure can leave the task partly filled. Members held in std::optional are
// marked kOptional and the map kDefault, while id, target and prompt carry no flag.
// read_task_definition has the same table for kept values, so change the two together.
Status ReadTaskRecord(Reader& r, TaskDefinition& task) {
  const Field fields[] = {
      {"id", [&](Reader& e) { return ReadText(e, task.id); }},
      {"target", [&](Reader& e) { return json::Assign(deserialize_task_target(e), task.target); }},
      {"prompt", [&](Reader& e) { return ReadText(e, task.prompt); }},
      {"input_bindings", [&](Reader& e) { return ReadBindings(e, task.input_bindings); },
       Field::kDefault},
      {"input_transform", [&](Reader& e) { return ReadOptionalText(e, task.input_transform); },
       Field::kOptional},
      {"output_transform", [&](Reader& e) { return ReadOptionalText(e, task.output_transform); },
       Field::kOptional},
      {"output_key", [&](Reader& e) { return ReadOptionalText(e, task.output_key); },
       Field::kOptional},
      {"retry_policy", [&](Reader& e) { return ReadRetryPolicyField(e, task.retry_policy); },
       Field::kOptional},
      {"failure_policy", [&](Reader& e) { return ReadFailurePolicyField(e, task.failure_policy); },
       Field::kOptional},
  };
  return json::ReadRecord(r, RecordSpec{"struct TaskDefinition"}, fields);
}

// Reads the fields common to all nodes directly and gathers the rest for read_node_kind. With
// {"id": "a", "condition": "x", "kind": "decision"}, "a" is stored at once, the other two entries
// are kept, and the finish step builds a Decision from them.
Status ReadNodeObject(Reader& r, WorkflowNodeDefinition& node) {
  std::vector<Kept::Entry> kept;
  const Field fields[] = {
      {"id", [&](Reader& e) { return ReadText(e, node.id); }},
      {"output_key", [&](Reader& e) { return ReadOptionalText(e, node.output_key); },
       Field::kOptional},
      {"retry_policy", [&](Reader& e) { return ReadRetryPolicyField(e, node.retry_policy); },
       Field::kOptional},
      {"failure_policy", [&](Reader& e) { return ReadFailurePolicyField(e, node.failure_policy); },
       Field::kOptional},
  };
  RecordSpec spec{"struct WorkflowNodeDefinition"};
  // The kind's fields are told apart by their keys, which an array would not supply.
  spec.array_form = false;
  // Every other entry, "kind" included, is kept as written: the kind can be
  // read only once the whole node has been seen.
  spec.on_unknown_key = [&](Reader& e, std::string&& key) -> Status {
    // This callback starts before the colon, unlike the field readers above, which start at the
    // value. It has to consume the colon itself.
    if (auto s = e.ParseColon(); !s) return s;
    auto value = e.ReadKept();
    if (!value) return Propagate(value);
    // Entries are appended without merging, so a repeated "kind" survives to be refused in
    // read_node_kind.
    kept.emplace_back(std::move(key), std::move(*value));
    return {};
  };
  // Gives up the kept entries by moving them, so it can do its work only once per node, after the
  // last entry has been collected.
  spec.finish = [&]() -> Status {
    return json::Assign(read_node_kind(std::move(kept)), node.kind);
  };
  return json::ReadRecord(r, spec, fields);
}

// Takes both ends as plain text and does not match them against node ids. The transition may be in
// object or array form, as read_edge_transition decides.
Status ReadEdgeRecord(Reader& r, WorkflowEdgeDefinition& edge) {
  const Field fields[] = {
      {"from", [&](Reader& e) { return ReadText(e, edge.from); }},
      {"to", [&](Reader& e) { return ReadText(e, edge.to); }},
      {"transition",
       [&](Reader& e) { return json::Assign(read_edge_transition(e), edge.transition); }},
  };
  return json::ReadRecord(r, RecordSpec{"struct WorkflowEdgeDefinition"}, fields);
}

Status ReadDefinitionRecord(Reader& r, WorkflowDefinition& d) {
  const Field fields[] = {
      {"id", [&](Reader& e) { return ReadText(e, d.id); }},
      {"name", [&](Reader& e) { return ReadText(e, d.name); }},
      {"nodes", [&](Reader& e) { return read_node(e, d.nodes); }, Field::kDefault},
      {"edges", [&](Reader& e) { return read_edge(e, d.edges); }, Field::kDefault},
      {"retry_policy", [&](Reader& e) { return ReadRetryPolicyField(e, d.retry_policy); },
       Field::kOptional},
      {"failure_policy", [&](Reader& e) { return ReadFailurePolicyField(e, d.failure_policy); },
       Field::kOptional},
  };
  return json::ReadRecord(r, RecordSpec{"struct WorkflowDefinition"}, fields);
}

// Here output_key is plain text with no flag, whereas in task and node definitions it is optional.
// The times are read as 128-bit unsigned numbers, and null is allowed only through the optional
// ones.
Status ReadNodeStateRecord(Reader& r, NodeRunState& n) {
  const Field fields[] = {
      {"node_id", [&](Reader& e) { return ReadText(e, n.node_id); }},
      {"status", [&](Reader& e) { return json::Assign(read_node_status(e), n.status); }},
      {"attempts", [&](Reader& e) { return ReadCount(e, n.attempts); }},
      {"started_at", [&](Reader& e) { return ReadOptionalTime(e, n.started_at); },
       Field::kOptional},
      {"completed_at", [&](Reader& e) { return ReadOptionalTime(e, n.completed_at); },
       Field::kOptional},
      {"last_error", [&](Reader& e) { return ReadOptionalText(e, n.last_error); },
       Field::kOptional},
      {"output_key", [&](Reader& e) { return ReadText(e, n.output_key); }},
      {"output",
       [&](Reader& e) {
         return json::ReadOptional<json::Value>(e, n.output,
                                                [](Reader& v) { return v.ReadValue(); });
       },
       Field::kOptional},
      {"activated_incoming", [&](Reader& e) { return json::ReadStringList(e, n.activated_incoming); },
       Field::kDefault},
      {"session_id", [&](Reader& e) { return ReadOptionalText(e, n.session_id); },
       Field::kOptional},
  };
  return json::ReadRecord(r, RecordSpec{"struct NodeRunState"}, fields);
}

// The creation time is read as a bare number, while the resolution time and the response are
// optional, so a request without an answer can be read.
Status ReadInterventionRecord(Reader& r, InterventionRequest& i) {
  const Field fields[] = {
      {"id", [&](Reader& e) { return ReadText(e, i.id); }},
      {"workflow_id", [&](Reader& e) { return ReadText(e, i.workflow_id); }},
      {"run_id", [&](Reader& e) { return ReadText(e, i.run_id); }},
      {"node_id", [&](Reader& e) { return ReadText(e, i.node_id); }},
      {"prompt", [&](Reader& e) { return ReadText(e, i.prompt); }},
      {"reason", [&](Reader& e) { return ReadText(e, i.reason); }},
      {"response", [&](Reader& e) { return ReadOptionalText(e, i.response); }, Field::kOptional},
      {"status", [&](Reader& e) { return json::Assign(read_intervention_status(e), i.status); }},
      {"created_at", [&](Reader& e) { return json::Assign(e.ReadU128(), i.created_at); }},
      {"resolved_at", [&](Reader& e) { return ReadOptionalTime(e, i.resolved_at); },
       Field::kOptional},
  };
  return json::ReadRecord(r, RecordSpec{"struct InterventionRequest"}, fields);
}

// The node states carry no flag, unlike the pending interventions and failed nodes, which are
// marked kDefault.
Status ReadRunStateRecord(Reader& r, WorkflowRunState& s) {
  const Field fields[] = {
      {"workflow_id", [&](Reader& e) { return ReadText(e, s.workflow_id); }},
      {"run_id", [&](Reader& e) { return ReadText(e, s.run_id); }},
      {"status", [&](Reader& e) { return json::Assign(read_run_status(e), s.status); }},
      {"created_at", [&](Reader& e) { return json::Assign(e.ReadU128(), s.created_at); }},
      {"updated_at", [&](Reader& e) { return json::Assign(e.ReadU128(), s.updated_at); }},
      {"input", [&](Reader& e) { return json::Assign(e.ReadValue(), s.input); }},
      {"context", [&](Reader& e) { return json::Assign(read_workflow_context(e), s.context); }},
      {"node_states", [&](Reader& e) { return read_node_state(e, s.node_states); }},
      {"pending_interventions",
       [&](Reader& e) { return read_intervention(e, s.pending_interventions); }, Field::kDefault},
      {"failed_nodes", [&](Reader& e) { return json::ReadStringList(e, s.failed_nodes); },
       Field::kDefault},
  };
  return json::ReadRecord(r, RecordSpec{"struct WorkflowRunState"}, fields);
}

// Fills a default-constructed T and returns it only if the whole document was read, so a caller
// gets a complete value or an error text, never a half-filled one. Callers name T explicitly,
// which lets a plain function or a lambda convert to the std::function parameter.
template <class T>
std::expected<T, std::string> ReadWhole(std::string_view text,
                                        const std::function<Status(Reader&, T&)>& read) {
  T out;
  auto done = json::ReadDocument(text, [&](Reader& r) { return read(r, out); });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Whole texts.

std::expected<WorkflowDefinition, std::string> read_workflow_definition(std::string_view text) {
  return ReadWhole<WorkflowDefinition>(text, ReadDefinitionRecord);
}

// Task and request texts refuse nesting deeper than the limit anywhere, also
// inside the values of keys they skip; definitions and run states skip such
// values without the limit.
std::expected<TaskDefinition, std::string> read_workflow_task(std::string_view text) {
  return ReadWhole<TaskDefinition>(text, [](Reader& r, TaskDefinition& task) {
    // Set before the record is read so that the limit is in force from the first skipped key.
    r.LimitSkippedDepth();
    return ReadTaskRecord(r, task);
  });
}

std::expected<WorkflowRequest, std::string> read_workflow_request(std::string_view text) {
  return ReadWhole<WorkflowRequest>(text, [](Reader& r, WorkflowRequest& request) -> Status {
    r.LimitSkippedDepth();
    // Set before the fields are read, so a request without "input" ends up with an empty object.
    // An "input" in the text overwrites it.
    request.input = json::Value::object();
    const Field fields[] = {
        {"workflow_id", [&](Reader& e) { return ReadText(e, request.workflow_id); }},
        {"input", [&](Reader& e) { return json::Assign(e.ReadValue(), request.input); },
         Field::kDefault},
    };
    return json::ReadRecord(r, RecordSpec{"struct WorkflowRequest"}, fields);
  });
}

std::expected<WorkflowRunState, std::string> read_run_state(std::string_view text) {
  return ReadWhole<WorkflowRunState>(text, ReadRunStateRecord);
}

// ---------------------------------------------------------------------------
// Readers at a position.

Status read_node(Reader& r, std::vector<WorkflowNodeDefinition>& out) {
  // The list is replaced, not extended. If an element fails, those before it stay in the output,
  // so callers should use the list only on success.
  out.clear();
  return json::ReadSeq(r, "a sequence", [&](Reader& e) -> Status {
    // Each node is built apart and appended once complete, so a failed one never enters the list.
    WorkflowNodeDefinition node;
    if (auto s = ReadNodeObject(e, node); !s) return s;
    out.push_back(std::move(node));
    return {};
  });
}

// Follows read_node: earlier contents are dropped, text order is kept, and an edge is added only
// after all of it has been read.
Status read_edge(Reader& r, std::vector<WorkflowEdgeDefinition>& out) {
  out.clear();
  return json::ReadSeq(r, "a sequence", [&](Reader& e) -> Status {
    WorkflowEdgeDefinition edge;
    if (auto s = ReadEdgeRecord(e, edge); !s) return s;
    out.push_back(std::move(edge));
    return {};
  });
}

// There are three outcomes: an error, success with an empty optional for null, and success with a
// policy. Callers must test the Result before looking at the optional inside it.
Result<std::optional<RetryPolicy>> deserialize_retry_policy(Reader& r) {
  auto null = r.ReadNull();
  if (!null) return Propagate(null);
  if (*null) return std::optional<RetryPolicy>();
  RetryPolicy policy;
  const Field fields[] = {
      {"max_attempts", [&](Reader& e) { return ReadCount(e, policy.max_attempts); }},
  };
  if (auto s = json::ReadRecord(r, RecordSpec{"struct RetryPolicy"}, fields); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return std::optional<RetryPolicy>(policy);
}

// Null is tried first because it means "no policy" and is not among the variant names. Otherwise
// the position is cast, so "pause_for_intervention" becomes the enumerator with value 2.
Result<std::optional<FailurePolicy>> read_optional_failure_policy(Reader& r) {
  auto null = r.ReadNull();
  if (!null) return Propagate(null);
  if (*null) return std::optional<FailurePolicy>();
  auto variant = r.ReadUnitEnum(kFailurePolicyNames);
  if (!variant) return Propagate(variant);
  return std::optional<FailurePolicy>(static_cast<FailurePolicy>(*variant));
}

// Combines two sources: the value readers write a condition's expression into the result, and the
// remembered index supplies the other variants. {"type": "on_failure"} sets the index to 2, calls
// no value reader and ends as OnFailure. {"value": "x", "type": "condition"} keeps "x", sets the
// index to 3 and stores the expression from the kept value.
Result<WorkflowEdgeTransition> read_edge_transition(Reader& r) {
  WorkflowEdgeTransition out;
  // ReadAdjacent returns only a status, so both tag callbacks note the variant here. The initial 0
  // cannot pass for "always", because input without a type fails before this is used.
  size_t chosen = 0;
  const AdjacentSpec spec{
      .enum_text = kTransitionText,
      .read_type =
          [&](Reader& e) {
            auto v = e.ReadUnitEnum(kTransitionNames);
            if (v) chosen = *v;
            return v;
          },
      .read_name =
          [&](Reader& e) {
            auto v = e.ReadIdentifier(kTransitionNames);
            if (v) chosen = *v;
            return v;
          },
      .is_unit = [](size_t variant) { return variant != 3; },
      .read_value = [&](Reader& e, size_t variant) { return ReadTransitionValue(e, variant, out); },
      .read_kept_value =
          [&](const Kept& value, size_t variant) {
            return ReadKeptTransitionValue(value, variant, out);
          },
  };
  if (auto s = ReadAdjacent(r, spec); !s) return std::unexpected(std::move(s.error()));
  // A condition got its expression from the value readers; the other
  // variants carry nothing.
  if (chosen != 3) out = UnitTransition(chosen);
  return out;
}

// Both variants carry data, so is_unit is false throughout and {"type": "agent_id"} alone is
// refused. The index need not be remembered as it is for transitions, since success implies that
// one of the value readers has set the result.
Result<TaskTarget> deserialize_task_target(Reader& r) {
  TaskTarget out;
  const AdjacentSpec spec{
      .enum_text = kTargetText,
      .read_type = [](Reader& e) { return e.ReadUnitEnum(kTargetNames); },
      .read_name = [](Reader& e) { return e.ReadIdentifier(kTargetNames); },
      .is_unit = [](size_t) { return false; },
      .read_value =
          [&](Reader& e, size_t variant) -> Status {
            if (variant == 0) {
              auto id = e.ReadString();
              if (!id) return Propagate(id);
              out.value = TaskTarget::AgentId{std::move(*id)};
              return {};
            }
            // The list is read into a local and moved into the result only when complete.
            TaskTarget::Capabilities caps;
            if (auto s = json::ReadStringList(e, caps.capabilities); !s) return s;
            out.value = std::move(caps);
            return {};
          },
      .read_kept_value =
          [&](const Kept& value, size_t variant) {
            return ReadKeptTargetValue(value, variant, out);
          },
  };
  if (auto s = ReadAdjacent(r, spec); !s) return std::unexpected(std::move(s.error()));
  return out;
}

// The cast has no check of its own. It relies on kRunStatusNames listing the names in the order of
// the enumerators, and the node and intervention status readers rely on their arrays in the same
// way.
Result<WorkflowRunStatus> read_run_status(Reader& r) {
  auto variant = r.ReadUnitEnum(kRunStatusNames);
  if (!variant) return Propagate(variant);
  return static_cast<WorkflowRunStatus>(*variant);
}

Result<NodeRunStatus> read_node_status(Reader& r) {
  auto variant = r.ReadUnitEnum(kNodeStatusNames);
  if (!variant) return Propagate(variant);
  return static_cast<NodeRunStatus>(*variant);
}

Result<InterventionStatus> read_intervention_status(Reader& r) {
  auto variant = r.ReadUnitEnum(kInterventionStatusNames);
  if (!variant) return Propagate(variant);
  return static_cast<InterventionStatus>(*variant);
}

// The context is a record whose "values" key holds a map from text to arbitrary JSON. A repeated
// key inside that map keeps its last value.
Result<WorkflowContext> read_workflow_context(Reader& r) {
  WorkflowContext context;
  const Field fields[] = {
      {"values",
       [&](Reader& e) {
         context.values.clear();
         return json::ReadMap(e, "a map", [&](Reader& v, std::string&& key) -> Status {
           auto value = v.ReadValue();
           if (!value) return Propagate(value);
           context.values.insert_or_assign(std::move(key), std::move(*value));
           return {};
         });
       },
       Field::kDefault},
  };
  if (auto s = json::ReadRecord(r, RecordSpec{"struct WorkflowContext"}, fields); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return context;
}

// The map key and the node_id inside the state are read independently and are not compared. A
// repeated key replaces the whole earlier state rather than merging with it.
Status read_node_state(Reader& r, std::map<std::string, NodeRunState>& out) {
  out.clear();
  return json::ReadMap(r, "a map", [&](Reader& e, std::string&& node_id) -> Status {
    NodeRunState state;
    if (auto s = ReadNodeStateRecord(e, state); !s) return s;
    out.insert_or_assign(std::move(node_id), std::move(state));
    return {};
  });
}

// Replaces the list and keeps the order of the text. Each request is appended only after its
// record has been read in full.
Status read_intervention(Reader& r, std::vector<InterventionRequest>& out) {
  out.clear();
  return json::ReadSeq(r, "a sequence", [&](Reader& e) -> Status {
    InterventionRequest request;
    if (auto s = ReadInterventionRecord(e, request); !s) return s;
    out.push_back(std::move(request));
    return {};
  });
}

// ---------------------------------------------------------------------------
// Kept values.

Result<WorkflowNodeKind> read_node_kind(std::vector<Kept::Entry> entries) {
  // The tag is read where it stands; the kind's fields come from the rest.
  std::optional<size_t> variant;
  // Rebuilt as an object without the tag, so the record readers below see only what belongs to the
  // chosen kind.
  Kept rest;
  rest.kind = Kept::Kind::kObject;
  // The entries are a by-value parameter, so keys and values can be moved out of them instead of
  // copied.
  for (auto& [key, value] : entries) {
    if (key != "kind") {
      rest.entries.emplace_back(std::move(key), std::move(value));
      continue;
    }
    // A second tag is refused even if it names the same kind.
    if (variant) return json::Fail(json::DuplicateFieldMessage("kind"));
    // The tag may also be a position: 2 means "human_gate", while 5 is out of range. Only numbers
    // stored as unsigned take this path; other values go on to the name lookup.
    if (value.kind == Kept::Kind::kNumber && value.number.kind == json::Number::Kind::kUnsigned) {
      // Compared at full width before the conversion to size_t, so a huge number cannot be
      // narrowed into a valid position.
      if (value.number.u >= kNodeKindNames.size()) {
        return json::Fail(json::InvalidValueMessage(json::DescribeUnsigned(value.number.u),
                                                    "variant index 0 <= i < 5"));
      }
      variant = static_cast<size_t>(value.number.u);
      continue;
    }
    auto named = json::tree::ReadIdentifier(value, kNodeKindNames);
    if (!named) return Propagate(named);
    variant = *named;
  }
  // Checked after the loop because the tag may stand anywhere among the entries.
  if (!variant) return json::Fail(json::MissingFieldMessage("kind"));

  using json::tree::ReadRecord;
  using TreeField = json::tree::Field;
  WorkflowNodeKind out;
  // Starts as success, which is what a kind without fields relies on.
  Status read;
  // Every case with fields stores its variant before the outcome of the read is known. The check
  // after the switch discards the result if the read failed.
  switch (*variant) {
    case 0: {
      WorkflowNodeKind::Task task;
      const TreeField fields[] = {
          {"task_id", [&](const Kept& v) { return ReadKeptOptionalText(v, task.task_id); },
           TreeField::kOptional},
          {"task",
           [&](const Kept& v) -> Status {
             // A null leaves the embedded task as it was constructed. Anything else must be a
             // complete task definition.
             if (v.is_null()) return {};
             return json::Assign(read_task_definition(v), task.task);
           },
           TreeField::kOptional},
      };
      read = ReadRecord(rest, "struct variant WorkflowNodeKind::Task", fields);
      out.value = std::move(task);
      break;
    }
    case 1: {
      WorkflowNodeKind::Decision decision;
      const TreeField fields[] = {
          {"condition", [&](const Kept& v) { return ReadKeptText(v, decision.condition); }},
      };
      read = ReadRecord(rest, "struct variant WorkflowNodeKind::Decision", fields);
      out.value = std::move(decision);
      break;
    }
    case 2: {
      WorkflowNodeKind::HumanGate gate;
      const TreeField fields[] = {
          {"prompt", [&](const Kept& v) { return ReadKeptText(v, gate.prompt); }},
      };
      read = ReadRecord(rest, "struct variant WorkflowNodeKind::HumanGate", fields);
      out.value = std::move(gate);
      break;
    }
    case 3: {
      WorkflowNodeKind::Transform transform;
      const TreeField fields[] = {
          {"transform_id",
           [&](const Kept& v) { return ReadKeptText(v, transform.transform_id); }},
          {"input_key", [&](const Kept& v) { return ReadKeptOptionalText(v, transform.input_key); },
           TreeField::kOptional},
      };
      read = ReadRecord(rest, "struct variant WorkflowNodeKind::Transform", fields);
      out.value = std::move(transform);
      break;
    }
    // Position 4, "join", has no fields, so leftover entries are not looked at and the status
    // keeps its initial success.
    default:
      out.value = WorkflowNodeKind::Join{};
      break;
  }
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// Decodes a task embedded in a node, which exists only as a kept value because the node's kind may
// come after it. The keys and flags match those of ReadTaskRecord, so a field added to one table
// belongs in the other too.
Result<TaskDefinition> read_task_definition(const Kept& value) {
  using TreeField = json::tree::Field;
  TaskDefinition task;
  const TreeField fields[] = {
      {"id", [&](const Kept& v) { return ReadKeptText(v, task.id); }},
      {"target", [&](const Kept& v) { return json::Assign(read_kept_task_target(v), task.target); }},
      {"prompt", [&](const Kept& v) { return ReadKeptText(v, task.prompt); }},
      {"input_bindings",
       [&](const Kept& v) -> Status {
         // The loop below walks the entries directly, so the shape has to be checked here. Null is
         // refused as well, since only an object counts as a map.
         if (!v.is_object()) {
           return json::Fail(json::InvalidTypeMessage(json::Describe(v), "a map"));
         }
         task.input_bindings.clear();
         for (const auto& [name, path] : v.entries) {
           auto text = json::tree::ReadString(path);
           if (!text) return Propagate(text);
           // The name is copied because the kept value is const. As in ReadBindings, the last of
           // several equal names wins.
           task.input_bindings.insert_or_assign(name, std::move(*text));
         }
         return {};
       },
       TreeField::kDefault},
      {"input_transform",
       [&](const Kept& v) { return ReadKeptOptionalText(v, task.input_transform); },
       TreeField::kOptional},
      {"output_transform",
       [&](const Kept& v) { return ReadKeptOptionalText(v, task.output_transform); },
       TreeField::kOptional},
      {"output_key", [&](const Kept& v) { return ReadKeptOptionalText(v, task.output_key); },
       TreeField::kOptional},
      {"retry_policy",
       [&](const Kept& v) { return json::Assign(read_kept_retry_policy(&v), task.retry_policy); },
       TreeField::kOptional},
      {"failure_policy",
       [&](const Kept& v) {
         return json::Assign(read_kept_failure_policy(&v), task.failure_policy);
       },
       TreeField::kOptional},
  };
  if (auto s = json::tree::ReadRecord(value, "struct TaskDefinition", fields); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return task;
}

// Accepts a position or a name, and serves the array form: [0, "a"] is an AgentId holding "a". The
// object form goes through ReadKeptEnum instead, where a number is refused, so {"type": 0} fails.
Result<size_t> read_kept_target_name(const Kept& value) {
  if (value.kind == Kept::Kind::kNumber && value.number.kind == json::Number::Kind::kUnsigned) {
    // The bound follows the array, but the message states it as 2 in text, so both need care when
    // a target is added.
    if (value.number.u >= kTargetNames.size()) {
      return json::Fail(json::InvalidValueMessage(json::DescribeUnsigned(value.number.u),
                                                  "variant index 0 <= i < 2"));
    }
    return static_cast<size_t>(value.number.u);
  }
  return json::tree::ReadIdentifier(value, kTargetNames);
}

// Gives kept values the treatment that ReadAdjacent gives text: either key order, repeats refused,
// other keys passed over, or a two-element array. No Reader is involved, so the entries can simply
// be walked in place.
Result<TaskTarget> read_kept_task_target(const Kept& value) {
  TaskTarget out;
  if (value.is_object()) {
    std::optional<size_t> variant;
    // Points into the caller's value instead of copying it. This holds because the value is const
    // and outlives the loop.
    const Kept* held = nullptr;
    bool have_value = false;
    for (const auto& [key, item] : value.entries) {
      if (key == "type") {
        if (variant) return json::Fail(json::DuplicateFieldMessage("type"));
        auto type = ReadKeptEnum(item, kTargetNames);
        if (!type) return Propagate(type);
        variant = *type;
        // The "value" entry came earlier, so it is decoded now that its variant is known.
        if (held) {
          if (auto s = ReadKeptTargetValue(*held, *variant, out); !s) return std::unexpected(s.error());
          held = nullptr;
        }
      } else if (key == "value") {
        if (have_value) return json::Fail(json::DuplicateFieldMessage("value"));
        have_value = true;
        if (variant) {
          if (auto s = ReadKeptTargetValue(item, *variant, out); !s) return std::unexpected(s.error());
        } else {
          held = &item;
        }
      }
    }
    // A missing type is reported before a missing value, in the same order as for text.
    if (!variant) return json::Fail(json::MissingFieldMessage("type"));
    if (!have_value) return json::Fail(json::MissingFieldMessage("value"));
    return out;
  }
  if (value.is_array()) {
    if (value.items.empty()) return json::Fail(json::InvalidLengthMessage(0, kTargetText));
    // The first element is decoded before the length is checked again, so a one-element array with
    // a bad name is reported for the name.
    auto variant = read_kept_target_name(value.items[0]);
    if (!variant) return Propagate(variant);
    if (value.items.size() < 2) return json::Fail(json::InvalidLengthMessage(1, kTargetText));
    if (auto s = ReadKeptTargetValue(value.items[1], *variant, out); !s) {
      return std::unexpected(s.error());
    }
    // Checked last, so a bad second element is reported ahead of surplus ones. An array of three
    // good parts fails here with length 3.
    if (value.items.size() > 2) {
      return json::Fail(json::InvalidLengthMessage(value.items.size(), "fewer elements in array"));
    }
    return out;
  }
  return json::Fail(json::InvalidTypeMessage(json::Describe(value), kTargetText));
}

// A null pointer and a JSON null both mean "no policy" and succeed with an empty optional. The
// pointer lets a caller pass on an absent value without building one.
Result<std::optional<RetryPolicy>> read_kept_retry_policy(const Kept* value) {
  if (value == nullptr || value->is_null()) return std::optional<RetryPolicy>();
  RetryPolicy policy;
  const json::tree::Field fields[] = {
      {"max_attempts",
       [&](const Kept& v) { return json::Assign(json::tree::ReadU64(v, "usize"), policy.max_attempts); }},
  };
  if (auto s = json::tree::ReadRecord(*value, "struct RetryPolicy", fields); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return std::optional<RetryPolicy>(policy);
}

// Treats a null pointer and a JSON null alike, as read_kept_retry_policy does. Otherwise it takes
// a bare name or a one-key object, but no position number, and casts the index found.
Result<std::optional<FailurePolicy>> read_kept_failure_policy(const Kept* value) {
  if (value == nullptr || value->is_null()) return std::optional<FailurePolicy>();
  auto variant = ReadKeptEnum(*value, kFailurePolicyNames);
  if (!variant) return Propagate(variant);
  return std::optional<FailurePolicy>(static_cast<FailurePolicy>(*variant));
}

}  // namespace vesk
