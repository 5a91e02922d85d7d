#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/workflow/node_step.h"
#include "runtime_test_support.h"

namespace vesk {
namespace {

using testing::Definition;
using S = NodeRunStatus;

WorkflowRunState StateWith(const std::map<std::string, NodeRunStatus>& statuses,
                           ContextValues values = {}) {
  WorkflowRunState state;
  for (const auto& [id, status] : statuses) {
    NodeRunState node;
    node.node_id = id;
    node.status = status;
    state.node_states.emplace(id, node);
  }
  state.context.values = std::move(values);
  return state;
}

std::vector<std::string> Ready(const WorkflowDefinition& d, const WorkflowRunState& state) {
  auto ready = ready_nodes(d, IncomingEdgeIndex(d), state);
  EXPECT_TRUE(ready.has_value()) << ready.error();
  return ready.value_or(std::vector<std::string>{});
}

TEST(WorkflowGraph, EdgeActivationByTransitionAndSourceStatus) {
  const ContextValues yes{{"flag", true}};
  const ContextValues no{{"flag", false}};
  const WorkflowEdgeTransition always{WorkflowEdgeTransition::Always{}};
  const WorkflowEdgeTransition success{WorkflowEdgeTransition::OnSuccess{}};
  const WorkflowEdgeTransition failure{WorkflowEdgeTransition::OnFailure{}};
  const WorkflowEdgeTransition condition{WorkflowEdgeTransition::Condition{"flag"}};
  struct Case {
    const WorkflowEdgeTransition* transition;
    const ContextValues* context;
    // Activation for pending, running, completed, failed, skipped, paused.
    std::vector<bool> expected;
  };
  const std::vector<Case> cases = {
      {&always, &no, {false, false, true, true, true, false}},
      {&success, &no, {false, false, true, false, false, false}},
      {&failure, &no, {false, false, false, true, false, false}},
      {&condition, &yes, {false, false, true, false, false, false}},
      {&condition, &no, {false, false, false, false, false, false}},
  };
  const std::vector<S> statuses = {S::Pending, S::Running, S::Completed,
                                   S::Failed,  S::Skipped, S::Paused};
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      EXPECT_EQ(edge_activated(*c.transition, statuses[i], *c.context), c.expected[i])
          << transition_tag(*c.transition) << " from " << node_status_text(statuses[i]);
    }
  }
}

TEST(WorkflowGraph, ReadyWaitingAndUnreachable) {
  // c hangs on a (on_success) and b (always); d only on a's failure; e is a
  // root listed last; the edges are declared out of node order.
  const WorkflowDefinition d = Definition(R"({"id":"w","name":"W","nodes":[
      {"id":"a","kind":"join"},{"id":"b","kind":"join"},{"id":"c","kind":"join"},
      {"id":"d","kind":"join"},{"id":"e","kind":"join"}],
    "edges":[
      {"from":"b","to":"c","transition":{"type":"always"}},
      {"from":"a","to":"d","transition":{"type":"on_failure"}},
      {"from":"a","to":"c","transition":{"type":"on_success"}}]})");
  const IncomingEdgeIndex index(d);
  auto unreachable = [&](const WorkflowRunState& state, int node) {
    return is_unreachable(d.nodes[node], index, state).value();
  };

  auto start = StateWith({{"a", S::Pending}, {"b", S::Pending}, {"c", S::Pending},
                          {"d", S::Pending}, {"e", S::Pending}});
  EXPECT_EQ(Ready(d, start), (std::vector<std::string>{"a", "b", "e"}));

  // a completed, b still running: c waits, d can no longer run.
  auto mid = StateWith({{"a", S::Completed}, {"b", S::Running}, {"c", S::Pending},
                        {"d", S::Pending}, {"e", S::Completed}});
  EXPECT_EQ(Ready(d, mid), std::vector<std::string>{});
  EXPECT_FALSE(unreachable(mid, 2));
  EXPECT_TRUE(unreachable(mid, 3));

  // b fails later: c is ready through a's on_success edge.
  mid.node_states["b"].status = S::Failed;
  EXPECT_EQ(Ready(d, mid), std::vector<std::string>{"c"});

  // Skipping spreads across on_success but not across always.
  auto skipped = StateWith({{"a", S::Skipped}, {"b", S::Completed}, {"c", S::Pending},
                            {"d", S::Pending}, {"e", S::Completed}});
  EXPECT_EQ(Ready(d, skipped), std::vector<std::string>{"c"});
  EXPECT_TRUE(unreachable(skipped, 3));

  // Nodes that are not pending are never ready nor unreachable.
  for (S status : {S::Running, S::Paused, S::Completed, S::Failed, S::Skipped}) {
    auto state = StateWith({{"a", status}, {"b", status}, {"c", status}, {"d", status},
                            {"e", status}});
    EXPECT_EQ(Ready(d, state), std::vector<std::string>{});
    EXPECT_FALSE(unreachable(state, 3));
  }
}

