#include "core/tooling/builtin_tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <latch>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/util/fs.h"
#include "support/files.h"
#include "support/odd_files.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

using json::Value;
using std::filesystem::path;

constexpr char kParseError[] = "Error: failed to parse tool arguments: ";

using testing::ModeOf;
using testing::ReadRaw;
using testing::ScopedUmask;

class BuiltinToolTest : public ::testing::Test {
 protected:
  void Put(const path& relative, std::string_view bytes) {
    ASSERT_TRUE(Env::Default()->CreateDirAll((dir_ / relative).parent_path()));
    ASSERT_TRUE(Env::Default()->WriteFile(dir_ / relative, bytes));
  }
  ToolContext Context() const { return {dir_ / "agent", dir_.path(), dir_ / "sessions"}; }

  testing::TempDir dir_;
};

TEST_F(BuiltinToolTest, ReadFileOutputs) {
  Put("note.txt", "hello\n");
  Put("empty", "");
  Put("bad", "ok\xFF");
  Put("sub/inner.txt", "inner");
  const std::string absolute = (dir_ / "sub/inner.txt").string();
  struct Case {
    Value arguments;
    std::string output;
  };
  const Case cases[] = {
      {{{"path", "note.txt"}}, "hello\n"},
      {Value::array({"note.txt"}), "hello\n"},
      {{{"path", "note.txt"}, {"mode", 1}}, "hello\n"},
      {{{"path", "sub/../note.txt"}}, "hello\n"},
      {{{"path", absolute}}, "inner"},
      {{{"path", "empty"}}, ""},
      {{{"path", "sub"}}, "File not found."},
      {{{"path", "missing"}}, "File not found."},
      {{{"path", "bad"}}, "File not found."},
      {Value::object(), std::string(kParseError) + "missing field `path`"},
      {{{"path", 5}}, std::string(kParseError) + "invalid type: integer `5`, expected a string"},
      {Value(), std::string(kParseError) + "invalid type: null, expected struct ReadFileParams"},
  };
  ReadFileTool tool;
  for (const Case& c : cases) {
    EXPECT_EQ(tool.execute(c.arguments, Context()), c.output) << c.arguments.dump();
  }
}

TEST_F(BuiltinToolTest, ReadFileFailureOfTheFileSeamIsFileNotFound) {
  Put("note.txt", "hello");
  FaultInjectingEnv env(Env::Default());
  env.FailNth(FaultInjectingEnv::Op::kReadBytes, 1, "Input/output error (os error 5)");
  ScopedEnvForTesting use(&env);
  EXPECT_EQ(ReadFileTool().execute({{"path", "note.txt"}}, Context()), "File not found.");
}

// What is not a regular file is answered at once: a FIFO with nobody at
// the other end would hold a blocking open for ever, and /dev/zero would be
// read until memory runs out. Nothing is written into a FIFO or device.
TEST_F(BuiltinToolTest, FileToolsRefuseWhatIsNotARegularFileAtOnce) {
  testing::OddFiles odd(dir_.path());
  ReadFileTool read;
  WriteFileTool write;
  for (const testing::OddFile& f : odd.files()) {
    SCOPED_TRACE(f.name);
    const std::string at = f.path.string();
    EXPECT_EQ(read.execute({{"path", at}}, Context()), "File not found.");
    EXPECT_EQ(write.execute({{"path", at}, {"content", "x"}}, Context()),
              f.directory ? "Error: Is a directory (os error 21)" : "Error: not a regular file");
  }
  odd.ExpectUntouched();
}

