/*
 * Pins the exact JSON text that workflow definitions, run states, events and replies are written
 * as. Sample objects are built in memory, written in a pretty and a compact form, compared with
 * golden texts byte for byte, and read back to show that nothing is lost. SampleDefinition and
 * SampleState feed the golden texts, so a change to either one must be carried into both of its
 * forms. Other tests cover normalisation of loosely written input, limits of number ranges,
 * escaping and the order of keys.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/workflow/model.h"
#include "core/workflow/reading.h"

namespace vesk {
namespace {

// The sample has a node of each kind the golden text shows and leaves some optional fields unset,
// so that both written values and nulls appear.
WorkflowDefinition SampleDefinition() {
  TaskDefinition task;
  // The task has an id of its own, apart from the id of the node that holds it. It matches the
  // transform node "t" below without any clash.
  task.id = "t";
  task.target = {TaskTarget::Capabilities{{"x"}}};
  task.prompt = "Do";
  task.input_bindings = {{"q", "input.q"}};

  WorkflowDefinition d;
  d.id = "w";
  d.name = "W";
  // The braces are positional: id, kind, output key, retry policy, failure policy. Node "a"
  // carries its task inline, so its task id is empty and is written as "task_id": null.
  d.nodes = {
      {"a", {WorkflowNodeKind::Task{std::nullopt, task}}, std::nullopt, RetryPolicy{2},
       std::nullopt},
      {"d", {WorkflowNodeKind::Decision{"a.ok == true"}}, std::nullopt, std::nullopt, std::nullopt},
      {"g", {WorkflowNodeKind::HumanGate{"ok?"}}, "gate", std::nullopt,
       FailurePolicy::PauseForIntervention},
      {"t", {WorkflowNodeKind::Transform{"identity", "in"}}, std::nullopt, std::nullopt,
       std::nullopt},
      {"j", {WorkflowNodeKind::Join{}}, std::nullopt, std::nullopt, std::nullopt},
  };
  // One edge kind carries a value and the other does not, which in the text decides whether the
  // transition has a "value" key.
  d.edges = {
      {"a", "g", {WorkflowEdgeTransition::Condition{"x == 1"}}},
      {"g", "j", {WorkflowEdgeTransition::OnSuccess{}}},
  };
  // The workflow's own retry policy stays unset, so the golden text ends with one null policy and
  // one named policy.
  d.failure_policy = FailurePolicy::FailWorkflow;
  return d;
}

// Keys come in a fixed order that is not alphabetical, and unset options are written as null
// instead of being left out. The fields of a node's kind sit directly in the node, between "kind"
// and "output_key". The text has no newline at its end, so none may be added before the closing
// delimiter.
const char kDefinitionPretty[] = R"({
  "id": "w",
  "name": "W",
  "nodes": [
    {
      "id": "a",
      "kind": "task",
      "task_id": null,
      "task": {
        "id": "t",
        "target": {
          "type": "capabilities",
          "value": [
            "x"
          ]
        },
        "prompt": "Do",
        "input_bindings": {
          "q": "input.q"
        },
        "input_transform": null,
        "output_transform": null,
        "output_key": null,
        "retry_policy": null,
        "failure_policy": null
      },
      "output_key": null,
      "retry_policy": {
        "max_attempts": 2
      },
      "failure_policy": null
    },
    {
      "id": "d",
      "kind": "decision",
      "condition": "a.ok == true",
      "output_key": null,
      "retry_policy": null,
      "failure_policy": null
    },
    {
      "id": "g",
      "kind": "human_gate",
      "prompt": "ok?",
      "output_key": "gate",
      "retry_policy": null,
      "failure_policy": "pause_for_intervention"
    },
    {
      "id": "t",
      "kind": "transform",
      "transform_id": "identity",
      "input_key": "in",
      "output_key": null,
      "retry_policy": null,
      "failure_policy": null
    },
    {
      "id": "j",
      "kind": "join",
      "output_key": null,
      "retry_policy": null,
      "failure_policy": null
    }
  ],
  "edges": [
    {
      "from": "a",
      "to": "g",
      "transition": {
        "type": "condition",
        "value": "x == 1"
      }
    },
    {
      "from": "g",
      "to": "j",
      "transition": {
        "type": "on_success"
      }
    }
  ],
  "retry_policy": null,
  "failure_policy": "fail_workflow"
})";

// The same content as kDefinitionPretty without white space between tokens. The adjacent raw
// strings are joined by the compiler, so the line breaks here are not part of the text.
const char kDefinitionCompact[] =
    R"({"id":"w","name":"W","nodes":[)"
    R"({"id":"a","kind":"task","task_id":null,"task":{"id":"t","target":{"type":"capabilities","value":["x"]},)"
    R"("prompt":"Do","input_bindings":{"q":"input.q"},"input_transform":null,"output_transform":null,)"
    R"("output_key":null,"retry_policy":null,"failure_policy":null},"output_key":null,)"
    R"("retry_policy":{"max_attempts":2},"failure_policy":null},)"
    R"({"id":"d","kind":"decision","condition":"a.ok == true","output_key":null,"retry_policy":null,"failure_policy":null},)"
    R"({"id":"g","kind":"human_gate","prompt":"ok?","output_key":"gate","retry_policy":null,"failure_policy":"pause_for_intervention"},)"
    R"({"id":"t","kind":"transform","transform_id":"identity","input_key":"in","output_key":null,"retry_policy":null,"failure_policy":null},)"
    R"({"id":"j","kind":"join","output_key":null,"retry_policy":null,"failure_policy":null}],)"
    R"("edges":[{"from":"a","to":"g","transition":{"type":"condition","value":"x == 1"}},)"
    R"({"from":"g","to":"j","transition":{"type":"on_success"}}],)"
    R"("retry_policy":null,"failure_policy":"fail_workflow"})";

TEST(WorkflowWriting, DefinitionGoldens) {
  const WorkflowDefinition d = SampleDefinition();
  EXPECT_EQ(write_definition_pretty(d), kDefinitionPretty);
  EXPECT_EQ(write_definition_compact(d), kDefinitionCompact);

  // Both texts read back into the same definition and write again byte for
  // byte.
  for (const std::string& text : {write_definition_pretty(d), write_definition_compact(d)}) {
    auto back = read_workflow_definition(text);
    // Stops before *back is used on a failed read and prints the reader's message.
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, d);
  }
  // Crosses the two forms: a definition read from the pretty text must also yield the compact one,
  // so the layout of the source leaves no trace.
  auto back = read_workflow_definition(kDefinitionPretty);
  ASSERT_TRUE(back);
  EXPECT_EQ(write_definition_pretty(*back), kDefinitionPretty);
  EXPECT_EQ(write_definition_compact(*back), kDefinitionCompact);
}

TEST(WorkflowWriting, DefinitionIsNormalised) {
  // A minimal text is written back with every key, defaults filled in and
  // unknown keys dropped; keys of a node come in their fixed order.
  auto d = read_workflow_definition(
      R"({"name":"W","x":1,"id":"w","nodes":[{"prompt":"p","note":2,"id":"n","kind":"join"}]})");
  ASSERT_TRUE(d) << d.error();
  // The node's kind is join, so its "prompt" is dropped just like the unknown "x" and "note". The
  // missing edges become an empty list and the missing policies null.
  EXPECT_EQ(write_definition_compact(*d),
            R"({"id":"w","name":"W","nodes":[{"id":"n","kind":"join","output_key":null,)"
            R"("retry_policy":null,"failure_policy":null}],"edges":[],"retry_policy":null,)"
            R"("failure_policy":null})");
  // An id and a name are enough for a definition to be read; the other keys take defaults.
  auto empty = read_workflow_definition(R"({"id":"w","name":"W"})");
  ASSERT_TRUE(empty);
  // Empty arrays stay on one line as [] even in the pretty form.
  EXPECT_EQ(write_definition_pretty(*empty),
            "{\n  \"id\": \"w\",\n  \"name\": \"W\",\n  \"nodes\": [],\n  \"edges\": [],\n"
            "  \"retry_policy\": null,\n  \"failure_policy\": null\n}");

  // A target given as an array and policies in their other forms come back
  // in the canonical ones.
  auto task = read_workflow_task(
      R"({"id":"t","target":["agent_id","a\"b"],"prompt":"p","retry_policy":[18446744073709551615],
          "failure_policy":{"continue_best_effort":null},"input_bindings":{"b":"y","B":"x"}})");
  ASSERT_TRUE(task) << task.error();
  // The writer collects the output: the function appends to it, and the text is taken once the
  // object is complete.
  json::Writer w;
  write_task_definition(w, *task);
  // Bindings are sorted by byte value, so "B" comes before "b" although the input had them the
  // other way round. The retry policy given as a one-element array becomes an object with
  // max_attempts, and 18446744073709551615, the largest unsigned 64-bit number, keeps its exact
  // digits.
  EXPECT_EQ(w.text(),
            R"({"id":"t","target":{"type":"agent_id","value":"a\"b"},"prompt":"p",)"
            R"("input_bindings":{"B":"x","b":"y"},"input_transform":null,"output_transform":null,)"
            R"("output_key":null,"retry_policy":{"max_attempts":18446744073709551615},)"
            R"("failure_policy":"continue_best_effort"})");
}

// Builds a paused run with one finished node, one untouched node and one open intervention. Keys
// are put in out of order on purpose of the expected text, which has them sorted.
WorkflowRunState SampleState() {
  WorkflowRunState s;
  s.workflow_id = "w";
  s.run_id = "wf-1";
  s.status = WorkflowRunStatus::Paused;
  // The cast has to come before the multiplication. The product is 1.7e21, which would wrap in 64
  // bits.
  s.created_at = static_cast<u128>(1700000000000000000ull) * 1000;  // above 2^64
  // The largest unsigned 128-bit value has 39 digits, so the writer and the reader both have to
  // handle integers wider than the built-in 64-bit types.
  s.updated_at = kU128Max;
  // The key "z" precedes "a" here and follows it in the written text, because object keys are
  // written in sorted order.
  s.input = json::Value::parse(R"({"z":1,"a":[1.5,-2,null]})");
  s.context.values = {{"input", json::Value::object()}, {"B", true}};

  NodeRunState a;
  a.node_id = "a";
  a.status = NodeRunStatus::Completed;
  a.attempts = 2;
  a.started_at = 10;
  a.completed_at = 11;
  // A real newline and real quotes, which the writer has to turn into \n and \" inside the JSON
  // string.
  a.last_error = "line\n\"q\"";
  a.output_key = "out";
  a.output = json::Value::parse(R"({"content":"done"})");
  a.activated_incoming = {"x"};
  a.session_id = "wf-1-a-attempt-2";
  // Only the id and the output key are set, so this node shows the defaults: pending, 0 attempts,
  // an empty list and nulls.
  NodeRunState b;
  b.node_id = "b";
  b.output_key = "b";
  s.node_states = {{"b", b}, {"a", a}};

  // The response, status and resolution time are left alone and appear as null, "pending" and
  // null.
  InterventionRequest request;
  request.id = "int-5";
  request.workflow_id = "w";
  request.run_id = "wf-1";
  request.node_id = "g";
  request.prompt = "ok?";
  request.reason = "human_gate";
  request.created_at = 5;
  s.pending_interventions = {request};
  s.failed_nodes = {"a"};
  return s;
}

// The same intervention also appears in kStatePretty one level deeper. Here the array is the top
// of the text, so its indentation starts from zero.
const char kInterventionsPretty[] = R"([
  {
    "id": "int-5",
    "workflow_id": "w",
    "run_id": "wf-1",
    "node_id": "g",
    "prompt": "ok?",
    "reason": "human_gate",
    "response": null,
    "status": "pending",
    "created_at": 5,
    "resolved_at": null
  }
])";

// Timestamps are bare integers, not strings, even beyond 64 bits; a reader that keeps numbers as
// doubles would round them. Node states form an object keyed by node id, and "a" comes first
// although "b" was inserted first.
const char kStatePretty[] = R"({
  "workflow_id": "w",
  "run_id": "wf-1",
  "status": "paused",
  "created_at": 1700000000000000000000,
  "updated_at": 340282366920938463463374607431768211455,
  "input": {
    "a": [
      1.5,
      -2,
      null
    ],
    "z": 1
  },
  "context": {
    "values": {
      "B": true,
      "input": {}
    }
  },
  "node_states": {
    "a": {
      "node_id": "a",
      "status": "completed",
      "attempts": 2,
      "started_at": 10,
      "completed_at": 11,
      "last_error": "line\n\"q\"",
      "output_key": "out",
      "output": {
        "content": "done"
      },
      "activated_incoming": [
        "x"
      ],
      "session_id": "wf-1-a-attempt-2"
    },
    "b": {
      "node_id": "b",
      "status": "pending",
      "attempts": 0,
      "started_at": null,
      "completed_at": null,
      "last_error": null,
      "output_key": "b",
      "output": null,
      "activated_incoming": [],
      "session_id": null
    }
  },
  "pending_interventions": [
    {
      "id": "int-5",
      "workflow_id": "w",
      "run_id": "wf-1",
      "node_id": "g",
      "prompt": "ok?",
      "reason": "human_gate",
      "response": null,
      "status": "pending",
      "created_at": 5,
      "resolved_at": null
    }
  ],
  "failed_nodes": [
    "a"
  ]
})";

// Must change together with kStatePretty and SampleState, since RunStateGoldens checks that
// reading either form gives back the sample and writes both texts again.
const char kStateCompact[] =
    R"({"workflow_id":"w","run_id":"wf-1","status":"paused","created_at":1700000000000000000000,)"
    R"("updated_at":340282366920938463463374607431768211455,"input":{"a":[1.5,-2,null],"z":1},)"
    R"("context":{"values":{"B":true,"input":{}}},"node_states":{)"
    R"("a":{"node_id":"a","status":"completed","attempts":2,"started_at":10,"completed_at":11,)"
    R"("last_error":"line\n\"q\"","output_key":"out","output":{"content":"done"},)"
    R"("activated_incoming":["x"],"session_id":"wf-1-a-attempt-2"},)"
    R"("b":{"node_id":"b","status":"pending","attempts":0,"started_at":null,"completed_at":null,)"
    R"("last_error":null,"output_key":"b","output":null,"activated_incoming":[],"session_id":null}},)"
    R"("pending_interventions":[{"id":"int-5","workflow_id":"w","run_id":"wf-1","node_id":"g",)"
    R"("prompt":"ok?","reason":"human_gate","response":null,"status":"pending","created_at":5,)"
    R"("resolved_at":null}],"failed_nodes":["a"]})";

TEST(WorkflowWriting, RunStateGoldens) {
  const WorkflowRunState s = SampleState();
  EXPECT_EQ(write_run_state_pretty(s), kStatePretty);
  EXPECT_EQ(write_run_state_compact(s), kStateCompact);
  // The reply form of a run state is the same text as its compact form.
  EXPECT_EQ(run_state_to_json(s), kStateCompact);
  EXPECT_EQ(write_interventions_pretty(s.pending_interventions), kInterventionsPretty);
  // An empty list gives just the brackets, with no line break between them.
  EXPECT_EQ(write_interventions_pretty({}), "[]");

  for (const std::string& text : {write_run_state_pretty(s), write_run_state_compact(s)}) {
    auto back = read_run_state(text);
    ASSERT_TRUE(back) << back.error();
    // Member equality is checked apart from the texts, so a difference shows up even where two
    // states would be written alike.
    EXPECT_EQ(*back, s);
    EXPECT_EQ(write_run_state_pretty(*back), kStatePretty);
    EXPECT_EQ(write_run_state_compact(*back), kStateCompact);
  }
}

// With the two ids and the input given, the rest shows the defaults of a new state: pending, both
// timestamps 0 and the collections empty.
TEST(WorkflowWriting, EmptyRunState) {
  WorkflowRunState s;
  s.workflow_id = "w";
  s.run_id = "r";
  s.input = json::Value::object();
  EXPECT_EQ(write_run_state_compact(s),
            R"({"workflow_id":"w","run_id":"r","status":"pending","created_at":0,"updated_at":0,)"
            R"("input":{},"context":{"values":{}},"node_states":{},"pending_interventions":[],)"
            R"("failed_nodes":[]})");
  // An empty object is written as {} on one line, but "context" still opens over several lines
  // because it holds the member "values".
  EXPECT_EQ(write_run_state_pretty(s),
            "{\n  \"workflow_id\": \"w\",\n  \"run_id\": \"r\",\n  \"status\": \"pending\",\n"
            "  \"created_at\": 0,\n  \"updated_at\": 0,\n  \"input\": {},\n"
            "  \"context\": {\n    \"values\": {}\n  },\n  \"node_states\": {},\n"
            "  \"pending_interventions\": [],\n  \"failed_nodes\": []\n}");
}

// Covers the top of the 128-bit range in the places that hold timestamps, then goes one past it to
// see the read refused.
TEST(WorkflowWriting, TimestampsRoundTripAtTheLimit) {
  WorkflowRunState s = SampleState();
  s.created_at = kU128Max;
  s.pending_interventions[0].created_at = kU128Max;
  // One less than created_at, so that mixing up the two fields would make the comparison fail.
  s.pending_interventions[0].resolved_at = kU128Max - 1;
  s.node_states["a"].completed_at = kU128Max;
  auto back = read_run_state(write_run_state_pretty(s));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
  // One past the largest value does not read.
  std::string text = write_run_state_compact(s);
  const std::string max = "340282366920938463463374607431768211455";
  // The search lands on created_at because that key is written before updated_at, which holds the
  // same digits.
  const size_t at = text.find(max);  // "created_at", the first of them
  // The replacement also has 39 digits, only the last one raised from 5 to 6, so the rest of the
  // text keeps its position.
  text.replace(at, max.size(), "340282366920938463463374607431768211456");
  auto past = read_run_state(text);
  ASSERT_FALSE(past);
  // The error points at the last digit of the number. That digit has the zero-based offset at +
  // 38, which is column at + 39 counted from 1. The compact text is a single line, so offset and
  // column differ by just that one.
  EXPECT_EQ(past.error(), "number out of range at line 1 column " + std::to_string(at + 39));
}

TEST(WorkflowWriting, ValuesAndTexts) {
  WorkflowContext context;
  // The string literal is split after \x01 because a hex escape takes in every hex digit that
  // follows, and the "e" would become part of it. The bytes C3 A9 are one UTF-8 character. The
  // floats lie on both sides of the points where the notation changes.
  context.values = {
      {"text", "a\"b\\c\nd\x01" "e/\xC3\xA9\x7F"},
      {"floats", json::Value::array({1.0, 1e15, 1e21, 0.00001, 0.000001, -0.0,
                                     std::numeric_limits<double>::quiet_NaN()})},
      {"Z", json::Value::parse(R"({"z":1,"a":2,"M":3})")},
  };
  json::Writer w;
  // The caller has to open and close the object, because write_context_entry adds only the
  // "context" key with its value.
  w.BeginObject();
  write_context_entry(w, context);
  w.EndObject();
  EXPECT_EQ(w.text(),
            R"({"context":{"values":{"Z":{"M":3,"a":2,"z":1},)"
            R"("floats":[1.0,1000000000000000.0,1e+21,0.00001,1e-6,-0.0,null],)"
            "\"text\":\"a\\\"b\\\\c\\nd\\u0001e/\xC3\xA9\x7F\"}}}");
}

TEST(WorkflowWriting, Events) {
  using E = WorkflowEvent;
  // The inner braces build one kind of event and the outer ones wrap it in a WorkflowEvent. In the
  // text "type" comes first, followed by the fields in the order they are given here. The largest
  // 64-bit attempt number shows that counts are not passed through a double.
  const std::vector<std::pair<WorkflowEvent, std::string>> cases = {
      {{E::WorkflowStarted{"w", "r"}}, R"({"type":"workflow_started","workflow_id":"w","run_id":"r"})"},
      {{E::NodeReady{"n"}}, R"({"type":"node_ready","node_id":"n"})"},
      {{E::NodeStarted{"n", 1}}, R"({"type":"node_started","node_id":"n","attempt":1})"},
      {{E::NodeCompleted{"n", "out"}}, R"({"type":"node_completed","node_id":"n","output_key":"out"})"},
      {{E::NodeFailed{"n", "bad\n\"x\""}}, R"({"type":"node_failed","node_id":"n","error":"bad\n\"x\""})"},
      {{E::NodeRetryScheduled{"n", 18446744073709551615u, "e"}},
       R"({"type":"node_retry_scheduled","node_id":"n","attempt":18446744073709551615,"error":"e"})"},
      {{E::NodeSkipped{"n"}}, R"({"type":"node_skipped","node_id":"n"})"},
      {{E::InterventionRequested{"int-1", "n", "human_gate"}},
       R"({"type":"intervention_requested","intervention_id":"int-1","node_id":"n","reason":"human_gate"})"},
      {{E::InterventionResolved{"int-1", "n"}},
       R"({"type":"intervention_resolved","intervention_id":"int-1","node_id":"n"})"},
      {{E::WorkflowPaused{"r", "awaiting_intervention"}},
       R"({"type":"workflow_paused","run_id":"r","reason":"awaiting_intervention"})"},
      {{E::WorkflowCompleted{"r", WorkflowRunStatus::CompletedWithFailures}},
       R"({"type":"workflow_completed","run_id":"r","status":"completed_with_failures"})"},
  };
  // A failure prints the full expected text, which begins with the event's type and so names the
  // case.
  for (const auto& [event, text] : cases) EXPECT_EQ(write_event_compact(event), text);
}

TEST(WorkflowWriting, Replies) {
  WorkflowResponse response;
  response.workflow_id = "w";
  response.run_id = "r";
  response.status = WorkflowRunStatus::Completed;
  // A response without context values or events still has both keys, with an empty object and an
  // empty array.
  EXPECT_EQ(workflow_response_to_json(response),
            R"({"workflow_id":"w","run_id":"r","status":"completed","context":{"values":{}},"events":[]})");
  // The second call replaces the first entry instead of keeping it or adding another, so one value
  // remains and the later {"q":2} is what gets written.
  insert_input_key(response.context.values, json::Value::parse(R"({"q":1})"));
  insert_input_key(response.context.values, json::Value::parse(R"({"q":2})"));
  EXPECT_EQ(response.context.values.size(), 1u);
  response.events = {{WorkflowEvent::NodeReady{"a"}}, {WorkflowEvent::NodeSkipped{"b"}}};
  EXPECT_EQ(workflow_response_to_json(response),
            R"({"workflow_id":"w","run_id":"r","status":"completed","context":{"values":{"input":{"q":2}}},)"
            R"("events":[{"type":"node_ready","node_id":"a"},{"type":"node_skipped","node_id":"b"}]})");

  EXPECT_EQ(definition_list_to_json({}), "[]");
  WorkflowDefinition lower;
  lower.id = "b";
  lower.name = "x";
  // Copied from the other definition so that only the id differs, which leaves the case of one
  // letter to decide the order.
  WorkflowDefinition upper = lower;
  upper.id = "B";
  const std::string list = definition_list_to_json({{"b", lower}, {"B", upper}});
  // Each definition is a JSON string that holds JSON text, hence the escaped quotes. The list is
  // sorted by byte value, so "B" comes before "b" although it was given second.
  EXPECT_EQ(list,
            R"(["{\"id\":\"B\",\"name\":\"x\",\"nodes\":[],\"edges\":[],\"retry_policy\":null,\"failure_policy\":null}",)"
            R"("{\"id\":\"b\",\"name\":\"x\",\"nodes\":[],\"edges\":[],\"retry_policy\":null,\"failure_policy\":null}"])");
  // Each element is a definition text of its own.
  const json::Value parsed = json::Value::parse(list);
  // Takes two steps of reading: the list yields a string, and that string is then read as a
  // definition.
  auto first = read_workflow_definition(parsed[0].get<std::string>());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, upper);

  EXPECT_EQ(run_list_to_json({}), "[]");
  const WorkflowRunState s = SampleState();
  // Unlike the definition list, runs are embedded as objects and not as strings. The same state
  // given twice is written twice, so the list does not merge equal run ids.
  EXPECT_EQ(run_list_to_json({s, s}), std::string("[") + kStateCompact + "," + kStateCompact + "]");
  // An empty list of strings gives a valid empty array and not empty text.
  EXPECT_EQ(write_string_list_compact({}), "[]");
}

}  // namespace
}  // namespace vesk