TEST(WorkflowGraph, MissingStatesAndActivatedSources) {
  const WorkflowDefinition d = Definition(R"({"id":"w","name":"W","nodes":[
      {"id":"a","kind":"join"},{"id":"b","kind":"join"},{"id":"c","kind":"join"}],
    "edges":[
      {"from":"b","to":"c","transition":{"type":"always"}},
      {"from":"a","to":"c","transition":{"type":"always"}},
      {"from":"a","to":"c","transition":{"type":"always"}},
      {"from":"a","to":"c","transition":{"type":"condition","value":"go"}}]})");
  const IncomingEdgeIndex index(d);

  EXPECT_EQ(ready_nodes(d, index, WorkflowRunState{}).error(), "Missing node state for 'a'.");
  // b's state is missing: ready_nodes stops on the first edge into c.
  auto no_b = StateWith({{"a", S::Completed}, {"c", S::Pending}});
  EXPECT_EQ(ready_nodes(d, index, no_b).error(), "Missing node state for 'b'.");
  EXPECT_EQ(is_unreachable(d.nodes[2], index, no_b).error(), "Missing node state for 'b'.");
  // ... but the walk over activated sources simply passes it over.
  EXPECT_EQ(incoming_activated_sources(d.edges, "c", {}, no_b.node_states),
            (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(incoming_activated_sources(d.edges, "c", {{"go", true}}, no_b.node_states),
            (std::vector<std::string>{"a", "a", "a"}));
  // A source that has not finished, examined first, hides a missing state
  // after it.
  const WorkflowDefinition ghost = Definition(R"({"id":"w","name":"W","nodes":[
      {"id":"b","kind":"join"},{"id":"c","kind":"join"}],
    "edges":[
      {"from":"b","to":"c","transition":{"type":"always"}},
      {"from":"ghost","to":"c","transition":{"type":"always"}}]})");
  auto running = StateWith({{"b", S::Running}, {"c", S::Pending}});
  EXPECT_EQ(Ready(ghost, running), std::vector<std::string>{});
  running.node_states["b"].status = S::Completed;
  EXPECT_EQ(ready_nodes(ghost, IncomingEdgeIndex(ghost), running).error(),
            "Missing node state for 'ghost'.");
  // Not pending: its edges are never examined.
  running.node_states["c"].status = S::Completed;
  EXPECT_EQ(Ready(ghost, running), std::vector<std::string>{});

  // Two identical activated edges: c is listed once.
  auto done = StateWith({{"a", S::Completed}, {"b", S::Completed}, {"c", S::Pending}});
  EXPECT_EQ(Ready(d, done), std::vector<std::string>{"c"});
  EXPECT_EQ(index.of("c").size(), 4u);
  EXPECT_TRUE(index.of("a").empty());
}

}  // namespace
}  // namespace vesk