#if defined(__linux__) && defined(F_SETLEASE)
// A child process holding a lease on a file, as a file server does for its
// clients' oplocks and delegations. It gives the lease up as soon as the
// kernel tells it (SIGIO) that another process opens the file in a way the
// lease forbids, and gives up on its own after kLimitMs, well within the
// kernel's lease-break time, so no failure can hold the test for long. The
// child makes only async-signal-safe calls. The destructor kills and reaps
// it, whatever happened.
class LeaseHolder {
 public:
  // Starts the child and waits until it holds a lease of type `lease`
  // (F_RDLCK or F_WRLCK) on `file`, which this process must not have open.
  LeaseHolder(const path& file, int lease) {
    int ready[2];
    if (::pipe(ready) != 0) {
      error_ = errno;
      return;
    }
    const char* const name = file.c_str();
    pid_ = ::fork();
    if (pid_ == 0) HoldLease(name, lease, ready[1]);
    if (pid_ < 0) error_ = errno;
    ::close(ready[1]);
    pollfd readable{ready[0], POLLIN, 0};
    int reported = 0;
    if (pid_ > 0 && ::poll(&readable, 1, kLimitMs) == 1 &&
        ::read(ready[0], &reported, sizeof reported) == sizeof reported) {
      error_ = reported;
    }
    ::close(ready[0]);
  }
  ~LeaseHolder() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    Reap();
  }
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;

  // 0 while the child holds the lease; else why it does not: the errno of
  // F_SETLEASE (or of the pipe or fork), or -1 when the child told nothing.
  int error() const { return error_; }

  // Waits for the child to end: true when it gave the lease up because it
  // was told to.
  bool GaveUpWhenTold() {
    const int status = Reap();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  static constexpr int kLimitMs = 20000;
  static constexpr int kPollMs = 10;

  [[noreturn]] static void HoldLease(const char* file, int lease, int ready) {
    // Blocked, SIGIO stays pending where it would end the process.
    sigset_t io;
    ::sigemptyset(&io);
    ::sigaddset(&io, SIGIO);
    ::sigprocmask(SIG_BLOCK, &io, nullptr);
    const int fd = ::open(file, O_RDONLY);  // a read lease needs a read-only file
    const int error = fd >= 0 && ::fcntl(fd, F_SETLEASE, lease) == 0 ? 0 : errno;
    if (::write(ready, &error, sizeof error) != sizeof error || error != 0) ::_exit(1);
    for (int waited = 0; waited < kLimitMs; waited += kPollMs) {
      sigset_t pending;
      if (::sigpending(&pending) == 0 && ::sigismember(&pending, SIGIO) == 1) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        ::_exit(0);
      }
      ::poll(nullptr, 0, kPollMs);
    }
    ::_exit(2);
  }

  // The child's wait status, once; -1 when there is no child.
  int Reap() {
    int status = -1;
    if (pid_ > 0) {
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
    return status;
  }

  pid_t pid_ = -1;
  int error_ = -1;
};

// A file on which another process holds a lease is waited for, as every
// program's open waits, until the holder gives the lease up: it is not
// refused as a FIFO is.
TEST_F(BuiltinToolTest, FileToolsWaitForALeasedFileToBeGivenUp) {
  Put("leased.txt", "old");
  const ReadFileTool read;
  const WriteFileTool write;
  struct Case {
    const char* name;
    int lease;
    const Tool& tool;
    Value arguments;
    std::string output;
  };
  const Case cases[] = {
      {"write_file under a read lease", F_RDLCK, write,
       {{"path", "leased.txt"}, {"content", "new"}}, "File written."},
      {"read_file under a write lease", F_WRLCK, read, {{"path", "leased.txt"}}, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LeaseHolder holder(dir_ / "leased.txt", c.lease);
    if (holder.error() == EINVAL || holder.error() == EACCES || holder.error() == EAGAIN) {
      GTEST_SKIP() << "no lease can be taken here: " << std::strerror(holder.error());
    }
    ASSERT_EQ(holder.error(), 0) << std::strerror(holder.error());
    EXPECT_EQ(c.tool.execute(c.arguments, Context()), c.output);
    EXPECT_TRUE(holder.GaveUpWhenTold());
  }
  EXPECT_EQ(ReadRaw(dir_ / "leased.txt"), "new");
}
#endif

// A nul byte would cut the path short and reach another file: both tools
// refuse it, wherever it stands, and touch nothing.
TEST_F(BuiltinToolTest, FileToolsRefuseANulInThePath) {
  Put("note.txt", "hello");
  const std::string refused = "Error: nul byte found in provided data";
  ReadFileTool read;
  WriteFileTool write;
  for (const std::string& name :
       {std::string("note.txt\0.evil", 13), std::string("nul.txt\0.evil", 12),
        std::string("sub\0x/inner.txt", 15)}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read.execute({{"path", name}}, Context()), "File not found.");
    EXPECT_EQ(write.execute({{"path", name}, {"content", "x"}}, Context()), refused);
  }
  ToolContext nul_workspace = Context();
  nul_workspace.workspace_dir = dir_.path().string() + std::string("\0x", 2);
  EXPECT_EQ(read.execute({{"path", "note.txt"}}, nul_workspace), "File not found.");
  EXPECT_EQ(write.execute({{"path", "note.txt"}, {"content", "x"}}, nul_workspace), refused);
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::set<std::string>{"note.txt"});
  EXPECT_EQ(ReadRaw(dir_ / "note.txt"), "hello");
}

