/*
 * Checks how JSON text becomes a WorkflowRunState, comparing either the word "ok" or the exact
 * error text with its line and column. State lays out a run state with one member per line,
 * NodeState and Intervention put one inner record on a line of its own, and RunTable sends each
 * text through Read. The expected positions count characters in the text so built, so a change to
 * the layout in State shifts them. Tests that need values pass a WorkflowRunState to Read and look
 * at it afterwards. The last test calls two smaller readers on one shared json::Reader.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/reader.h"
#include "core/workflow/reading.h"

namespace vesk {
namespace {

// A run state with one member per line: line 1 is "{", the members follow
// in this order from line 2 ("workflow_id") to line 9 ("node_states"), then
// any added members, then "}".
using Members = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Applies the edits to the default members by key: a value replaces the member's text, nullopt
// drops the member, and an unknown key is added at the end. Values are pasted in as raw JSON
// without a check, so a case can hold broken JSON or even bring a second member along, as the
// duplicate run_id case does.
std::string State(const Members& edits = {}) {
  Members members = {
      {"workflow_id", R"("w")"},    {"run_id", R"("r")"},     {"status", R"("running")"},
      {"created_at", "1"},          {"updated_at", "2"},      {"input", "{}"},
      {"context", R"({"values":{}})"}, {"node_states", "{}"},
  };
  // An edited member keeps its place, so its line number stays the same whatever its new value is,
  // provided the value has no line break.
  for (const auto& [key, value] : edits) {
    bool found = false;
    for (auto& m : members) {
      if (m.first == key) {
        m.second = value;
        found = true;
      }
    }
    if (!found) members.emplace_back(key, value);
  }
  std::string text = "{";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!value) continue;
    // The comma ends the previous line instead of starting the new one, so each key begins at
    // column 1 and columns can be counted from its opening quote.
    text += first ? "\n" : ",\n";
    first = false;
    text += "\"" + key + "\": " + *value;
  }
  // The closing brace has a line to itself, which is why missing fields of the run state are
  // reported at column 1.
  return text + "\n}";
}

// One node state on line 10, starting at column 0.
std::string NodeState(const std::string& node_state) {
  return State({{"node_states", "{\"n\":\n" + node_state + "}"}});
}

// One intervention on line 11, starting at column 0.
std::string Intervention(const std::string& request) {
  return State({{"pending_interventions", "[\n" + request + "]"}});
}

// Folds success and failure into one string so that a table can compare both alike. On failure out
// keeps its old content; on success it is overwritten as a whole, so nothing from an earlier read
// survives in it.
std::string Read(const std::string& text, WorkflowRunState* out = nullptr) {
  auto s = read_run_state(text);
  if (!s) return s.error();
  if (out) *out = *s;
  return "ok";
}

// One table row: the full JSON text and what Read must return for it, either "ok" or the complete
// error message.
struct Case {
  std::string text;
  std::string expected;
};

// Uses EXPECT, so a failing row does not stop the rows after it, and prints the text because the
// rows have no names.
void RunTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(Read(c.text), c.expected) << c.text;
}

// Holds just the four members a node state is given when it has not run; the table in NodeStates
// shows that this much reads without error.
const std::string kNode =
    R"({"node_id":"n","status":"pending","attempts":0,"output_key":"n"})";
// Leaves out response and resolved_at, which may be absent in the object form. The array form has
// to spell them out as null.
const std::string kRequest =
    R"({"id":"i","workflow_id":"w","run_id":"r","node_id":"n","prompt":"p","reason":"human_gate","status":"pending","created_at":5})";

// Covers the record as a whole: missing, unknown and repeated members, the array form, and text
// before or after the value. In the array form the last two elements may be left out, so 8 and 10
// elements read while 7 and 11 fail.
TEST(RunStateReading, Records) {
  // A column is the number of characters of the line consumed when the error is raised. In the
  // run_id case the first key, colon, space, value, comma and space take 15 characters and the
  // second key takes 8, giving column 23. A container of the wrong kind is reported before its
  // bracket is consumed (node_states as [] gives column 15), a wrong scalar after its last
  // character (null gives 19).
  RunTable({
      {State(), "ok"},
      {"{}", "missing field `workflow_id` at line 1 column 2"},
      {State({{"context", std::nullopt}}), "missing field `context` at line 9 column 1"},
      {State({{"created_at", std::nullopt}, {"input", std::nullopt}}),
       "missing field `created_at` at line 8 column 1"},
      {State({{"Status", R"("running")"}, {"status", std::nullopt}}),
       "missing field `status` at line 10 column 1"},
      {State({{"extra", R"([1,{"a":[null]}])"}}), "ok"},
      {State({{"run_id", R"("r", "run_id": "s")"}}), "duplicate field `run_id` at line 3 column 23"},
      {State({{"workflow_id", "1"}}), "invalid type: integer `1`, expected a string at line 2 column 16"},
      {R"(["w","r","running",1,2,{},{"values":{}},{}])", "ok"},
      {R"(["w","r","running",1,2,{},{"values":{}},{},[],[]])", "ok"},
      {R"(["w","r","running",1,2,{},{"values":{}}])",
       "invalid length 7, expected struct WorkflowRunState with 10 elements at line 1 column 40"},
      {R"(["w","r","running",1,2,{},{"values":{}},{},[],[],1])",
       "trailing characters at line 1 column 50"},
      {"null", "invalid type: null, expected struct WorkflowRunState at line 1 column 4"},
      {State() + " \n\t ", "ok"},
      {State() + " x", "trailing characters at line 10 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF" + State(), "expected value at line 1 column 1"},
      {State({{"pending_interventions", "null"}}),
       "invalid type: null, expected a sequence at line 10 column 29"},
      {State({{"failed_nodes", "[1]"}}), "invalid type: integer `1`, expected a string at line 10 column 18"},
      {State({{"failed_nodes", R"(["a","a"])"}}), "ok"},
      {State({{"node_states", "[]"}}), "invalid type: sequence, expected a map at line 9 column 15"},
      {State({{"node_states", "null"}}), "invalid type: null, expected a map at line 9 column 19"},
      {State({{"node_states", R"({"n":5})"}}),
       "invalid type: integer `5`, expected struct NodeRunState at line 9 column 21"},
      {State({{"pending_interventions", R"(["x"])"}}),
       "invalid type: string \"x\", expected struct InterventionRequest at line 10 column 29"},
  });
}

// A status may be a plain string or an object with the variant name as its one key and null as the
// value. Names are case sensitive, and run, node and intervention statuses each have their own
// list of variants in the message.
TEST(RunStateReading, Statuses) {
  // The value of status starts at column 11, which is where null, 2 and [] are refused. With
  // "Failed" the whole 8 character string is read first, so the unknown variant is reported at
  // column 18.
  RunTable({
      {State({{"status", R"({"completed": null})"}}), "ok"},
      {State({{"status", R"( { "completed" : null } )"}}), "ok"},
      {State({{"status", R"("Failed")"}}),
       "unknown variant `Failed`, expected one of `pending`, `running`, `paused`, `failed`, "
       "`completed`, `completed_with_failures` at line 4 column 18"},
      {State({{"status", "null"}}), "expected value at line 4 column 11"},
      {State({{"status", "2"}}), "expected value at line 4 column 11"},
      {State({{"status", "[]"}}), "expected value at line 4 column 11"},
      {State({{"status", "{}"}}), "expected value at line 4 column 12"},
      {State({{"status", R"({"completed": 1})"}}), "invalid type: integer `1`, expected unit at line 4 column 25"},
      {State({{"status", R"({"completed": null, "failed": null})"}}),
       "expected value at line 4 column 28"},
      {State({{"status", R"({"completed" null})"}}), "expected `:` at line 4 column 24"},
      {State({{"status", R"({3: null})"}}),
       "invalid type: integer `3`, expected variant identifier at line 4 column 12"},
      {State({{"status", R"({"completed": nul})"}}), "expected ident at line 4 column 28"},
      {NodeState(R"({"node_id":"n","status":"Completed","attempts":0,"output_key":"n"})"),
       "unknown variant `Completed`, expected one of `pending`, `running`, `completed`, "
       "`failed`, `skipped`, `paused` at line 10 column 35"},
      {NodeState(R"({"node_id":"n","status":2,"attempts":0,"output_key":"n"})"),
       "expected value at line 10 column 25"},
      {NodeState(R"({"node_id":"n","status":{"failed":null},"attempts":0,"output_key":"n"})"), "ok"},
      {Intervention(R"({"id":"i","workflow_id":"w","run_id":"r","node_id":"n","prompt":"p","reason":"x","status":"done","created_at":5})"),
       "unknown variant `done`, expected `pending` or `resolved` at line 11 column 96"},
  });

  // The tables see just the message, so the values themselves are checked here: the object form
  // must give the same enumerator as the string form.
  WorkflowRunState s;
  ASSERT_EQ(Read(NodeState(R"({"node_id":"n","status":{"failed":null},"attempts":0,"output_key":"n"})"), &s),
            "ok");
  EXPECT_EQ(s.node_states.at("n").status, NodeRunStatus::Failed);
  ASSERT_EQ(Read(State({{"status", R"({"completed_with_failures": null})"}}), &s), "ok");
  EXPECT_EQ(s.status, WorkflowRunStatus::CompletedWithFailures);
}

// Times and attempts follow different number rules. Times are unsigned 128-bit integers read digit
// by digit, so a fraction stops the read at the dot; attempts is parsed as a general number first
// and then refused by type or value.
TEST(RunStateReading, Numbers) {
  // 2 to the power 64 reads as a time, and so does the largest 128-bit value; one more fails on
  // its last digit, at column 53, because the 39 digits start at column 15. For 1.5 the 1 is taken
  // as the value, and the dot at column 16 is found where a comma or brace should be.
  RunTable({
      {State({{"created_at", "18446744073709551616"}}), "ok"},
      {State({{"created_at", "340282366920938463463374607431768211455"}}), "ok"},
      {State({{"created_at", "340282366920938463463374607431768211456"}}),
       "number out of range at line 5 column 53"},
      {State({{"created_at", "-1"}}), "number out of range at line 5 column 15"},
      {State({{"created_at", R"("1")"}}), "invalid number at line 5 column 15"},
      {State({{"created_at", "null"}}), "invalid number at line 5 column 15"},
      {State({{"created_at", "01"}}), "invalid number at line 5 column 16"},
      {State({{"created_at", "1.5"}}), "expected `,` or `}` at line 5 column 16"},
      {State({{"created_at", "1e5"}}), "expected `,` or `}` at line 5 column 16"},
      {R"(["w","r","running",1.5,2,{},{"values":{}},{}])", "expected `,` or `]` at line 1 column 21"},
      {NodeState(R"({"node_id":"n","status":"pending","attempts":-1,"output_key":"n"})"),
       "invalid value: integer `-1`, expected usize at line 10 column 47"},
      {NodeState(R"({"node_id":"n","status":"pending","attempts":2.0,"output_key":"n"})"),
       "invalid type: floating point `2.0`, expected usize at line 10 column 48"},
      {NodeState(R"({"node_id":"n","status":"pending","attempts":null,"output_key":"n"})"),
       "invalid type: null, expected usize at line 10 column 49"},
      {NodeState(R"({"node_id":"n","status":"pending","attempts":18446744073709551615,"output_key":"n"})"),
       "ok"},
      {NodeState(R"({"node_id":"n","status":"pending","attempts":0,"output_key":"n","started_at":-5})"),
       "number out of range at line 10 column 78"},
  });

  // The second time is above 2 to the power 53 and odd, so passing through a double on the way
  // would change its last digits.
  WorkflowRunState s;
  ASSERT_EQ(Read(State({{"created_at", "340282366920938463463374607431768211455"},
                        {"updated_at", "1700000000123456789"}}),
                 &s),
            "ok");
  EXPECT_EQ(s.created_at, kU128Max);
  EXPECT_EQ(s.updated_at, static_cast<u128>(1700000000123456789ull));
}

// Covers the node record in both forms, then reads a map with a repeated key. The object form may
// leave out optional members, while the array form needs null in their places.
TEST(RunStateReading, NodeStates) {
  // Both short arrays report length 9. The ninth element, activated_incoming, may be missing, so
  // an array of 8 is read on to the tenth element and fails there, just as one of 9 does.
  RunTable({
      {NodeState(kNode), "ok"},
      {NodeState(R"({"node_id":"n","status":"pending"})"),
       "missing field `attempts` at line 10 column 34"},
      {NodeState(R"({"node_id":"n","status":"pending","attempts":0})"),
       "missing field `output_key` at line 10 column 47"},
      {NodeState(R"(["n","pending",0,null,null,null,"n",null,[],null])"), "ok"},
      {NodeState(R"(["n","pending",0,null,null,null,"n",null,[]])"),
       "invalid length 9, expected struct NodeRunState with 10 elements at line 10 column 44"},
      {NodeState(R"(["n","pending",0,null,null,null,"n",null])"),
       "invalid length 9, expected struct NodeRunState with 10 elements at line 10 column 41"},
      {NodeState(R"(["n","pending",0,null,null,null,"n",null,[],null,1])"),
       "trailing characters at line 10 column 50"},
      {NodeState(R"({"node_id":"n","status":"pending","attempts":0,"output_key":"n","activated_incoming":null})"),
       "invalid type: null, expected a sequence at line 10 column 89"},
      {NodeState(R"({"node_id":"n","status":"pending","attempts":0,"output_key":"n","last_error":null,"last_error":null})"),
       "duplicate field `last_error` at line 10 column 94"},
  });

  WorkflowRunState s;
  ASSERT_EQ(Read(State({{"node_states",
                         R"({"b":{"node_id":"b","status":"completed","attempts":2,"output_key":"ob",
                               "output":{"z":1,"a":[true]},"started_at":10,"completed_at":11,
                               "activated_incoming":["x","y"],"session_id":"wf-r-b-attempt-2"},
                         "a":{"node_id":"first","status":"pending","attempts":0,"output_key":"a",
                              "output":null,"last_error":null},
                         "a":{"node_id":"second","status":"failed","attempts":1,"output_key":"a",
                              "last_error":"boom"}})"}}),
                 &s),
            "ok");
  // Three entries were written, two of them under "a".
  ASSERT_EQ(s.node_states.size(), 2u);
  // The map is ordered by key, not by the order of the text, where "b" comes first.
  EXPECT_EQ(s.node_states.begin()->first, "a");
  // The key and node_id are not compared by the reader: the entry under "a" may carry any node_id,
  // which lets this test tell the two entries apart.
  const NodeRunState& a = s.node_states.at("a");
  EXPECT_EQ(a.node_id, "second");  // the later entry of a repeated id wins
  EXPECT_EQ(a.last_error, "boom");
  EXPECT_EQ(a.output, std::nullopt);
  const NodeRunState& b = s.node_states.at("b");
  // Objects compare equal whatever order their keys were written in; the text has z before a.
  EXPECT_EQ(b.output, json::Value::parse(R"({"a":[true],"z":1})"));
  EXPECT_EQ(b.started_at, static_cast<u128>(10));
  EXPECT_EQ(b.activated_incoming, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(b.session_id, "wf-r-b-attempt-2");

  // An explicit null output reads as no output.
  ASSERT_EQ(Read(NodeState(R"({"node_id":"n","status":"pending","attempts":0,"output_key":"n","output":null})"), &s),
            "ok");
  EXPECT_EQ(s.node_states.at("n").output, std::nullopt);
}

// Covers the request record. A repeated member is reported as soon as its second key is read, so
// the last row names response although workflow_id and others are missing too.
TEST(RunStateReading, Interventions) {
  RunTable({
      {Intervention(kRequest), "ok"},
      {Intervention(R"(["i","w","r","n","p","x",null,"pending",5,null])"), "ok"},
      {Intervention(R"(["i","w","r","n","p","x",null,"pending",5])"),
       "invalid length 9, expected struct InterventionRequest with 10 elements at line 11 column 42"},
      {Intervention(R"({"id":"i","workflow_id":"w","run_id":"r","node_id":"n","prompt":"p","reason":"x","status":"pending"})"),
       "missing field `created_at` at line 11 column 100"},
      {Intervention(R"({"id":"i","response":null,"response":null})"),
       "duplicate field `response` at line 11 column 36"},
  });

  WorkflowRunState s;
  // The requests form a list, so a repeated id has no special meaning here, unlike a repeated key
  // in node_states.
  ASSERT_EQ(Read(State({{"pending_interventions", "[" + kRequest + "," + kRequest + "]"}}), &s), "ok");
  ASSERT_EQ(s.pending_interventions.size(), 2u);  // same id twice: both kept
  EXPECT_EQ(s.pending_interventions[0].reason, "human_gate");
  EXPECT_EQ(s.pending_interventions[0].created_at, static_cast<u128>(5));
  EXPECT_EQ(s.pending_interventions[0].resolved_at, std::nullopt);

  // Reads a state without the two lists into the same variable, which still holds two requests, so
  // this shows both that absent lists read as empty and that the old content is replaced.
  ASSERT_EQ(Read(State(), &s), "ok");
  EXPECT_TRUE(s.pending_interventions.empty());
  EXPECT_TRUE(s.failed_nodes.empty());
}

// The context reads as an object or as an array whose one element is the values map, and values
// may be missing in both. null is refused for the context but is an ordinary value for the input.
TEST(RunStateReading, ContextAndInput) {
  RunTable({
      {State({{"context", "[]"}}), "ok"},
      {State({{"context", R"([{"a":1}])"}}), "ok"},
      {State({{"context", R"({})"}}), "ok"},
      {State({{"context", R"({"other":[1],"values":{}})"}}), "ok"},
      {State({{"context", R"([{},{}])"}}), "trailing characters at line 8 column 16"},
      {State({{"context", "null"}}), "invalid type: null, expected struct WorkflowContext at line 8 column 15"},
      {State({{"context", R"({"values":[]})"}}),
       "invalid type: sequence, expected a map at line 8 column 21"},
      {State({{"context", R"({"values":{},"values":{}})"}}),
       "duplicate field `values` at line 8 column 32"},
      {State({{"input", "null"}}), "ok"},
      {State({{"input", "[1, -2, 2.5, \"x\", {\"k\": null}]"}}), "ok"},
  });

  WorkflowRunState s;
  ASSERT_EQ(Read(State({{"context", R"({"values":{"b":1,"a":2,"b":3}})"},
                        {"input", R"({"z":1,"a":2})"}}),
                 &s),
            "ok");
  // A key repeated inside values takes the later value, so b is 3, whereas repeating the member
  // values itself is an error.
  EXPECT_EQ(s.context.values, (ContextValues{{"a", 2}, {"b", 3}}));
  EXPECT_EQ(s.input, json::Value::parse(R"({"a":2,"z":1})"));
  ASSERT_EQ(Read(State({{"input", "null"}}), &s), "ok");
  // A null input is kept as a JSON null and does not count as a missing member.
  EXPECT_TRUE(s.input.is_null());
  ASSERT_EQ(Read(State({{"context", R"([{"k":"v"}])"}}), &s), "ok");
  EXPECT_EQ(s.context.values, (ContextValues{{"k", "v"}}));
}

TEST(RunStateReading, NestingLimit) {
  // The run state's object is level 1: 126 arrays in "input" make 127.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_EQ(Read(State({{"input", nested(126)}})), "ok");
  EXPECT_EQ(Read(State({{"input", nested(127)}})), "recursion limit exceeded at line 7 column 136");
  // A skipped value has no limit.
  EXPECT_EQ(Read(State({{"skipped", nested(1000)}})), "ok");
}

// Each reader must stop right after its own value and leave the rest to the caller. The context
// reader skips the blanks before its value itself.
TEST(RunStateReading, SubReadersShareOnePosition) {
  json::Reader r(R"(  {"values":{"x":true}} , "pending")");
  auto context = read_workflow_context(r);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->values.at("x"), true);
  // The position is now on the blank before the comma, and Eat takes a single character, so
  // without this step it would take the blank and leave the comma for the status reader.
  r.SkipWhitespace();
  r.Eat();  // ','
  auto status = read_intervention_status(r);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, InterventionStatus::Pending);
  EXPECT_TRUE(r.End());
}

}  // namespace
}  // namespace vesk
