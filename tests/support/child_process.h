// Runs a helper program of the tests as a child process and collects what it
// wrote. For tests that need a process of their own: one read-once setting
// (a stack size, a logger), or a child to kill.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"

extern char** environ;

namespace vesk::testing {

struct ChildOutcome {
  int status = -1;  // as waitpid gives it; -1 when the program did not start
  std::string out;  // standard output
  std::string err;  // standard error
};

// Starts `args[0]` with the arguments `args` and the environment `env` (this
// process's own when nullopt), its standard output and error going to files;
// calls `started` with its pid, if given (to kill it, say), then waits for it
// and gives its wait status and output. A program that cannot be started
// fails the test.
inline ChildOutcome RunChildProcess(std::vector<std::string> args,
                                    std::optional<std::vector<std::string>> env = std::nullopt,
                                    const std::function<void(pid_t)>& started = {}) {
  const TempDir scratch;
  const std::string out_path = (scratch / "out").string();
  const std::string err_path = (scratch / "err").string();
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (std::string& var : *env) envp.push_back(var.data());
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ChildOutcome outcome;
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0) << "cannot start " << args[0];
  if (spawned != 0) return outcome;
  if (started) started(pid);
  while (::waitpid(pid, &outcome.status, 0) < 0 && errno == EINTR) {
  }
  outcome.out = ReadRaw(out_path);
  outcome.err = ReadRaw(err_path);
  return outcome;
}

}  // namespace vesk::testing