// A file too large for memory is one more file that cannot be read.
TEST_F(BuiltinToolTest, ReadFileOutOfMemoryIsFileNotFound) {
  class NoMemoryEnv : public FaultInjectingEnv {
   public:
    NoMemoryEnv() : FaultInjectingEnv(Env::Default()) {}
    std::expected<std::unique_ptr<SequentialFile>, std::string> NewSequentialFile(
        const path&) override {
      throw std::bad_alloc();
    }
  };
  Put("huge.txt", "pretend");
  NoMemoryEnv env;
  ScopedEnvForTesting use(&env);
  EXPECT_EQ(ReadFileTool().execute({{"path", "huge.txt"}}, Context()), "File not found.");
}

TEST_F(BuiltinToolTest, WriteFileWritesAndCreatesDirectories) {
  ScopedUmask umask(022);
  Put("old.txt", "a much longer old text");
  const std::string absolute = (dir_ / "abs/out.txt").string();
  struct Case {
    Value arguments;
    path file;
    std::string content;
  };
  const Case cases[] = {
      {{{"path", "a/b/c.txt"}, {"content", "x\ny"}}, "a/b/c.txt", "x\ny"},
      {{{"path", "empty.txt"}, {"content", ""}}, "empty.txt", ""},
      {{{"path", "old.txt"}, {"content", "new"}, {"extra", true}}, "old.txt", "new"},
      {Value::array({"d/./e.txt", "dotted"}), "d/e.txt", "dotted"},
      {{{"path", absolute}, {"content", "abs"}}, "abs/out.txt", "abs"},
  };
  WriteFileTool tool;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    EXPECT_EQ(tool.execute(c.arguments, Context()), "File written.");
    EXPECT_EQ(ReadRaw(dir_ / c.file), c.content);
  }
  EXPECT_EQ(ModeOf(dir_ / "a/b/c.txt"), 0644u);
}

TEST_F(BuiltinToolTest, WriteFileErrors) {
  Put("file", "x");
  Put("sub/inner", "x");
  struct Case {
    Value arguments;
    std::string output;
  };
  const Case cases[] = {
      {Value::object(), std::string(kParseError) + "missing field `path`"},
      {{{"path", "p"}, {"content", 5}},
       std::string(kParseError) + "invalid type: integer `5`, expected a string"},
      {Value::array({"only"}),
       std::string(kParseError) + "invalid length 1, expected struct WriteFileParams with 2 elements"},
      {Value("p"),
       std::string(kParseError) + R"(invalid type: string "p", expected struct WriteFileParams)"},
      {{{"path", "file/inner.txt"}, {"content", "x"}}, "Error: Not a directory (os error 20)"},
      {{{"path", "sub"}, {"content", "x"}}, "Error: Is a directory (os error 21)"},
      {{{"path", "sub/."}, {"content", "x"}}, "Error: Is a directory (os error 21)"},
      {{{"path", ""}, {"content", "x"}}, "Error: Is a directory (os error 21)"},
      // A name ending in '/' names a directory, whether or not one exists.
      {{{"path", "newdir/"}, {"content", "x"}}, "Error: Is a directory (os error 21)"},
      {{{"path", "deep/er/"}, {"content", "x"}}, "Error: Is a directory (os error 21)"},
      {{{"path", "file/"}, {"content", "x"}}, "Error: Is a directory (os error 21)"},
      {{{"path", "file/inner/"}, {"content", "x"}}, "Error: Not a directory (os error 20)"},
  };
  WriteFileTool tool;
  for (const Case& c : cases) {
    EXPECT_EQ(tool.execute(c.arguments, Context()), c.output) << c.arguments.dump();
  }
  EXPECT_EQ(ReadRaw(dir_ / "file"), "x");
}

TEST_F(BuiltinToolTest, WriteFileToATrailingSlashCreatesNoDirectoryOfThatName) {
  // The parent of "newdir/" is the workspace itself: the write fails and
  // leaves no "newdir" behind.
  EXPECT_EQ(WriteFileTool().execute({{"path", "newdir/"}, {"content", "x"}}, Context()),
            "Error: Is a directory (os error 21)");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "newdir"));
}

