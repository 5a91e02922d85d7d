// The worker stack floor: the stack probe (stack_probe.cc) takes the whole
// worker path through every request at the floor, and at 64 KiB, which the
// library raises to the floor. The stack size is read once per process, so
// each size gets a process of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host/worker_thread.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

// Runs the probe on a fresh home with this process's environment and
// VESK_THREAD_STACK_SIZE set to `stack_size`.
testing::ChildOutcome RunProbe(size_t stack_size) {
  testing::TempDir home;
  const std::string prefix = std::string(host::kStackSizeVariable) + "=";
  std::vector<std::string> env = {prefix + std::to_string(stack_size)};
  for (char** var = environ; *var != nullptr; ++var) {
    if (std::strncmp(*var, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*var);
  }
  return testing::RunChildProcess({VESK_STACK_PROBE_PATH, home.path().string()}, env);
}

TEST(WorkerStack, EveryRequestRunsAtTheFloorAndSmallerSizesAreRaisedToIt) {
  const std::string steps =
      "ok first turn\nok second turn\nok recalling turn\nok turn with events\n"
      "ok turn with trace\nok custom loop turn\nok turn after the custom loop\n"
      "ok list_workflows\nok start\nok inspect\nok list_runs\nok submit_intervention\n"
      "ok resume\nok deep start\nok shutdown\n";
  for (const size_t size : {host::kMinStackSize, size_t{64 * 1024}}) {
    SCOPED_TRACE(size);
    const testing::ChildOutcome run = RunProbe(size);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
        << "status " << run.status << "\n" << run.out << run.err;
    EXPECT_EQ(run.out.substr(0, steps.size()), steps);
    const std::string reported = run.out.substr(std::min(steps.size(), run.out.size()));
    ASSERT_TRUE(reported.starts_with("worker stack ")) << reported;
    const size_t stack = std::stoull(reported.substr(13));
#if defined(__linux__)
    EXPECT_GE(stack, host::kMinStackSize);
#endif
  }
}

}  // namespace
}  // namespace vesk
