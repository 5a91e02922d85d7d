/*
 * Checks how JSON texts become workflow definitions, tasks, requests and run states, comparing
 * parsed fields on success and the exact error text, line and column on failure. A layout helper
 * wraps a small fragment in an otherwise minimal definition, ReadDef turns the outcome into one
 * string, and a table runner compares it with the expected one. Much of the detail lies in the
 * difference between values read straight from the text, whose errors point at or beside the
 * value, and values a node holds until it closes, whose errors point at the node's closing brace.
 * The tests share no mutable state, so their order doesn't matter.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include <string>

#include "core/workflow/reading.h"

namespace vesk {
namespace {

// One table row: a complete JSON text and the single string its reading should give. Whole strings
// are compared, so a changed word, quote mark or column fails the row, and new error wording has
// to be carried over to the tables.
struct Case {
  std::string text;
  std::string expected;  // "ok" or the whole error text
};

// Folds success and failure into one string so that a table can hold both kinds of row. When the
// text is refused, out keeps its former contents, so a caller that goes on to look at the
// definition must first assert that the result is "ok".
std::string ReadDef(const std::string& text, WorkflowDefinition* out = nullptr) {
  auto d = read_workflow_definition(text);
  if (!d) return d.error();
  // The whole definition is replaced, not merged, so one variable can serve several reads without
  // nodes, edges or policies left over from the text before.
  if (out) *out = *d;
  return "ok";
}

// Layouts that put the part under test on a line of its own, so the column
// of an error counts from the start of that part.
std::string Member(const std::string& member) {
  return "{\"id\":\"w\",\"name\":\"W\",\n" + member + "\n}";
}
// The node may be any JSON value, not just an object. One given as an array is reported at column
// 0, because the error is placed before its opening bracket, which stands at column 1.
std::string Node(const std::string& node) {
  return "{\"id\":\"w\",\"name\":\"W\",\"nodes\":[\n" + node + "\n]}";
}
// The definition built here has no nodes, yet rows with the endpoints a and b still read as "ok":
// reading doesn't check that an edge leads to an existing node.
std::string Edge(const std::string& edge) {
  return "{\"id\":\"w\",\"name\":\"W\",\"edges\":[\n" + edge + "\n]}";
}
// The transition starts line 3.
std::string Transition(const std::string& transition) {
  return Edge("{\"from\":\"a\",\"to\":\"b\",\"transition\":\n" + transition + "}");
}
// An inline task starting line 3; kept-value errors are placed after the
// node's closing brace, i.e. at column task.size() + 1 of line 3.
std::string InlineTask(const std::string& task) {
  return Node("{\"id\":\"n\",\"kind\":\"task\",\"task\":\n" + task + "}");
}
// A target of an inline task starting line 3; errors land at column
// target.size() + 2 of line 3.
std::string KeptTarget(const std::string& target) {
  // Two braces follow the target: the first closes the task, the second the node. With the target
  // [] they stand in columns 3 and 4, and the error is expected at 4. The task's id and prompt are
  // given so that a missing field isn't reported in place of the target's error.
  return Node("{\"id\":\"n\",\"kind\":\"task\",\"task\":{\"id\":\"t\",\"prompt\":\"p\",\"target\":\n" +
              target + "}}");
}

void RunTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the printed text
    // tells which row it was.
    EXPECT_EQ(ReadDef(c.text), c.expected) << c.text;
  }
}

// In the array form nodes and edges may be left out at the end, but the two policies may not. So
// ["w","W"] is taken as far as position 4 and reports length 4 although it has two elements, while
// ["w"] stops at the missing name and reports length 1. In the object form the policies may be
// absent.
TEST(WorkflowDefinitionReading, WholeDefinition) {
  // The column depends on what was met. A literal or string is reported at its last character, a
  // map of the wrong type just before its opening brace, and a missing field at the closing brace.
  // A repeated key is reported at the character before its colon: the second "id" ends at column
  // 14, and a space after it moves the error to 15. Key names are case-sensitive, so ID beside id
  // is an unlisted key to skip, not a repeat.
  RunTable({
      {R"({"id":"w","name":"W"})", "ok"},
      {R"(["w","W",[],[],null,null])", "ok"},
      {R"(["w","W"])", "invalid length 4, expected struct WorkflowDefinition with 6 elements at line 1 column 9"},
      {R"(["w","W",[],[],null])", "invalid length 5, expected struct WorkflowDefinition with 6 elements at line 1 column 20"},
      {R"(["w"])", "invalid length 1, expected struct WorkflowDefinition with 6 elements at line 1 column 5"},
      {R"(["w","W",[],[],null,null,1])", "trailing characters at line 1 column 26"},
      {R"({"name":"W"})", "missing field `id` at line 1 column 12"},
      {"{}", "missing field `id` at line 1 column 2"},
      {R"({"id":"w"})", "missing field `name` at line 1 column 10"},
      {R"({"id":"w","name":"W","ID":"x","extra":[1,{"a":null}]})", "ok"},
      {R"({"id":"w","id":"v","name":"W"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"w","id" :"v","name":"W"})", "duplicate field `id` at line 1 column 15"},
      {R"({"id":null,"name":"W"})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":"w","name":null})", "invalid type: null, expected a string at line 1 column 21"},
      {Member(R"("nodes": null)"), "invalid type: null, expected a sequence at line 2 column 13"},
      {Member(R"("nodes": {})"), "invalid type: map, expected a sequence at line 2 column 9"},
      {Member(R"("edges": null)"), "invalid type: null, expected a sequence at line 2 column 13"},
      {Member(R"("retry_policy": null, "failure_policy": null)"), "ok"},
      {Member(R"("retry_policy": null, "retry_policy": null)"),
       "duplicate field `retry_policy` at line 2 column 36"},
      {"5", "invalid type: integer `5`, expected struct WorkflowDefinition at line 1 column 1"},
      {R"("w")", "invalid type: string \"w\", expected struct WorkflowDefinition at line 1 column 3"},
      {R"({"id":"w","name":"W"} {"id":"v","name":"V"})", "trailing characters at line 1 column 23"},
      {R"({"id":"w","name":"W"}  )", "ok"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"id":"w","name":"W",})", "trailing comma at line 1 column 22"},
      {R"({"id":"w","name":"W")", "EOF while parsing an object at line 1 column 20"},
      {R"({"id":"w",name:"W"})", "key must be a string at line 1 column 11"},
  });
}

// One text mixes the accepted forms: members out of order, edges and retry policies as both
// objects and arrays, transitions as objects and pairs, and a node kind given by number.
TEST(WorkflowDefinitionReading, ReadsNodesEdgesAndPolicies) {
  WorkflowDefinition d;
  // Kinds count from 0 in the order task, decision, human_gate, transform, join, so kind 2 is a
  // human gate. Node e carries condition, prompt and note, which a join has no use for; they are
  // dropped rather than refused.
  ASSERT_EQ(ReadDef(R"({
    "failure_policy": {"pause_for_intervention": null},
    "edges": [["a", "b", {"type": "always"}],
              {"to": "c", "transition": ["condition", "x == 1"], "from": "b"}],
    "nodes": [
      {"id": "a", "kind": "task", "task_id": "t1", "retry_policy": [2]},
      {"id": "b", "kind": "decision", "condition": "a == 1", "output_key": null,
       "retry_policy": {"max_attempts": 3}},
      {"kind": 2, "prompt": "ok?", "id": "c", "output_key": "gate"},
      {"id": "d", "kind": "transform", "transform_id": "identity", "input_key": "in"},
      {"id": "e", "kind": "join", "condition": "x", "prompt": "y", "note": [1]}
    ],
    "name": "W", "id": "w", "retry_policy": {"max_attempts": 18446744073709551615}
  })",
                    &d),
            "ok");
  EXPECT_EQ(d.id, "w");
  // This is the largest 64-bit unsigned value. A double can't hold it and would round it up to
  // 18446744073709551616, so the check fails if the number passes through floating point on its
  // way.
  EXPECT_EQ(d.retry_policy, RetryPolicy{18446744073709551615u});
  EXPECT_EQ(d.failure_policy, FailurePolicy::PauseForIntervention);
  // ASSERT ends the test when the count is wrong, before the indexing below could run past the
  // end.
  ASSERT_EQ(d.nodes.size(), 5u);
  // The extra parentheses are needed because the preprocessor doesn't treat braces as grouping:
  // without them the comma inside Task would split the macro's arguments.
  EXPECT_EQ(d.nodes[0].kind, (WorkflowNodeKind{WorkflowNodeKind::Task{"t1", std::nullopt}}));
  EXPECT_EQ(d.nodes[0].retry_policy, RetryPolicy{2});
  EXPECT_EQ(d.nodes[1].kind, (WorkflowNodeKind{WorkflowNodeKind::Decision{"a == 1"}}));
  // The text gives this key as null, which must read the same as leaving it out, not as an empty
  // string.
  EXPECT_EQ(d.nodes[1].output_key, std::nullopt);
  EXPECT_EQ(d.nodes[1].retry_policy, RetryPolicy{3});
  EXPECT_EQ(d.nodes[2].kind, (WorkflowNodeKind{WorkflowNodeKind::HumanGate{"ok?"}}));
  EXPECT_EQ(d.nodes[2].output_key, "gate");
  EXPECT_EQ(d.nodes[3].kind,
            (WorkflowNodeKind{WorkflowNodeKind::Transform{"identity", "in"}}));
  EXPECT_EQ(d.nodes[4].kind, (WorkflowNodeKind{WorkflowNodeKind::Join{}}));
  ASSERT_EQ(d.edges.size(), 2u);
  // Edges keep the order of the text. The second one names to before from, so a reader that went
  // by position inside objects would swap b and c.
  EXPECT_EQ(d.edges[0], (WorkflowEdgeDefinition{"a", "b", {WorkflowEdgeTransition::Always{}}}));
  EXPECT_EQ(d.edges[1],
            (WorkflowEdgeDefinition{"b", "c", {WorkflowEdgeTransition::Condition{"x == 1"}}}));
}

// A node's fields fall into two groups. id, output_key and retry_policy are checked where they
// stand, so a repeated output_key is reported at that key, column 53. kind and the fields that
// belong to a kind are held and checked when the node closes, so a numeric condition at column 41
// is reported at the brace, column 42. Moving a field from one group to the other changes the
// expected columns.
TEST(WorkflowDefinitionReading, Nodes) {
  // Unlike the definition and its edges, a node has no array form. A kind may be a name or an
  // index from 0 to 4: 5 is an integer out of range and gives an invalid value, while -1 and 1.5
  // can't be an index at all and give an invalid type. A condition of blanks is accepted, so
  // reading alone doesn't guarantee a usable one.
  RunTable({
      {Node(R"(["n","join"])"),
       "invalid type: sequence, expected struct WorkflowNodeDefinition at line 2 column 0"},
      {Node(R"("n")"), "invalid type: string \"n\", expected struct WorkflowNodeDefinition at line 2 column 3"},
      {Node(R"({"kind":"join"})"), "missing field `id` at line 2 column 15"},
      {Node(R"({})"), "missing field `id` at line 2 column 2"},
      {Node(R"({"id":"n"})"), "missing field `kind` at line 2 column 10"},
      {Node(R"({"id":"n","kind":"join","note":"x"})"), "ok"},
      {Node(R"({"id":"n","kind":"loop"})"),
       "unknown variant `loop`, expected one of `task`, `decision`, `human_gate`, `transform`, "
       "`join` at line 2 column 24"},
      {Node(R"({"id":"n","kind":"Join"})"),
       "unknown variant `Join`, expected one of `task`, `decision`, `human_gate`, `transform`, "
       "`join` at line 2 column 24"},
      {Node(R"({"id":"n","kind":2,"prompt":"p"})"), "ok"},
      {Node(R"({"id":"n","kind":5})"),
       "invalid value: integer `5`, expected variant index 0 <= i < 5 at line 2 column 19"},
      {Node(R"({"id":"n","kind":-1})"),
       "invalid type: integer `-1`, expected variant identifier at line 2 column 20"},
      {Node(R"({"id":"n","kind":1.5})"),
       "invalid type: floating point `1.5`, expected variant identifier at line 2 column 21"},
      {Node(R"({"id":"n","kind":null})"),
       "invalid type: null, expected variant identifier at line 2 column 22"},
      {Node(R"({"id":"n","kind":"join","kind":"join"})"),
       "duplicate field `kind` at line 2 column 38"},
      // The tag is read where it stands: a bad first tag wins over a repeat.
      {Node(R"({"id":"n","kind":"x","kind":"join"})"),
       "unknown variant `x`, expected one of `task`, `decision`, `human_gate`, `transform`, "
       "`join` at line 2 column 35"},
      {Node(R"({"id":"n","id":"m","kind":"join"})"), "duplicate field `id` at line 2 column 14"},
      {Node(R"({"id":"n","kind":"join","output_key":"a","output_key":"b"})"),
       "duplicate field `output_key` at line 2 column 53"},
      {Node(R"({"id":"n","kind":"decision"})"), "missing field `condition` at line 2 column 28"},
      {Node(R"({"id":"n","kind":"decision","condition":"  "})"), "ok"},
      {Node(R"({"id":"n","kind":"decision","condition":"a","condition":"b"})"),
       "duplicate field `condition` at line 2 column 60"},
      {Node(R"({"id":"n","kind":"decision","condition":1})"),
       "invalid type: integer `1`, expected a string at line 2 column 42"},
      {Node(R"({"id":"n","kind":"human_gate"})"), "missing field `prompt` at line 2 column 30"},
      {Node(R"({"id":"n","kind":"transform"})"),
       "missing field `transform_id` at line 2 column 29"},
      {Node(R"({"id":"n","kind":"transform","transform_id":"t","input_key":null})"), "ok"},
      {Node(R"({"id":"n","kind":"task","task_id":null})"), "ok"},
      {Node(R"({"id":"n","kind":"task","task_id":7})"),
       "invalid type: integer `7`, expected a string at line 2 column 36"},
      {Node(R"({"id":"n","kind":"task","task_id":"a","task_id":"b"})"),
       "duplicate field `task_id` at line 2 column 52"},
      {Node(R"({"id":"n","kind":"join","output_key":5})"),
       "invalid type: integer `5`, expected a string at line 2 column 38"},
      {Node(R"({"id":"n","kind":"join","retry_policy":{"max_attempts":-1}})"),
       "invalid value: integer `-1`, expected usize at line 2 column 57"},
  });

  WorkflowDefinition d;
  ASSERT_EQ(ReadDef(Node(R"({"id":"n","kind":"task","task_id":null})"), &d), "ok");
  // A null task_id gives the same Task as no task_id, with neither a reference nor an inline task,
  // and the reader accepts that.
  EXPECT_EQ(d.nodes[0].kind, (WorkflowNodeKind{WorkflowNodeKind::Task{}}));
  // A reference and an inline task may stand together. Neither replaces the other: both are
  // checked below. The target here also lies between id and prompt, so the order inside the held
  // task is free as well.
  ASSERT_EQ(ReadDef(Node(R"({"id":"n","kind":"task","task_id":"t",
      "task":{"id":"t","target":{"type":"agent_id","value":"a"},"prompt":"p"}})"),
                    &d),
            "ok");
  // This refers into d, so it would be invalidated by another read into the same variable.
  const auto& task = std::get<WorkflowNodeKind::Task>(d.nodes[0].kind.value);
  EXPECT_EQ(task.task_id, "t");
  // Must stop the test when no inline task was kept, since the next line dereferences it.
  ASSERT_TRUE(task.task);
  EXPECT_EQ(task.task->target, (TaskTarget{TaskTarget::AgentId{"a"}}));
}

// An edge has no optional positions: ["a","b"] reports its true length of 2, unlike the
// definition, whose defaults raise the reported length. A fourth element counts as trailing
// characters at the element itself, column 28. The repeated from is reported at once, before the
// missing to could be noticed.
TEST(WorkflowDefinitionReading, Edges) {
  RunTable({
      {Edge(R"(["a","b",{"type":"always"}])"), "ok"},
      {Edge(R"(["a","b"])"),
       "invalid length 2, expected struct WorkflowEdgeDefinition with 3 elements at line 2 column 9"},
      {Edge(R"(["a","b",{"type":"always"},1])"), "trailing characters at line 2 column 28"},
      {Edge(R"({"from":"a","transition":{"type":"always"}})"),
       "missing field `to` at line 2 column 43"},
      {Edge(R"({"from":"a","to":"b"})"), "missing field `transition` at line 2 column 21"},
      {Edge(R"(5)"), "invalid type: integer `5`, expected struct WorkflowEdgeDefinition at line 2 column 1"},
      {Edge(R"({"from":"a","from":"a"})"), "duplicate field `from` at line 2 column 18"},
  });
}

// A transition is an object with type and value, or an array of the two. The names that carry no
// data take a null value or, in the object form, none; condition needs a string. In the object
// form the type may also be a one-key map such as {"on_failure": null}, but the array form takes a
// plain name there and refuses both a map and an index.
TEST(WorkflowDefinitionReading, Transitions) {
  // The order of type and value decides where a bad value is reported. With the type first, the 1
  // in {"type":"always","value":1} is refused where it stands, column 26. With the value first,
  // {"value":1,"type":"on_success"} can be judged only at the end, so the error falls on the
  // closing brace, column 31. A type that is neither a string nor a map gives the bare "expected
  // value" at its first character.
  RunTable({
      {Transition(R"({"value": null, "type": "always"})"), "ok"},
      {Transition(R"({"type": {"on_failure": null}})"), "ok"},
      {Transition(R"(["on_success", null])"), "ok"},
      {Transition(R"({"type":"condition","extra":[1],"value":"x"})"), "ok"},
      {Transition(R"({"type":"condition"})"), "missing field `value` at line 3 column 20"},
      {Transition(R"({"value":"x"})"), "missing field `type` at line 3 column 13"},
      {Transition(R"({})"), "missing field `type` at line 3 column 2"},
      {Transition(R"({"type":"always","value":1})"),
       "invalid type: integer `1`, expected unit variant WorkflowEdgeTransition::Always at line 3 "
       "column 26"},
      {Transition(R"({"type":"on_failure","value":"x"})"),
       "invalid type: string \"x\", expected unit variant WorkflowEdgeTransition::OnFailure at "
       "line 3 column 32"},
      // A value given before its type is held and checked once the type is
      // known; the error is placed when the transition closes.
      {Transition(R"({"value":1,"type":"on_success"})"),
       "invalid type: integer `1`, expected unit variant WorkflowEdgeTransition::OnSuccess at "
       "line 3 column 31"},
      {Transition(R"({"value":1,"type":"condition"})"),
       "invalid type: integer `1`, expected a string at line 3 column 30"},
      {Transition(R"({"type":"condition","value":1})"),
       "invalid type: integer `1`, expected a string at line 3 column 29"},
      {Transition(R"({"type":"retry"})"),
       "unknown variant `retry`, expected one of `always`, `on_success`, `on_failure`, "
       "`condition` at line 3 column 15"},
      {Transition(R"({"type":null})"), "expected value at line 3 column 9"},
      {Transition(R"({"type":{"always":1}})"),
       "invalid type: integer `1`, expected unit at line 3 column 19"},
      {Transition(R"({"type":"always","type":"always"})"),
       "duplicate field `type` at line 3 column 23"},
      {Transition(R"({"value":null,"value":null})"), "duplicate field `value` at line 3 column 21"},
      {Transition(R"({"type":"condition","value":"a","value":"b"})"),
       "duplicate field `value` at line 3 column 39"},
      {Transition(R"([])"),
       "invalid length 0, expected adjacently tagged enum WorkflowEdgeTransition at line 3 column 2"},
      {Transition(R"(["always"])"),
       "invalid length 1, expected adjacently tagged enum WorkflowEdgeTransition at line 3 column 10"},
      {Transition(R"(["always",null,1])"), "trailing characters at line 3 column 16"},
      {Transition(R"([{"always":null},null])"),
       "invalid type: map, expected variant identifier at line 3 column 1"},
      {Transition(R"([0,null])"), "invalid type: integer `0`, expected variant identifier at line 3 column 2"},
      {Transition(R"("always")"),
       "invalid type: string \"always\", expected adjacently tagged enum WorkflowEdgeTransition at "
       "line 3 column 8"},
  });

  WorkflowDefinition d;
  // The table shows that these forms are accepted; the reads from here on show that they yield the
  // right alternative, including a condition whose value came before its type.
  ASSERT_EQ(ReadDef(Transition(R"({"value":"x > 1","type":"condition"})"), &d), "ok");
  EXPECT_EQ(d.edges[0].transition, (WorkflowEdgeTransition{WorkflowEdgeTransition::Condition{"x > 1"}}));
  ASSERT_EQ(ReadDef(Transition(R"({"type": {"on_failure": null}})"), &d), "ok");
  EXPECT_EQ(d.edges[0].transition, (WorkflowEdgeTransition{WorkflowEdgeTransition::OnFailure{}}));
  ASSERT_EQ(ReadDef(Transition(R"(["on_success", null])"), &d), "ok");
  EXPECT_EQ(d.edges[0].transition, (WorkflowEdgeTransition{WorkflowEdgeTransition::OnSuccess{}}));
}

// The policies of the definition itself are read straight from the text, so errors point into the
// policy. The same mistakes inside an inline task are worded and placed differently, so the rows
// here and in InlineTasks can't be swapped.
TEST(WorkflowDefinitionReading, Policies) {
  // max_attempts must be written as a non-negative integer that fits 64 bits. Zero passes, so any
  // lower bound has to be enforced after reading. A negative integer is an invalid value, whereas
  // 2.0 is an invalid type despite being whole. -0 reads as the floating point -0.0, and
  // 18446744073709551616, one past the largest value, also turns into floating point; both are
  // refused. A failure policy is a name or a map with exactly one name and null, and a second key
  // is refused right after the first value.
  RunTable({
      {Member(R"("retry_policy": {"max_attempts": 0})"), "ok"},
      {Member(R"("retry_policy": [2])"), "ok"},
      {Member(R"("retry_policy": {"max_attempts": 18446744073709551615})"), "ok"},
      {Member(R"("retry_policy": [])"),
       "invalid length 0, expected struct RetryPolicy with 1 element at line 2 column 18"},
      {Member(R"("retry_policy": [2,3])"), "trailing characters at line 2 column 20"},
      {Member(R"("retry_policy": {})"), "missing field `max_attempts` at line 2 column 18"},
      {Member(R"("retry_policy": {"max_attempts": -1})"),
       "invalid value: integer `-1`, expected usize at line 2 column 35"},
      {Member(R"("retry_policy": {"max_attempts": 2.5})"),
       "invalid type: floating point `2.5`, expected usize at line 2 column 36"},
      {Member(R"("retry_policy": {"max_attempts": 2.0})"),
       "invalid type: floating point `2.0`, expected usize at line 2 column 36"},
      {Member(R"("retry_policy": {"max_attempts": -0})"),
       "invalid type: floating point `-0.0`, expected usize at line 2 column 35"},
      {Member(R"("retry_policy": {"max_attempts": 18446744073709551616})"),
       "invalid type: floating point `1.8446744073709552e19`, expected usize at line 2 column 53"},
      {Member(R"("retry_policy": {"max_attempts": "3"})"),
       "invalid type: string \"3\", expected usize at line 2 column 36"},
      {Member(R"("retry_policy": {"max_attempts": null})"),
       "invalid type: null, expected usize at line 2 column 37"},
      {Member(R"("retry_policy": {"max_attempts": 1, "max_attempts": 1})"),
       "duplicate field `max_attempts` at line 2 column 50"},
      {Member(R"("retry_policy": 3)"),
       "invalid type: integer `3`, expected struct RetryPolicy at line 2 column 17"},
      {Member(R"("failure_policy": "fail_workflow")"), "ok"},
      {Member(R"("failure_policy": {"fail_workflow": null})"), "ok"},
      {Member(R"("failure_policy": { "fail_workflow" : null })"), "ok"},
      {Member(R"("failure_policy": "Fail_Workflow")"),
       "unknown variant `Fail_Workflow`, expected one of `continue_best_effort`, "
       "`fail_workflow`, `pause_for_intervention` at line 2 column 33"},
      {Member(R"("failure_policy": {"fail_workflow": 1})"),
       "invalid type: integer `1`, expected unit at line 2 column 37"},
      {Member(R"("failure_policy": {"fail_workflow": {}})"),
       "invalid type: map, expected unit at line 2 column 36"},
      {Member(R"("failure_policy": 2)"), "expected value at line 2 column 19"},
      {Member(R"("failure_policy": [])"), "expected value at line 2 column 19"},
      {Member(R"("failure_policy": {})"), "expected value at line 2 column 20"},
      {Member(R"("failure_policy": {"fail_workflow": null, "x": null})"),
       "expected value at line 2 column 40"},
      {Member(R"("failure_policy": nux)"), "expected ident at line 2 column 21"},
      {Member(R"("failure_policy": {"fail_workflow": nul})"),
       "expected ident at line 2 column 40"},
      {Member(R"("failure_policy": {1: null})"),
       "invalid type: integer `1`, expected variant identifier at line 2 column 20"},
      {Member(R"("failure_policy": {"fail_workflow" null})"), "expected `:` at line 2 column 36"},
  });

  WorkflowDefinition d;
  ASSERT_EQ(ReadDef(Member(R"("retry_policy": [2], "failure_policy": {"fail_workflow": null})"), &d),
            "ok");
  EXPECT_EQ(d.retry_policy, RetryPolicy{2});
  EXPECT_EQ(d.failure_policy, FailurePolicy::FailWorkflow);
  // d still holds the two policies from the read before, so these checks also show that null
  // clears them rather than leaving them alone.
  ASSERT_EQ(ReadDef(Member(R"("retry_policy": null, "failure_policy": null)"), &d), "ok");
  EXPECT_EQ(d.retry_policy, std::nullopt);
  EXPECT_EQ(d.failure_policy, std::nullopt);
}

// Errors in a node's kept entries are placed just after the node's closing
// brace: for these layouts, line 3 right after the part under test and the
// braces that close it.
struct KeptCase {
  std::string part;
  std::string message;  // "ok" or the message without its place
};

// Runs rows whose error column follows from the length of the part, so the rows need no
// hand-counted columns. closing is how many characters after the part the node's closing brace
// stands, and must match the layout: 1 for InlineTask, 2 for KeptTarget. A wrong pairing would
// shift the expected column of each failing row.
void RunKeptTable(const std::vector<KeptCase>& cases,
                  std::string (*layout)(const std::string&), size_t closing) {
  for (const KeptCase& c : cases) {
    const std::string expected =
        c.message == "ok" ? "ok"
                          : c.message + " at line 3 column " +
                                std::to_string(c.part.size() + closing);
    EXPECT_EQ(ReadDef(layout(c.part)), expected) << c.part;
  }
}

// The node holds the inline task until it closes, then reads the task from the held value. This
// shows in the results: a surplus array element is "expected fewer elements in array" instead of
// trailing characters, a failure policy of 2 is "expected string or map" instead of "expected
// value", and a one-key name accepts an empty map as well as null. Repeated keys must survive the
// holding, or the second id couldn't be reported.
TEST(WorkflowDefinitionReading, InlineTasks) {
  // Left without its closing brace so that a row can append further members. It has the three
  // required fields, which means that an error in such a row comes from what was appended.
  const std::string head = R"({"id":"t","target":{"type":"agent_id","value":"a"},"prompt":"p")";
  const std::string agent = R"({"type":"agent_id","value":"a"})";
  // In the array form only the bindings at position 3 have a default. Three elements therefore
  // report length 4, because the first position that can't be filled is the one after the
  // bindings, and eight elements report 8 even though the missing ninth could only have been null.
  // Ten elements are too many and report their real count.
  RunKeptTable(
      {
          {head + "}", "ok"},
          {R"({"id":"t","id":"u","target":)" + agent + R"(,"prompt":"p"})", "duplicate field `id`"},
          {R"({"id":"t","target":)" + agent + "}", "missing field `prompt`"},
          {R"({"target":)" + agent + R"(,"prompt":"p"})", "missing field `id`"},
          {head + R"(,"input_bindings":null})", "invalid type: null, expected a map"},
          {head + R"(,"input_bindings":[]})", "invalid type: sequence, expected a map"},
          {head + R"(,"input_bindings":{"a":1}})", "invalid type: integer `1`, expected a string"},
          {head + R"(,"output_key":false})", "invalid type: boolean `false`, expected a string"},
          {head + R"(,"retry_policy":{"max_attempts":0}})", "ok"},
          {head + R"(,"retry_policy":{"max_attempts":18446744073709551615}})", "ok"},
          {head + R"(,"retry_policy":{"max_attempts":18446744073709551616}})",
           "invalid type: floating point `1.8446744073709552e19`, expected usize"},
          {head + R"(,"retry_policy":{"max_attempts":-1}})",
           "invalid value: integer `-1`, expected usize"},
          {head + R"(,"retry_policy":{"max_attempts":2.0}})",
           "invalid type: floating point `2.0`, expected usize"},
          {head + R"(,"retry_policy":{}})", "missing field `max_attempts`"},
          {head + R"(,"retry_policy":[]})",
           "invalid length 0, expected struct RetryPolicy with 1 element"},
          {head + R"(,"retry_policy":[1,2]})",
           "invalid length 2, expected fewer elements in array"},
          {head + R"(,"retry_policy":"3"})",
           "invalid type: string \"3\", expected struct RetryPolicy"},
          {head + R"(,"failure_policy":{"fail_workflow":{}}})", "ok"},
          {head + R"(,"failure_policy":{"fail_workflow":null}})", "ok"},
          {head + R"(,"failure_policy":"FAIL_WORKFLOW"})",
           "unknown variant `FAIL_WORKFLOW`, expected one of `continue_best_effort`, "
           "`fail_workflow`, `pause_for_intervention`"},
          {head + R"(,"failure_policy":{"fail_workflow":1}})",
           "invalid type: integer `1`, expected unit"},
          {head + R"(,"failure_policy":{"fail_workflow":{"a":null}}})",
           "invalid type: map, expected unit"},
          {head + R"(,"failure_policy":2})", "invalid type: integer `2`, expected string or map"},
          {head + R"(,"failure_policy":[]})", "invalid type: sequence, expected string or map"},
          {head + R"(,"failure_policy":{}})", "invalid value: map, expected map with a single key"},
          {head + R"(,"failure_policy":{"fail_workflow":null,"pause_for_intervention":null}})",
           "invalid value: map, expected map with a single key"},
          {R"(["t",)" + agent + R"(,"p",{},null,null,null,null,null])", "ok"},
          {R"(["t",)" + agent + R"(,"p",{},null,null,null,null])",
           "invalid length 8, expected struct TaskDefinition with 9 elements"},
          // The bindings position may be left out when the array ends there.
          {R"(["t",)" + agent + R"(,"p"])",
           "invalid length 4, expected struct TaskDefinition with 9 elements"},
          {R"(["t",)" + agent + R"(,"p",{},null,null,null,null,null,1])",
           "invalid length 10, expected fewer elements in array"},
          {R"("t")", "invalid type: string \"t\", expected struct TaskDefinition"},
      },
      InlineTask, 1);

  WorkflowDefinition d;
  // The target is a pair, the retry policy a one-element array, and the failure policy uses the
  // empty map that is accepted here. The binding b is given twice on purpose.
  ASSERT_EQ(ReadDef(InlineTask(R"({"id":"t","target":["capabilities",["x","y"]],"prompt":"p",
      "input_bindings":{"b":"input.b","A":"input.a","b":"input.c"},
      "retry_policy":[3],"failure_policy":{"fail_workflow":{}},"output_key":null,"other":1})"),
                    &d),
            "ok");
  const auto& task = *std::get<WorkflowNodeKind::Task>(d.nodes[0].kind.value).task;
  EXPECT_EQ(task.target, (TaskTarget{TaskTarget::Capabilities{{"x", "y"}}}));
  // A repeated key in the bindings isn't an error, unlike a repeated field of the task: the later
  // input.c replaces input.b. Since this is a std::map, the order A, b doesn't reflect the order
  // in the text.
  EXPECT_EQ(task.input_bindings,
            (std::map<std::string, std::string>{{"A", "input.a"}, {"b", "input.c"}}));
  EXPECT_EQ(task.retry_policy, RetryPolicy{3});
  EXPECT_EQ(task.failure_policy, FailurePolicy::FailWorkflow);
  EXPECT_EQ(task.output_key, std::nullopt);
}

// A held target accepts more than one read straight from a task text. Its array form takes an
// index, so [0,"a"] means agent_id and [1,["x"]] means capabilities, with 2 out of range. The
// index works in the array form alone: {"type":5} is refused as neither string nor map. The
// one-key map is the reverse case, accepted in the object form and refused in the array form.
TEST(WorkflowDefinitionReading, InlineTaskTargets) {
  // An unknown type is reported even when the value is missing too, as in {"type":"agent"}, so the
  // type is settled first. Whether the value came before or after it makes no difference to the
  // column here, because each error lands on the node's brace.
  RunKeptTable(
      {
          {R"({"value":"a","type":"agent_id"})", "ok"},
          {R"({"type":{"agent_id":null},"value":"a"})", "ok"},
          {R"({"type":{"agent_id":{}},"value":"a"})", "ok"},
          {R"({"type":"capabilities","value":[],"other":1})", "ok"},
          {R"([0,"a"])", "ok"},
          {R"([1,["x"]])", "ok"},
          {R"(["agent_id","a"])", "ok"},
          {R"({"type":"agent"})", "unknown variant `agent`, expected `agent_id` or `capabilities`"},
          {R"({"type":"agent_id"})", "missing field `value`"},
          {R"({"value":"a"})", "missing field `type`"},
          {R"({"type":"capabilities","value":"x"})",
           "invalid type: string \"x\", expected a sequence"},
          {R"({"value":["x",2],"type":"capabilities"})",
           "invalid type: integer `2`, expected a string"},
          {R"({"type":"agent_id","value":["x"]})", "invalid type: sequence, expected a string"},
          {R"({"type":"agent_id","type":"agent_id","value":"a"})", "duplicate field `type`"},
          {R"({"type":"agent_id","value":"a","value":"b"})", "duplicate field `value`"},
          {R"({"type":5,"value":"a"})", "invalid type: integer `5`, expected string or map"},
          {R"({"type":null,"value":"a"})", "invalid type: null, expected string or map"},
          {R"({"type":{},"value":"a"})", "invalid value: map, expected map with a single key"},
          {R"({"type":{"agent_id":1},"value":"a"})", "invalid type: integer `1`, expected unit"},
          {R"([2,"a"])", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
          {R"([true,"a"])", "invalid type: boolean `true`, expected variant identifier"},
          {R"([{"agent_id":null},"a"])", "invalid type: map, expected variant identifier"},
          {R"([])", "invalid length 0, expected adjacently tagged enum TaskTarget"},
          {R"(["agent_id"])", "invalid length 1, expected adjacently tagged enum TaskTarget"},
          {R"(["agent_id","a",1])", "invalid length 3, expected fewer elements in array"},
          {R"("a")", "invalid type: string \"a\", expected adjacently tagged enum TaskTarget"},
      },
      KeptTarget, 2);
}

// The limit is 127 levels in total, but it counts only where a value is kept. An unlisted key of
// the definition is skipped and may go 500 deep, while an unlisted key of a node is kept until the
// node closes and so falls under the limit.
TEST(WorkflowDefinitionReading, NestingLimit) {
  // The definition's own object is the first level.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // In the value of an unlisted key, which is skipped: no limit.
  EXPECT_EQ(ReadDef(R"({"id":"w","name":"W","x":)" + nested(500) + "}"), "ok");
  // Kept for a node: levels 1 (definition), 2 (nodes), 3 (node), then the
  // kept value.
  EXPECT_EQ(ReadDef(R"({"id":"w","name":"W","nodes":[{"id":"n","kind":"join","x":)" +
                    nested(124) + "}]}"),
            "ok");
  // Three levels are already open, so 125 more make 128, one too many. The text before the
  // brackets is 58 characters long, and the refusal comes at the 125th bracket: 58 + 125 = 183. In
  // the inline case below, the task is a fourth level, so 124 brackets are enough to exceed the
  // limit, at 75 + 124 = 199.
  const std::string too_deep = R"({"id":"w","name":"W","nodes":[{"id":"n","kind":"join","x":)" +
                               nested(125) + "}]}";
  EXPECT_EQ(ReadDef(too_deep), "recursion limit exceeded at line 1 column 183");
  // Inside an inline task, as deep as the rest.
  EXPECT_EQ(
      ReadDef(R"({"id":"w","name":"W","nodes":[{"id":"n","kind":"task","task":{"id":"t","x":)" +
              nested(124) + "}}]}"),
      "recursion limit exceeded at line 1 column 199");
}

// The same deep value under an unlisted key: definitions and run states skip
// it whatever its depth, task and request texts refuse it past 127 levels
// (the text's own object being the first) and accept it up to them.
TEST(WorkflowTextReading, NestingInsideSkippedKeys) {
  // Gives the opening brackets followed by as many closing ones, so nested(2) is [[]]. The fill
  // constructor needs round parentheses; braces would make a string from a list of characters.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const std::string kTask =
      R"({"id":"t","target":{"type":"agent_id","value":"a"},"prompt":"p","x":)";
  const std::string kRequest = R"({"workflow_id":"w","x":)";
  const std::string kDefinition = R"({"id":"w","name":"W","x":)";
  // Lists the fields of a run state ahead of the skipped key, so that a missing field doesn't
  // decide the outcome of the rows that expect "ok".
  const std::string kState =
      R"({"workflow_id":"w","run_id":"r","status":"running","created_at":1,"updated_at":2,)"
      R"("input":{},"context":{"values":{}},"node_states":{},"x":)";
  // Generic because each reader returns a result of its own type; this brings them to the string
  // form that the rows compare.
  auto result = [](const auto& read) { return read ? std::string("ok") : read.error(); };
  // The readers differ in type, so each is wrapped in a function from text to result string. The
  // wrappers hold result by reference, which is fine while the rows stay in this scope. A prefix
  // is an unfinished object ending just after the colon of x, so its length is the column before
  // the skipped value.
  struct Row {
    std::string name;
    std::function<std::string(const std::string&)> read;
    std::string prefix;
    bool limited;
  };
  const std::vector<Row> rows = {
      {"task", [&](const std::string& t) { return result(read_workflow_task(t)); }, kTask, true},
      {"request", [&](const std::string& t) { return result(read_workflow_request(t)); },
       kRequest, true},
      {"definition", [&](const std::string& t) { return result(read_workflow_definition(t)); },
       kDefinition, false},
      {"run state", [&](const std::string& t) { return result(read_run_state(t)); }, kState,
       false},
  };
  for (const Row& row : rows) {
    // The text's own object is the first level, so 126 brackets reach exactly 127 and pass for
    // limited and unlimited readers alike.
    EXPECT_EQ(row.read(row.prefix + nested(126) + "}"), "ok") << row.name;
    // The 128th level is refused just after its bracket.
    auto refused = [&](size_t column) {
      // The column is used only for limited readers; the others are expected to read the same text
      // successfully.
      return row.limited
                 ? fmt::format("recursion limit exceeded at line 1 column {}", column)
                 : std::string("ok");
    };
    // The request prefix is 23 characters long, so with 127 brackets the refusal is expected at
    // column 150.
    EXPECT_EQ(row.read(row.prefix + nested(127) + "}"), refused(row.prefix.size() + 127))
        << row.name;
    // A map counts as a level just like an array: the text's object, the inner map and 126
    // brackets make 128. The 5 is the length of {"a": ahead of the first bracket.
    EXPECT_EQ(row.read(row.prefix + "{\"a\":" + nested(126) + "}}"),
              refused(row.prefix.size() + 5 + 126))
        << row.name;
    // Malformed text inside the skipped value reads as it would anywhere.
    EXPECT_EQ(row.read(row.prefix + "[1,]}"),
              fmt::format("trailing comma at line 1 column {}", row.prefix.size() + 4))
        << row.name;
    // The text ends after a comma inside a map, and the expected column is that of the last
    // character, seven past the prefix. Together with the row above it shows that skipped text is
    // still checked as JSON, whatever the depth rule.
    EXPECT_EQ(row.read(row.prefix + "{\"a\":1,"),
              fmt::format("EOF while parsing a value at line 1 column {}",
                          row.prefix.size() + 7))
        << row.name;
  }
}

// A task on its own is read straight from the text, so errors carry the place of the bad part
// instead of a node's closing brace, and the looser forms allowed in inline tasks are refused: no
// index in a target's array form, and no empty map as the value of a one-key name.
TEST(WorkflowTaskReading, TaskTexts) {
  auto read = [](const std::string& text) -> std::string {
    auto t = read_workflow_task(text);
    return t ? "ok" : t.error();
  };
  // The target in the missing prompt row is complete, so the error falls on the task's own brace,
  // column 51. When the target itself lacks its value, the error falls on the target's brace
  // instead, column 38, before the missing part of the task can matter.
  const std::vector<Case> cases = {
      {R"({"id":"t","target":{"type":"agent_id","value":"a"},"prompt":"p"})", "ok"},
      {R"({"id":"t","target":{"type":{"capabilities":null},"value":["x"]},"prompt":"p"})", "ok"},
      {R"({"id":"t","target":{"value":["x"],"type":"capabilities"},"prompt":"p"})", "ok"},
      {R"(["t",["agent_id","a"],"p",{},null,null,null,null,null])", "ok"},
      {R"({"id":"t","target":{"type":"agent_id","value":"a"}})",
       "missing field `prompt` at line 1 column 51"},
      // The unit value of a one-key name is null only, outside inline tasks.
      {R"({"id":"t","target":{"type":{"agent_id":{}},"value":"a"},"prompt":"p"})",
       "invalid type: map, expected unit at line 1 column 39"},
      {R"({"id":"t","target":[0,"a"],"prompt":"p"})",
       "invalid type: integer `0`, expected variant identifier at line 1 column 21"},
      {R"({"id":"t","target":{"type":"agent_id"},"prompt":"p"})",
       "missing field `value` at line 1 column 38"},
      {R"({"id":"t","target":{"type":"agent","value":"a"},"prompt":"p"})",
       "unknown variant `agent`, expected `agent_id` or `capabilities` at line 1 column 34"},
      {R"({"id":"t","target":{"type":"capabilities","value":"x"},"prompt":"p"})",
       "invalid type: string \"x\", expected a sequence at line 1 column 53"},
      {R"({"id":"t","target":["agent_id"],"prompt":"p"})",
       "invalid length 1, expected adjacently tagged enum TaskTarget at line 1 column 31"},
      {R"({"id":"t","target":{"type":"agent_id","value":"a"},"prompt":"p","failure_policy":{"fail_workflow":{}}})",
       "invalid type: map, expected unit at line 1 column 98"},
      {R"({"id":"t","target":{"type":"agent_id","value":"a"},"prompt":"p","input_bindings":null})",
       "invalid type: null, expected a map at line 1 column 85"},
      {R"(["t",["agent_id","a"],"p",{},null,null,null,null])",
       "invalid length 8, expected struct TaskDefinition with 9 elements at line 1 column 49"},
      {R"({"id":"t","target":{"type":"agent_id","value":"a"},"prompt":"p"} x)",
       "trailing characters at line 1 column 66"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.text;

  // Here value comes before type in the target, so the list must be held until capabilities is
  // known. The double braces in the prompt are ordinary characters inside a JSON string.
  auto t = read_workflow_task(
      R"({"prompt":"Do {{input}}","target":{"value":["x","y"],"type":"capabilities"},"id":"t",
          "input_bindings":{"q":"input.q"},"output_transform":"extract_content",
          "retry_policy":{"max_attempts":2},"failure_policy":"pause_for_intervention"})");
  // Printing the error shows why the read failed, and stopping here keeps the lines below from
  // using a result that isn't there.
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->target, (TaskTarget{TaskTarget::Capabilities{{"x", "y"}}}));
  // at throws when the key is missing, whereas operator[] would add an empty entry and report a
  // mere mismatch.
  EXPECT_EQ(t->input_bindings.at("q"), "input.q");
  EXPECT_EQ(t->output_transform, "extract_content");
  EXPECT_EQ(t->retry_policy, RetryPolicy{2});
  EXPECT_EQ(t->failure_policy, FailurePolicy::PauseForIntervention);
}

// A request needs its workflow_id, while input may be left out in both the object and the array
// form.
TEST(WorkflowRequestReading, Forms) {
  auto r = read_workflow_request(R"({"workflow_id":"w"})");
  ASSERT_TRUE(r);
  // A missing input becomes an empty object, not null, so code that receives the request can tell
  // it from a null written in the text.
  EXPECT_EQ(r->input, json::Value::object());
  r = read_workflow_request(R"({"input":null,"workflow_id":"w"})");
  ASSERT_TRUE(r);
  // An explicit null is a value in its own right and must not be replaced by the default object.
  EXPECT_TRUE(r->input.is_null());
  r = read_workflow_request(R"(["w"])");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->input, json::Value::object());
  r = read_workflow_request(R"(["w",{"b":1,"a":[2]}])");
  ASSERT_TRUE(r);
  // The keys stand in another order than in the request text, so this also relies on objects
  // comparing equal whatever the order of their keys.
  EXPECT_EQ(r->input, json::Value::parse(R"({"a":[2],"b":1})"));

  const std::vector<Case> errors = {
      {R"({"input":{}})", "missing field `workflow_id` at line 1 column 12"},
      {"[]", "invalid length 0, expected struct WorkflowRequest with 2 elements at line 1 column 2"},
      {R"(["w",1,2])", "trailing characters at line 1 column 8"},
      {R"({"workflow_id":"w","input":{} })" "\n}", "trailing characters at line 2 column 1"},
      {"{\"workflow_id\":\"w\",\"input\":" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded at line 1 column 154"},
  };
  for (const Case& c : errors) {
    auto e = read_workflow_request(c.text);
    // The error text may be asked for only when the read failed, so an unexpected success has to
    // end the test here.
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error(), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace vesk
