// Benchmarks of the bound on a run's context and task prompts.
//
// A 40-node chain of identity transforms without an input key doubles the
// run's context at every node until the node that would pass the context
// bound fails: under the default policy every later node then fails the same
// way (and saves the state), under fail_workflow the run ends there.
// Arguments: the bound in MiB, 1 for fail_workflow. Reports the time of one
// whole run and the process's peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "core/workflow/node_step.h"
#include "core/workflow/reading.h"
#include "core/workflow/runtime.h"
#include "core/workflow/transforms.h"
#include "support/identity_chain.h"
#include "support/temp_dir.h"

namespace {

class NoTasks : public vesk::WorkflowTaskRunner {
 public:
  std::expected<vesk::WorkflowTaskOutput, std::string> run_task(
      const vesk::TaskTarget&, const vesk::WorkflowTaskContext&, const std::filesystem::path&,
      std::string_view) override {
    return std::unexpected(std::string("no tasks here"));
  }
};

void BM_IdentityChainToTheContextBound(benchmark::State& state) {
  const size_t bound = static_cast<size_t>(state.range(0)) << 20;
  vesk::ScopedMaxRunContextBytesForTesting scoped(bound);
  vesk::testing::TempDir home;
  vesk::WorkflowRuntimeBuilder builder;
  builder.with_home(home.path()).with_task_runner(std::make_shared<NoTasks>());
  for (auto& [name, transform] : vesk::builtin_transforms()) {
    builder.with_transform(name, transform);
  }
  const bool fail_workflow = state.range(1) == 1;
  builder.with_workflow(*vesk::read_workflow_definition(vesk::testing::IdentityChain(
      40, fail_workflow ? R"(,"failure_policy":"fail_workflow")" : "")));
  auto runtime = builder.build();
  if (!runtime) {
    state.SkipWithError(runtime.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto response = runtime->start_run(
        vesk::WorkflowRequest{"chain", vesk::json::Value{{"pad", std::string(1024, 'x')}}});
    const auto expected = fail_workflow ? vesk::WorkflowRunStatus::Failed
                                        : vesk::WorkflowRunStatus::CompletedWithFailures;
    if (!response || response->status != expected) {
      state.SkipWithError("the chain did not end with failures");
      break;
    }
  }
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_IdentityChainToTheContextBound)
    ->Args({1, 0})
    ->Args({64, 1})
    ->Args({64, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// One task node whose prompt repeats {{input.blob}} over an 8 MiB blob, at
// the default bound (64 MiB). Argument: the number of copies; 64 would be a
// 512 MiB prompt, which fails the attempt once the bound is passed, while 7
// (56 MiB) reaches the task runner (which fails every task). Reports the
// process's peak resident memory: run one configuration per process to read
// it.
void BM_PromptRepeatingALargeInput(benchmark::State& state) {
  vesk::ScopedMaxRunContextBytesForTesting scoped(vesk::kDefaultMaxRunContextBytes);
  vesk::testing::TempDir home;
  vesk::WorkflowRuntimeBuilder builder;
  builder.with_home(home.path()).with_task_runner(std::make_shared<NoTasks>());
  std::string prompt;
  for (int64_t i = 0; i < state.range(0); ++i) prompt += "{{input.blob}}";
  builder.with_workflow(*vesk::read_workflow_definition(
      R"({"id":"w","name":"W","nodes":[{"id":"n","kind":"task","task":{"id":"t",)"
      R"("target":{"type":"agent_id","value":"x"},"prompt":")" +
      prompt + "\"}}]}"));
  auto runtime = builder.build();
  if (!runtime) {
    state.SkipWithError(runtime.error().c_str());
    return;
  }
  const vesk::json::Value input{{"blob", std::string(size_t{8} << 20, 'x')}};
  for (auto _ : state) {
    auto response = runtime->start_run(vesk::WorkflowRequest{"w", input});
    if (!response || response->status != vesk::WorkflowRunStatus::CompletedWithFailures) {
      state.SkipWithError("the task did not fail");
      break;
    }
  }
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_PromptRepeatingALargeInput)
    ->Arg(64)
    ->Arg(7)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
