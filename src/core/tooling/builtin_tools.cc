#include "core/tooling/builtin_tools.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/util/fs.h"
#include "core/util/text.h"

#if defined(__APPLE__)
#include <crt_externs.h>
#else
extern char** environ;
#endif

namespace vesk {
namespace {

// {"type":"object","properties":{f:{"type":"string"}...},"required":[f...]}
json::Value StringRecordSchema(std::initializer_list<std::string_view> fields) {
  json::Value properties = json::Value::object();
  json::Value required = json::Value::array();
  for (std::string_view field : fields) {
    properties[std::string(field)] = json::Value{{"type", "string"}};
    required.push_back(std::string(field));
  }
  json::Value schema = json::Value::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  return schema;
}

// The directory write_file creates before writing `file`: the path without
// its last component, where empty and "." components (a trailing '/', an
// inner "/./") do not count. None when nothing is left to create.
std::optional<std::filesystem::path> DirectoryToCreate(const std::string& file) {
  std::vector<std::string_view> components;
  std::string_view rest = file;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    if (!piece.empty() && piece != ".") components.push_back(piece);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (components.size() < 2) return std::nullopt;
  std::string parent = file.starts_with('/') ? "/" : "";
  for (size_t k = 0; k + 1 < components.size(); ++k) {
    if (k > 0) parent += '/';
    parent += components[k];
  }
  return std::filesystem::path(parent);
}

// A file descriptor closed when the object goes away.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() { Reset(); }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A close-on-exec pipe whose two ends are both above the standard
// descriptors, so the child's dup2 onto 1 and 2 never meets one of them.
// pipe2 makes both ends close-on-exec atomically; where it is missing
// (macOS), pipe and FD_CLOEXEC come close, leaving a child that another
// thread spawns in between a copy of the ends.
std::expected<void, std::string> MakePipe(ScopedFd& read_end, ScopedFd& write_end) {
  int fds[2];
#if VESK_HAVE_PIPE2
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
#else
  if (::pipe(fds) != 0) return std::unexpected(os_error_text(errno));
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  for (const int fd : fds) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  }
#endif
  for (ScopedFd* end : {&read_end, &write_end}) {
    if (end->get() > STDERR_FILENO) continue;
    int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return std::unexpected(os_error_text(errno));
    end->Reset(moved);
  }
  return {};
}

// The process's environment, which a child inherits. A macOS shared library
// cannot link `environ` itself and asks for it instead.
char** ProcessEnvironment() {
#if defined(__APPLE__)
  return *_NSGetEnviron();
#else
  return environ;
#endif
}

class SpawnFileActions {
 public:
  SpawnFileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnFileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

struct CommandResult {
  std::string out;
  std::string err;
  int code = 0;  // exit status, or -1 when a signal ended the child
};

// Waits for `pid` to end; the exit code, or -1 after a signal.
std::expected<int, std::string> WaitForChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads both pipes to their end at once, so a child that fills one pipe
// while nobody reads the other cannot stall.
std::expected<void, std::string> DrainPipes(ScopedFd& out_fd, ScopedFd& err_fd,
                                            std::string& out, std::string& err) {
  std::vector<char> buffer(64 * 1024);
  ScopedFd* ends[2] = {&out_fd, &err_fd};
  std::string* sinks[2] = {&out, &err};
  while (out_fd.valid() || err_fd.valid()) {
    pollfd fds[2];
    nfds_t count = 0;
    int which[2];
    for (int k = 0; k < 2; ++k) {
      if (!ends[k]->valid()) continue;
      fds[count] = pollfd{ends[k]->get(), POLLIN, 0};
      which[count++] = k;
    }
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    for (nfds_t n = 0; n < count; ++n) {
      if (fds[n].revents == 0) continue;
      int k = which[n];
      ssize_t got = ::read(ends[k]->get(), buffer.data(), buffer.size());
      if (got > 0) {
        sinks[k]->append(buffer.data(), static_cast<size_t>(got));
      } else if (got == 0) {
        ends[k]->Reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        return std::unexpected(os_error_text(errno));
      }
    }
  }
  return {};
}

// Runs `sh -c command` in `dir` and collects both outputs and the exit code.
// The child is started with posix_spawn and its directory set by a spawn
// file action: this process's working directory is never touched, since
// other threads may be running commands in other directories.
std::expected<CommandResult, std::string> RunShellCommand(const std::string& command,
                                                          const std::string& dir) {
  if (command.find('\0') != std::string::npos || dir.find('\0') != std::string::npos) {
    return std::unexpected("nul byte found in provided data");
  }
  ScopedFd out_read, out_write, err_read, err_write;
  if (auto made = MakePipe(out_read, out_write); !made) return std::unexpected(made.error());
  if (auto made = MakePipe(err_read, err_write); !made) return std::unexpected(made.error());

  SpawnFileActions actions;
  if (!actions.ok()) return std::unexpected(os_error_text(ENOMEM));
  int rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), dir.c_str());
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), STDOUT_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), STDERR_FILENO);
  if (rc != 0) return std::unexpected(os_error_text(rc));

  // The child starts with no blocked signals and SIGPIPE at its default, as
  // a command run from a shell expects, whatever the host set for itself.
  SpawnAttr attr;
  if (!attr.ok()) return std::unexpected(os_error_text(ENOMEM));
  sigset_t no_signals, sigpipe_only;
  sigemptyset(&no_signals);
  sigemptyset(&sigpipe_only);
  sigaddset(&sigpipe_only, SIGPIPE);
  rc = ::posix_spawnattr_setsigmask(attr.get(), &no_signals);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr.get(), &sigpipe_only);
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc != 0) return std::unexpected(os_error_text(rc));

  std::string program = "sh";
  std::string dash_c = "-c";
  std::string command_arg = command;
  char* argv[] = {program.data(), dash_c.data(), command_arg.data(), nullptr};
  pid_t pid = 0;
  rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), attr.get(), argv, ProcessEnvironment());
  // The child holds its own copies of the write ends; closing ours lets the
  // reads see the end of output once the child (and anything it left
  // running with the pipes) is done.
  out_write.Reset();
  err_write.Reset();
  if (rc != 0) return std::unexpected(os_error_text(rc));

  CommandResult result;
  auto drained = DrainPipes(out_read, err_read, result.out, result.err);
  out_read.Reset();
  err_read.Reset();
  // Reap the child even when reading failed, so no zombie is left behind.
  auto code = WaitForChild(pid);
  if (!drained) return std::unexpected(drained.error());
  if (!code) return std::unexpected(code.error());
  result.code = *code;
  return result;
}

}  // namespace

