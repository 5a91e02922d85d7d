// The workflow protocol, in process: linear chains of 10, 100 and 1,000
// task nodes (each edge on_success) run by a zero-latency task runner, with
// the run files on disk. Prints one JSON line per chain length with the
// median over the repetitions of the start call's time per node, in
// milliseconds.
//
//   vesk_workflow_chain [--max-nodes=1000]
#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/workflow/runtime.h"
#include "support/temp_dir.h"

namespace vesk::bench {
namespace {

// Times a workflow run over a linear chain and reports milliseconds per node. For every repetition
// MillisPerNode sets up a new home directory, runtime and Chain, so samples do not build on each
// other's run files. Only start_run lies between the two clock readings. InstantRunner answers
// each task with the same fixed text, which leaves the runtime's own work as the cost measured.
class InstantRunner final : public WorkflowTaskRunner {
 public:
  std::expected<WorkflowTaskOutput, std::string> run_task(const TaskTarget&,
                                                         const WorkflowTaskContext&,
                                                         const std::filesystem::path&,
                                                         std::string_view) override {
    WorkflowTaskOutput output;
    output.content = "Step done: the record was checked and passed on.";
    output.agent_id = "worker";
    return output;
  }
};

WorkflowDefinition Chain(int nodes) {
  WorkflowDefinition definition;
  definition.id = "chain";
  definition.name = "Chain";
  for (int i = 0; i < nodes; ++i) {
    WorkflowNodeDefinition node;
    node.id = fmt::format("step-{}", i);
    // Every node refers to the one task that MillisPerNode registers under the id "check"; the two
    // names must stay the same.
    node.kind.value = WorkflowNodeKind::Task{std::string("check"), std::nullopt};
    definition.nodes.push_back(std::move(node));
    // The first node has no incoming edge, so 10 nodes get 9 edges.
    if (i > 0) {
      definition.edges.push_back({fmt::format("step-{}", i - 1), fmt::format("step-{}", i),
                                  WorkflowEdgeTransition{WorkflowEdgeTransition::OnSuccess{}}});
    }
  }
  return definition;
}

double MillisPerNode(int nodes) {
  // Declared before the runtime so that it is destroyed after it.
  vesk::testing::TempDir home;
  TaskDefinition task;
  task.id = "check";
  task.target.value = TaskTarget::AgentId{"worker"};
  task.prompt = "Check the record {{input.record}} and pass it on.";
  WorkflowRuntimeBuilder builder;
  builder.with_home(home.path())
      .with_task(std::move(task))
      .with_workflow(Chain(nodes))
      .with_task_runner(std::make_shared<InstantRunner>());
  auto runtime = builder.build();
  if (!runtime) throw std::runtime_error(runtime.error());
  WorkflowRequest request;
  request.workflow_id = "chain";
  request.input = json::Value::parse(R"({"record":"r-17"})");
  const double start = NowMicros();
  auto response = runtime->start_run(std::move(request));
  const double elapsed = NowMicros() - start;
  if (!response) throw std::runtime_error(response.error());
  // A run can return a response and still have failed nodes. Without this check a chain cut short
  // would be divided by the full node count and look fast.
  if (response->status != WorkflowRunStatus::Completed) throw std::runtime_error("not completed");
  // Microseconds to milliseconds, then per node: 50,000 over 100 nodes gives 0.5.
  return elapsed / 1000 / nodes;
}

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) {
  using namespace vesk::bench;
  const long max_nodes = Flag(argc, argv, "max-nodes", 1000);
  // The repetition counts are odd, so Median returns a real sample and not the mean of two.
  const struct {
    int nodes;
    int repetitions;
  } sizes[] = {{10, 21}, {100, 7}, {1000, 3}};
  for (const auto& size : sizes) {
    // Sizes are in rising order, so the first one over the limit ends the loop: a limit of 100
    // runs 10 and 100, and one below 10 prints nothing.
    if (size.nodes > max_nodes) break;
    std::vector<double> samples;
    try {
      for (int i = 0; i < size.repetitions; ++i) samples.push_back(MillisPerNode(size.nodes));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "benchmark failed: %s\n", e.what());
      return 1;
    }
    std::printf(
        "{\"bench\":\"workflow_chain\",\"nodes\":%d,\"repetitions\":%d,\"ms_per_node\":%.4f}\n",
        size.nodes, size.repetitions, Median(samples));
    std::fflush(stdout);
  }
  return 0;
}