TEST_F(BuiltinToolTest, WriteFileWritesThroughSymbolicLinks) {
  Put("real/target.txt", "old");
  std::filesystem::create_symlink("real/target.txt", dir_ / "link");
  std::filesystem::create_symlink(dir_ / "link", dir_ / "chain");
  std::filesystem::create_symlink("real/fresh.txt", dir_ / "dangling");
  std::filesystem::create_symlink("loop", dir_ / "loop");
  struct Case {
    std::string name;
    std::string output;
    std::string written;  // the file that must hold the content afterwards
  };
  const Case cases[] = {
      {"link", "File written.", "real/target.txt"},
      {"chain", "File written.", "real/target.txt"},
      {"dangling", "File written.", "real/fresh.txt"},
      {"loop", "Error: Too many levels of symbolic links (os error 40)", ""},
  };
  WriteFileTool tool;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = "via " + c.name;
    EXPECT_EQ(tool.execute({{"path", c.name}, {"content", content}}, Context()), c.output);
    EXPECT_TRUE(std::filesystem::is_symlink(dir_ / c.name));
    if (!c.written.empty()) {
      EXPECT_EQ(ReadRaw(dir_ / c.written), content);
    }
  }
}

// The named file is written in place, not replaced: its other hard links
// see the new text, its owner and bits stay, and the directory gains or
// loses nothing, not even old files named like the library's temporaries.
TEST_F(BuiltinToolTest, WriteFileWritesTheNamedFileInPlace) {
  Put("notes.txt", "old text");
  std::filesystem::create_hard_link(dir_ / "notes.txt", dir_ / "other-name.txt");
  ASSERT_EQ(::chmod((dir_ / "notes.txt").c_str(), 0640), 0);
  // Only root can give the file to another user; elsewhere the owner part
  // is not checked.
  const bool foreign_owner = ::chown((dir_ / "notes.txt").c_str(), 4242, 4242) == 0;
  const std::vector<std::string> bystanders = {".draft.tmp-4194000-7", ".vesk-tmp-0123456789abcdef"};
  for (const std::string& name : bystanders) Put(name, "user's");
  const auto long_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  for (const std::string& name : bystanders) {
    std::filesystem::last_write_time(dir_ / name, long_ago);
  }
  struct stat before {};
  ASSERT_EQ(::stat((dir_ / "notes.txt").c_str(), &before), 0);

  EXPECT_EQ(WriteFileTool().execute({{"path", "notes.txt"}, {"content", "new"}}, Context()),
            "File written.");
  EXPECT_EQ(ReadRaw(dir_ / "other-name.txt"), "new");
  struct stat after {};
  ASSERT_EQ(::stat((dir_ / "notes.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  if (foreign_owner) {
    EXPECT_EQ(after.st_uid, 4242u);
    EXPECT_EQ(after.st_gid, 4242u);
  }
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"notes.txt", "other-name.txt", ".draft.tmp-4194000-7",
                                          ".vesk-tmp-0123456789abcdef"}));
}

TEST_F(BuiltinToolTest, WriteFileFailureIsReportedAfterTheTruncation) {
  Put("keep.txt", "old");
  FaultInjectingEnv env(Env::Default());
  env.FailNth(FaultInjectingEnv::Op::kAppend, 1, "No space left on device (os error 28)");
  ScopedEnvForTesting use(&env);
  EXPECT_EQ(WriteFileTool().execute({{"path", "keep.txt"}, {"content", "new"}}, Context()),
            "Error: No space left on device (os error 28)");
  // Create or truncate, then write: the write that failed found the file
  // already empty.
  EXPECT_EQ(ReadRaw(dir_ / "keep.txt"), "");
}