json::Value ReadFileTool::parameters() const { return StringRecordSchema({"path"}); }

std::string ReadFileTool::execute(const json::Value& arguments,
                                  const ToolContext& context) const {
  std::string path;
  const ToolArgumentField fields[] = {{"path", &path}};
  if (auto read = read_tool_arguments(arguments, "struct ReadFileParams", fields); !read) {
    return read.error();
  }
  // A file too large for memory is one more file that cannot be read; the
  // reply text fits without allocating. (A path holding a nul byte, like
  // anything that is not a regular file, the Env refuses.)
  try {
    auto text = CurrentEnv()->ReadToString(resolve_tool_path(context.workspace_dir, path));
    if (!text) return "File not found.";
    return std::move(*text);
  } catch (const std::bad_alloc&) {
    return "File not found.";
  }
}

json::Value WriteFileTool::parameters() const { return StringRecordSchema({"path", "content"}); }

std::string WriteFileTool::execute(const json::Value& arguments,
                                   const ToolContext& context) const {
  std::string path;
  std::string content;
  const ToolArgumentField fields[] = {{"path", &path}, {"content", &content}};
  if (auto read = read_tool_arguments(arguments, "struct WriteFileParams", fields); !read) {
    return read.error();
  }
  std::filesystem::path file = resolve_tool_path(context.workspace_dir, path);
  // Refused before anything is touched: a nul would cut the name short and
  // write another file.
  if (file.native().find('\0') != std::string::npos) {
    return "Error: " + std::string(kNulInPathError);
  }
  Env* env = CurrentEnv();
  // A failure to create the directories is left for the write to report.
  const std::optional<std::filesystem::path> dir = DirectoryToCreate(file.string());
  if (dir) (void)env->CreateDirAll(*dir);
  // A name ending in '/' can only be a directory: opening it to create a
  // file fails with EISDIR as soon as the directories before it resolve.
  if (file.string().ends_with('/') && (!dir || env->IsDirectory(*dir))) {
    return "Error: " + os_error_text(EISDIR);
  }
  // The named file itself is written (not replaced), so it keeps its hard
  // links, owner and permission bits, and nothing else in its directory is
  // touched.
  if (auto written = env->WriteFileInPlace(file, content); !written) {
    return "Error: " + written.error();
  }
  return "File written.";
}

json::Value ExecTool::parameters() const { return StringRecordSchema({"cmd"}); }

std::string ExecTool::execute(const json::Value& arguments, const ToolContext& context) const {
  std::string cmd;
  const ToolArgumentField fields[] = {{"cmd", &cmd}};
  if (auto read = read_tool_arguments(arguments, "struct ExecParams", fields); !read) {
    return read.error();
  }
  auto ran = RunShellCommand(cmd, context.workspace_dir.string());
  if (!ran) return "Exec error: " + ran.error();
  return fmt::format("stdout: {}\nstderr: {}\nrc: {}", lossy_utf8(ran->out), lossy_utf8(ran->err),
                     ran->code);
}

}  // namespace vesk
