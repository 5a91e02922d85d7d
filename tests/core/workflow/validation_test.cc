/*
 * Checks validate_workflow with its messages, and the lookups resolve_task and resolve_output_key.
 * Small string builders assemble the JSON of a workflow, Check() reads and validates it against a
 * fixed set of tasks and transforms, and tables pair each text with "ok" or the exact error.
 * Validation reports one problem, so several rows settle the order of the checks as well as their
 * wording. The very long chain is built straight from structs and skips the JSON.
 */
#include "core/workflow/validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime_test_support.h"

namespace vesk {
namespace {

using testing::Definition;
using testing::Task;

// The registry that the workflows refer to. The task "nocaps" has an empty capability list, which
// is refused in an inline task, so a workflow that names it shows that registered tasks pass
// unexamined.
WorkflowTasks Tasks() {
  WorkflowTasks tasks;
  tasks.emplace("t", Task(R"({"id":"t","target":{"type":"agent_id","value":"a1"},"prompt":"p"})"));
  tasks.emplace("nocaps",
                Task(R"({"id":"nocaps","target":{"type":"capabilities","value":[]},"prompt":"p"})"));
  return tasks;
}

// The name "null" is bound to no object, to show that such an entry is reported like a name that
// was never registered.
WorkflowTransforms Transforms() {
  WorkflowTransforms transforms;
  for (auto& [name, transform] : builtin_transforms()) transforms.emplace(name, transform);
  transforms.emplace("null", nullptr);
  return transforms;
}

// Folds the outcome into one string so that a table can hold successes and failures in the same
// column. Definition() records a test failure for text that cannot be read, so unreadable JSON
// does not pass for a validation result.
std::string Check(const std::string& text) {
  auto valid = validate_workflow(Definition(text), Tasks(), Transforms());
  return valid ? "ok" : valid.error();
}

// Nodes and edges as JSON array bodies inside workflow "w".
std::string W(const std::string& nodes, const std::string& edges = "") {
  return R"({"id":"w","name":"W","nodes":[)" + nodes + R"(],"edges":[)" + edges + "]}";
}
// Names go into the JSON unescaped, here and in the two builders below, so they must not hold a
// quote or a backslash.
std::string E(const std::string& from, const std::string& to) {
  return R"({"from":")" + from + R"(","to":")" + to + R"(","transition":{"type":"always"}})";
}
std::string Join(const std::string& id) { return R"({"id":")" + id + R"(","kind":"join"})"; }
// A gate is valid without an incoming edge, which a join is not, and it names nothing in the
// registry. That makes it the neutral node for the edge and cycle cases.
std::string Gate(const std::string& id) {
  return R"({"id":")" + id + R"(","kind":"human_gate","prompt":"ok?"})";
}

TEST(WorkflowValidation, EveryMessage) {
  const std::string task_a = R"({"id":"a","kind":"task","task_id":"t"})";
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {W(""), "ok"},
      {W("", E("a", "b")), "Workflow 'w' edge 'a' -> 'b' references an unknown node."},
      {W(task_a + "," + task_a), "Workflow 'w' has duplicate node 'a'."},
      // The first node's own checks run before its duplicate is met.
      {W(R"({"id":"a","kind":"task","task_id":"x"},{"id":"a","kind":"join"})"),
       "Workflow 'w' references unknown task 'x'."},
      {W(task_a + R"(,{"id":"a","kind":"decision","condition":" "})"),
       "Workflow 'w' has duplicate node 'a'."},
      {W(R"({"id":"","kind":"join"},{"id":"","kind":"join"})"), "Workflow 'w' has duplicate node ''."},
      {W(R"({"id":"a","kind":"task"})"),
       "Workflow 'w' node 'a' must define a task_id or inline task."},
      {W(R"({"id":"a","kind":"task","task_id":"t","task":{"id":"i","target":{"type":"agent_id","value":"x"},"prompt":"p"}})"),
       "Workflow 'w' node 'a' cannot define both task_id and inline task."},
      {W(R"({"id":"a","kind":"task","task_id":""})"), "Workflow 'w' references unknown task ''."},
      {W(R"({"id":"a","kind":"task","task_id":"T"})"), "Workflow 'w' references unknown task 'T'."},
      {W(R"({"id":"a","kind":"task","task_id":"nocaps"})"), "ok"},  // registered tasks are not examined
      {W(R"({"id":"a","kind":"task","task":{"id":"i","target":{"type":"agent_id","value":" \u3000"},"prompt":"p"}})"),
       "Task target agent_id cannot be empty."},
      {W(R"({"id":"a","kind":"task","task":{"id":"i","target":{"type":"capabilities","value":[]},"prompt":"p"}})"),
       "Task target capabilities cannot be empty."},
      {W(R"({"id":"a","kind":"task","task":{"id":"i","target":{"type":"capabilities","value":[""]},"prompt":"p"}})"),
       "ok"},
      {W(R"({"id":"d","kind":"decision","condition":"   "})"),
       "Workflow 'w' decision node 'd' must define a condition."},
      {W(R"({"id":"d","kind":"decision","condition":"== =="})"), "ok"},
      {W(R"({"id":"g","kind":"human_gate","prompt":"\t\n"})"),
       "Workflow 'w' human_gate node 'g' must define a prompt."},
      {W(R"({"id":"x","kind":"transform","transform_id":"Identity"})"),
       "Workflow 'w' transform node 'x' references unknown transform 'Identity'."},
      {W(R"({"id":"x","kind":"transform","transform_id":"null"})"),
       "Workflow 'w' transform node 'x' references unknown transform 'null'."},
      {W(R"({"id":"x","kind":"transform","transform_id":"identity","input_key":""})"), "ok"},
      {W(Gate("a") + "," + Join("j")),
       "Workflow 'w' join node 'j' must have at least one incoming edge."},
      // Edges are examined before joins.
      {W(Gate("a") + "," + Join("j"), E("a", "x")),
       "Workflow 'w' edge 'a' -> 'x' references an unknown node."},
      {W(Gate("a") + "," + Join("j"), E("a", "j") + "," + E("a", "j")), "ok"},
      {W(Join("j"), E("j", "j")), "Workflow graph contains a cycle at node 'j'."},
  };
  for (const Case& c : cases) EXPECT_EQ(Check(c.text), c.expected) << c.text;
}

// The message names the node that is reached while it is still on the current search path, not the
// node whose edge leads back to it. Reaching a node whose search is finished is no cycle.
TEST(WorkflowValidation, CycleSearchNamesTheNodeMetAgain) {
  struct Case {
    std::string nodes;
    std::string edges;
    std::string expected;
  };
  // The same edges serve the first two rows, so only the node order differs. Starting at a, the
  // search goes a, b, c, a and names a; starting at b, it goes b, c, a, b and names b. In the
  // third row a is just the way in: c leads back to b, and b is named.
  const std::string abc = E("a", "b") + "," + E("b", "c") + "," + E("c", "a");
  const std::vector<Case> cases = {
      {Gate("a") + "," + Gate("b") + "," + Gate("c"), abc,
       "Workflow graph contains a cycle at node 'a'."},
      {Gate("b") + "," + Gate("a") + "," + Gate("c"), abc,
       "Workflow graph contains a cycle at node 'b'."},
      {Gate("a") + "," + Gate("b") + "," + Gate("c"),
       E("a", "b") + "," + E("b", "c") + "," + E("c", "b"),
       "Workflow graph contains a cycle at node 'b'."},
      // A diamond: d is finished when c reaches it.
      {Gate("a") + "," + Gate("b") + "," + Gate("c") + "," + Gate("d"),
       E("a", "b") + "," + E("a", "c") + "," + E("b", "d") + "," + E("c", "d"), "ok"},
      // Successors in edge order: from a, the edge to c is tried first and
      // its loop c -> c is found before b's loop.
      {Gate("a") + "," + Gate("b") + "," + Gate("c"),
       E("a", "c") + "," + E("a", "b") + "," + E("b", "b") + "," + E("c", "c"),
       "Workflow graph contains a cycle at node 'c'."},
      // The search goes back up and on: a -> b (dead end), a -> c -> a.
      {Gate("a") + "," + Gate("b") + "," + Gate("c"),
       E("a", "b") + "," + E("a", "c") + "," + E("c", "a"),
       "Workflow graph contains a cycle at node 'a'."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Check(W(c.nodes, c.edges)), c.expected) << c.nodes << " / " << c.edges;
  }
}

// A chain far longer than any call stack could follow recursively.
TEST(WorkflowValidation, LongChainsAreCheckedWithoutRecursion) {
  constexpr int kLength = 100000;
  WorkflowDefinition chain;
  chain.id = "long";
  for (int i = 0; i < kLength; ++i) {
    chain.nodes.push_back(
        WorkflowNodeDefinition{"n" + std::to_string(i), {WorkflowNodeKind::Join{}}, {}, {}, {}});
  }
  // The first node has no incoming edge, which a join must have, so it becomes a gate. The nodes
  // after it each get an edge from their predecessor, 99999 edges in all.
  chain.nodes[0].kind.value = WorkflowNodeKind::HumanGate{"start"};
  for (int i = 0; i + 1 < kLength; ++i) {
    chain.edges.push_back(WorkflowEdgeDefinition{
        "n" + std::to_string(i), "n" + std::to_string(i + 1), {WorkflowEdgeTransition::Always{}}});
  }
  // Empty registries are enough here, since joins and gates refer to neither tasks nor transforms.
  EXPECT_TRUE(validate_workflow(chain, {}, {}).has_value());

  // Closing the chain into a loop names the first node, where the search
  // started and which it meets again at the end.
  chain.edges.push_back(WorkflowEdgeDefinition{"n" + std::to_string(kLength - 1), "n0",
                                               {WorkflowEdgeTransition::OnFailure{}}});
  // The closing edge is an OnFailure edge among Always edges, so the search must follow edges
  // whatever their transition is.
  auto looped = validate_workflow(chain, {}, {});
  ASSERT_FALSE(looped.has_value());
  EXPECT_EQ(looped.error(), "Workflow graph contains a cycle at node 'n0'.");
}

TEST(WorkflowValidation, ResolveTaskAndOutputKey) {
  // The nodes are addressed by position below, from 0 for "by_id" to 6 for "dec". They are not
  // validated first: "both", "neither" and "missing" would be refused, and the lookups must still
  // answer for them.
  const WorkflowDefinition d = Definition(W(
      R"({"id":"by_id","kind":"task","task_id":"t"},)"
      R"({"id":"inline","kind":"task","task":{"id":"i","target":{"type":"agent_id","value":"x"},"prompt":"p","output_key":"from_task"}},)"
      R"({"id":"both","kind":"task","task_id":"t","task":{"id":"i","target":{"type":"agent_id","value":"x"},"prompt":"p"}},)"
      R"({"id":"neither","kind":"task"},)"
      R"({"id":"missing","kind":"task","task_id":"zz"},)"
      R"({"id":"empty_key","kind":"task","task_id":"t","output_key":""},)"
      R"({"id":"dec","kind":"decision","condition":"x"})"));
  const WorkflowTasks tasks = Tasks();
  // The result has two layers. An error means that a task_id is not registered; an empty optional
  // means that the node has no single task to give, because it defines both sources, neither of
  // them, or is not a task node.
  auto resolved = [&](int i) { return resolve_task(tasks, d.nodes[i]); };

  ASSERT_TRUE(resolved(0).has_value());
  EXPECT_EQ(resolved(0)->value(), tasks.at("t"));
  ASSERT_TRUE(resolved(1).has_value());
  EXPECT_EQ(resolved(1)->value().id, "i");
  EXPECT_EQ(resolved(2).value(), std::nullopt);
  EXPECT_EQ(resolved(3).value(), std::nullopt);
  EXPECT_EQ(resolved(4).error(), "Unknown task 'zz'.");
  EXPECT_EQ(resolved(6).value(), std::nullopt);

  // Copied into a local because resolved(1) returns a temporary, and the calls below need an
  // address that stays valid.
  const TaskDefinition inline_task = *resolved(1).value();
  // The node's own output_key comes first, then the task's, then the node id. A key that is
  // present but empty still counts: node 5 sets "" and gets "", although the task passed with it
  // offers "from_task".
  EXPECT_EQ(resolve_output_key(d.nodes[1], &inline_task), "from_task");
  EXPECT_EQ(resolve_output_key(d.nodes[1], nullptr), "inline");
  EXPECT_EQ(resolve_output_key(d.nodes[5], &inline_task), "");
  EXPECT_EQ(resolve_output_key(d.nodes[6], nullptr), "dec");
}

}  // namespace
}  // namespace vesk
