// The worker stack floor: the stack probe (stack_probe.cc) takes the whole
// worker path through every request at the floor, and at 64 KiB, which the
// library raises to the floor. The stack size is read once per process, so
// each size gets a process of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "host/worker_thread.h"
#include "support/files.h"
#include "support/temp_dir.h"

extern char** environ;

namespace vesk {
namespace {

struct ProbeRun {
  int status = -1;  // as waitpid gives it
  std::string out;
  std::string err;
};

// Runs the probe on a fresh home with this process's environment and
// VESK_THREAD_STACK_SIZE set to `stack_size`.
ProbeRun RunProbe(size_t stack_size) {
  testing::TempDir home;
  testing::TempDir scratch;
  const std::string out_path = (scratch / "out").string();
  const std::string err_path = (scratch / "err").string();
  std::vector<std::string> env = {std::string(host::kStackSizeVariable) + "=" +
                                  std::to_string(stack_size)};
  const std::string prefix = std::string(host::kStackSizeVariable) + "=";
  for (char** var = environ; *var != nullptr; ++var) {
    if (std::strncmp(*var, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*var);
  }
  std::vector<char*> envp;
  for (std::string& var : env) envp.push_back(var.data());
  envp.push_back(nullptr);
  std::string program = VESK_STACK_PROBE_PATH;
  std::string home_arg = home.path().string();
  char* argv[] = {program.data(), home_arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ProbeRun run;
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0) << "cannot start " << argv[0];
  if (spawned != 0) return run;
  while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  run.out = testing::ReadRaw(out_path);
  run.err = testing::ReadRaw(err_path);
  return run;
}

TEST(WorkerStack, EveryRequestRunsAtTheFloorAndSmallerSizesAreRaisedToIt) {
  const std::string steps =
      "ok first turn\nok second turn\nok recalling turn\nok turn with events\n"
      "ok turn with trace\nok custom loop turn\nok turn after the custom loop\n"
      "ok list_workflows\nok start\nok inspect\nok list_runs\nok submit_intervention\n"
      "ok resume\nok deep start\nok shutdown\n";
  for (const size_t size : {host::kMinStackSize, size_t{64 * 1024}}) {
    SCOPED_TRACE(size);
    const ProbeRun run = RunProbe(size);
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