TEST_F(BuiltinToolTest, ExecOutputs) {
  Put("marker", "in workspace");
  struct Case {
    Value arguments;
    std::string output;
  };
  const Case cases[] = {
      {{{"cmd", "echo hi"}}, "stdout: hi\n\nstderr: \nrc: 0"},
      {Value::array({"echo hi"}), "stdout: hi\n\nstderr: \nrc: 0"},
      {{{"cmd", "exit 3"}}, "stdout: \nstderr: \nrc: 3"},
      {{{"cmd", "kill -9 $$"}}, "stdout: \nstderr: \nrc: -1"},
      {{{"cmd", "echo out; echo err >&2; exit 1"}}, "stdout: out\n\nstderr: err\n\nrc: 1"},
      {{{"cmd", R"(printf 'a\377b\300')"}}, "stdout: a\xEF\xBF\xBD" "b\xEF\xBF\xBD\nstderr: \nrc: 0"},
      {{{"cmd", "cat marker"}}, "stdout: in workspace\nstderr: \nrc: 0"},
      // Output of a background process that keeps the pipes open is waited for.
      {{{"cmd", "(sleep 0.1; echo late) &"}}, "stdout: late\n\nstderr: \nrc: 0"},
      {{{"cmd", std::string("echo a\0b", 8)}}, "Exec error: nul byte found in provided data"},
      {Value::object(), std::string(kParseError) + "missing field `cmd`"},
      {Value(), std::string(kParseError) + "invalid type: null, expected struct ExecParams"},
      {Value::array(),
       std::string(kParseError) + "invalid length 0, expected struct ExecParams with 1 element"},
  };
  ExecTool tool;
  for (const Case& c : cases) {
    EXPECT_EQ(tool.execute(c.arguments, Context()), c.output) << c.arguments.dump();
  }
}

TEST_F(BuiltinToolTest, ExecRunsInTheWorkspaceDirectory) {
  std::string expected =
      "stdout: " + std::filesystem::canonical(dir_.path()).string() + "\n\nstderr: \nrc: 0";
  EXPECT_EQ(ExecTool().execute({{"cmd", "pwd -P"}}, Context()), expected);
}

TEST_F(BuiltinToolTest, ExecUnknownCommandIsTheShellsFailure) {
  std::string output = ExecTool().execute({{"cmd", "no-such-command-vesk"}}, Context());
  EXPECT_TRUE(output.starts_with("stdout: \nstderr: ")) << output;
  EXPECT_NE(output.find("no-such-command-vesk"), std::string::npos) << output;
  EXPECT_TRUE(output.ends_with("\nrc: 127")) << output;
}

TEST_F(BuiltinToolTest, ExecStartErrors) {
  ExecTool tool;
  ToolContext missing = Context();
  missing.workspace_dir = dir_ / "missing";
  EXPECT_EQ(tool.execute({{"cmd", "echo hi"}}, missing),
            "Exec error: No such file or directory (os error 2)");
  ToolContext nul = Context();
  nul.workspace_dir = std::string("/tm\0p", 5);
  EXPECT_EQ(tool.execute({{"cmd", "echo hi"}}, nul),
            "Exec error: nul byte found in provided data");
}

TEST_F(BuiltinToolTest, ExecDrainsStderrWhileStdoutWaits) {
  // Far more than a pipe holds goes to stderr before anything reaches stdout:
  // reading stdout alone until its end would never finish.
  const size_t kBytes = 1 << 20;
  std::string cmd =
      "head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\000' e >&2; echo done";
  std::string output = ExecTool().execute({{"cmd", cmd}}, Context());
  std::string expected = "stdout: done\n\nstderr: " + std::string(kBytes, 'e') + "\nrc: 0";
  ASSERT_EQ(output.size(), expected.size());
  EXPECT_TRUE(output == expected);
}

TEST(ExecConcurrency, TwoThreadsEachRunInTheirOwnDirectory) {
  testing::TempDir first, second;
  ASSERT_TRUE(Env::Default()->WriteFile(first / "marker", "first"));
  ASSERT_TRUE(Env::Default()->WriteFile(second / "marker", "second"));
  constexpr int kRounds = 25;
  std::latch start(2);
  std::vector<std::string> outputs[2];
  auto run = [&](int which, const path& dir) {
    ExecTool tool;
    ToolContext context{dir, dir, dir};
    start.arrive_and_wait();
    for (int k = 0; k < kRounds; ++k) {
      outputs[which].push_back(tool.execute({{"cmd", "cat marker; pwd -P >&2"}}, context));
    }
  };
  std::thread a(run, 0, first.path());
  std::thread b(run, 1, second.path());
  a.join();
  b.join();
  const std::string expected[2] = {
      "stdout: first\nstderr: " + std::filesystem::canonical(first.path()).string() + "\n\nrc: 0",
      "stdout: second\nstderr: " + std::filesystem::canonical(second.path()).string() + "\n\nrc: 0",
  };
  for (int which = 0; which < 2; ++which) {
    ASSERT_EQ(outputs[which].size(), static_cast<size_t>(kRounds));
    for (const std::string& output : outputs[which]) EXPECT_EQ(output, expected[which]);
  }
}

}  // namespace
}  // namespace vesk
