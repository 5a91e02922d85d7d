// The ready queue must judge every node as the scanning rules do.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/workflow/node_step.h"

namespace vesk {
namespace {

using S = NodeRunStatus;

// A random graph over `n` nodes (cycles, self-loops and repeated edges
// included) with every kind of transition, and a random status per node.
struct Fixture {
  WorkflowDefinition definition;
  WorkflowRunState state;
};

Fixture RandomFixture(std::mt19937& rng, size_t n) {
  const S statuses[] = {S::Pending, S::Pending, S::Pending, S::Running,
                        S::Completed, S::Failed, S::Skipped, S::Paused};
  Fixture f;
  for (size_t i = 0; i < n; ++i) {
    WorkflowNodeDefinition node;
    node.id = "n" + std::to_string(i);
    f.definition.nodes.push_back(node);
    NodeRunState state;
    state.node_id = node.id;
    state.status = statuses[rng() % 8];
    f.state.node_states.emplace(node.id, state);
  }
  const size_t edges = rng() % (2 * n + 1);
  for (size_t e = 0; e < edges; ++e) {
    WorkflowEdgeDefinition edge;
    edge.from = "n" + std::to_string(rng() % n);
    edge.to = "n" + std::to_string(rng() % n);
    switch (rng() % 4) {
      case 0: edge.transition.value = WorkflowEdgeTransition::Always{}; break;
      case 1: edge.transition.value = WorkflowEdgeTransition::OnSuccess{}; break;
      case 2: edge.transition.value = WorkflowEdgeTransition::OnFailure{}; break;
      default: edge.transition.value = WorkflowEdgeTransition::Condition{"flag"}; break;
    }
    f.definition.edges.push_back(edge);
  }
  f.state.context.values["flag"] = rng() % 2 == 0;
  return f;
}

// The ready list and the unreachable nodes as the queue sees them, and as
// the scanning rules do.
std::string QueueView(const ReadyQueue& queue, const Fixture& f) {
  std::string ready;
  std::string unreachable;
  for (auto node = queue.NextSettled(std::nullopt); node; node = queue.NextSettled(*node)) {
    (queue.Ready(*node, f.state.context.values) ? ready : unreachable) +=
        f.definition.nodes[*node].id + " ";
  }
  return "ready: " + ready + "| unreachable: " + unreachable;
}

std::string ScanView(const Fixture& f) {
  const IncomingEdgeIndex incoming(f.definition);
  const auto listed = ready_nodes(f.definition, incoming, f.state);
  std::string ready;
  for (const std::string& id : *listed) ready += id + " ";
  std::string unreachable;
  for (const WorkflowNodeDefinition& node : f.definition.nodes) {
    if (*is_unreachable(node, incoming, f.state)) unreachable += node.id + " ";
  }
  return "ready: " + ready + "| unreachable: " + unreachable;
}

TEST(ReadyQueue, JudgesAsTheScanningRulesThroughStatusChanges) {
  std::mt19937 rng(20261214);
  const S statuses[] = {S::Pending, S::Running, S::Completed, S::Failed, S::Skipped, S::Paused};
  for (int trial = 0; trial < 300; ++trial) {
    Fixture f = RandomFixture(rng, 1 + rng() % 9);
    const WorkflowGraph graph(f.definition);
    ASSERT_TRUE(graph.well_formed());
    auto queue = ReadyQueue::Make(graph, f.state);
    ASSERT_TRUE(queue);
    ASSERT_EQ(QueueView(*queue, f), ScanView(f)) << "trial " << trial;
    for (int change = 0; change < 12; ++change) {
      // Any node to any status (a retry sends a failed node back to
      // pending), or the condition's value; only the node is refreshed.
      if (rng() % 5 == 0) {
        f.state.context.values["flag"] = rng() % 2 == 0;
      } else {
        const size_t node = rng() % f.definition.nodes.size();
        f.state.node_states.at(f.definition.nodes[node].id).status = statuses[rng() % 6];
        queue->Refresh(node);
      }
      ASSERT_EQ(QueueView(*queue, f), ScanView(f)) << "trial " << trial << " change " << change;
    }
  }
}

TEST(ReadyQueue, StandsAsideForFaultsTheScanReports) {
  WorkflowDefinition definition;
  definition.nodes = {WorkflowNodeDefinition{"a", {}, {}, {}, {}},
                      WorkflowNodeDefinition{"b", {}, {}, {}, {}}};
  WorkflowRunState state;
  state.node_states["a"].node_id = "a";
  {
    const WorkflowGraph graph(definition);
    EXPECT_TRUE(graph.well_formed());
    EXPECT_FALSE(ReadyQueue::Make(graph, state));  // "b" has no state
  }
  state.node_states["b"].node_id = "b";
  definition.edges.push_back({"a", "ghost", {WorkflowEdgeTransition::Always{}}});
  EXPECT_FALSE(WorkflowGraph(definition).well_formed());
  definition.edges.clear();
  definition.nodes.push_back(definition.nodes[0]);  // a repeated id
  EXPECT_FALSE(WorkflowGraph(definition).well_formed());
  definition.nodes.pop_back();
  const WorkflowGraph graph(definition);
  EXPECT_TRUE(ReadyQueue::Make(graph, state));
}

}  // namespace
}  // namespace vesk
