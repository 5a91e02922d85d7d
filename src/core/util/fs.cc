#include "core/util/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <system_error>

#include "core/util/text.h"
#include "core/util/thread_exit.h"

namespace vesk {
namespace {

using std::filesystem::path;

// strerror_r comes in two flavours depending on feature macros: the GNU one
// returns the text, the POSIX one fills the buffer and returns a status.
[[maybe_unused]] const char* StrerrorResult(const char* text, const char*) { return text; }
[[maybe_unused]] const char* StrerrorResult(int status, const char* buf) {
  return status == 0 ? buf : "Unknown error";
}

std::unexpected<std::string> OsError(int errnum) {
  return std::unexpected(os_error_text(errnum));
}

// A path with a nul byte in it: the system would see only the part before
// the nul, a different file.
bool HasNul(const path& p) { return p.native().find('\0') != path::string_type::npos; }

std::unexpected<std::string> NulInPath() { return std::unexpected(std::string(kNulInPathError)); }

FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<uint64_t>(st.st_size);
#if defined(__APPLE__)
  id.mtime_sec = st.st_mtimespec.tv_sec;
  id.mtime_nsec = st.st_mtimespec.tv_nsec;
  id.ctime_sec = st.st_ctimespec.tv_sec;
  id.ctime_nsec = st.st_ctimespec.tv_nsec;
#else
  id.mtime_sec = st.st_mtim.tv_sec;
  id.mtime_nsec = st.st_mtim.tv_nsec;
  id.ctime_sec = st.st_ctim.tv_sec;
  id.ctime_nsec = st.st_ctim.tv_nsec;
#endif
  return id;
}

// How writable files close their descriptor (ScopedFileCloseForTesting).
std::atomic<int (*)(int)> g_close{&::close};

class PosixWritableFile final : public WritableFile {
 public:
  explicit PosixWritableFile(int fd) : fd_(fd) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  std::expected<void, std::string> Append(std::string_view bytes) override {
    if (fd_ < 0) return OsError(EBADF);
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return OsError(errno);
      }
      if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  std::expected<void, std::string> Close() override {
    if (fd_ < 0) return {};
    const int fd = fd_;
    fd_ = -1;
    // Never closed again, not even when interrupted: on Linux the
    // descriptor is released all the same (elsewhere its state is
    // unspecified), and a second close could close a descriptor that
    // another thread has opened meanwhile.
    if (g_close.load(std::memory_order_relaxed)(fd) != 0) return OsError(errno);
    return {};
  }

  std::expected<void, std::string> SetPermissions(uint32_t mode) override {
    if (fd_ < 0) return OsError(EBADF);
    if (::fchmod(fd_, static_cast<mode_t>(mode & 07777)) != 0) return OsError(errno);
    return {};
  }

  std::expected<FileIdentity, std::string> Identity() override {
    if (fd_ < 0) return OsError(EBADF);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return OsError(errno);
    return IdentityOf(st);
  }

 private:
  int fd_;
};

class PosixSequentialFile final : public SequentialFile {
 public:
  explicit PosixSequentialFile(int fd) : fd_(fd) {}
  ~PosixSequentialFile() override { ::close(fd_); }

  // Reads straight into the string's own storage, sized from the file's
  // length and grown for files that are longer or of unknown length, so no
  // buffer lies on the caller's stack (worker stacks may be small).
  std::expected<std::string, std::string> ReadAll() override {
    // One byte more than the length, to see the end in the same pass; at
    // least a page, for files that tell no length (/proc).
    std::size_t room = 4096;
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      room = std::max(room, static_cast<std::size_t>(st.st_size) + 1);
    }
    std::string out(room, '\0');
    std::size_t used = 0;
    for (;;) {
      if (used == out.size()) out.resize(out.size() * 2);
      const ssize_t n = ::read(fd_, out.data() + used, out.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        return OsError(errno);
      }
      if (n == 0) {
        out.resize(used);
        return out;
      }
      used += static_cast<std::size_t>(n);
    }
  }

 private:
  const int fd_;
};

class PosixDirReader final : public DirReader {
 public:
  explicit PosixDirReader(DIR* dir) : dir_(dir) {}
  ~PosixDirReader() override { ::closedir(dir_); }

  std::expected<std::optional<std::string>, std::string> Next() override {
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir_);
      if (entry == nullptr) {
        if (errno != 0) return OsError(errno);
        return std::nullopt;
      }
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") return std::string(name);
    }
  }

 private:
  DIR* const dir_;
};

// open(2), tried again when a signal interrupts it; -1 with errno set on
// failure.
int OpenRetryingOnSignals(const path& file, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(file.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens `file` with `flags` and, when it creates it, the bits `mode`,
// without waiting on anything but a regular file, and keeps it only when it
// is a regular file (or, with `allow_directory`, a directory). The open is
// non-blocking, so that a FIFO with nobody at its other end cannot hold it:
// opened for reading, the FIFO opens at once; opened for writing, it fails,
// as a socket does. The type is then checked on the open descriptor, not by
// the name, which someone could swap meanwhile. What is kept gets its
// blocking mode back: regular files ignore it on the common systems, but a
// file system that does not (a network or user-space one) must not see
// reads and writes fail with EAGAIN. O_NOCTTY keeps a terminal from
// becoming the process's controlling terminal in the moment it is open.
// The descriptor is close-on-exec.
std::expected<int, std::string> OpenRegularFile(const path& file, int flags, mode_t mode,
                                                bool allow_directory) {
  if (HasNul(file)) return NulInPath();
  flags |= O_CLOEXEC | O_NOCTTY;
  int fd = OpenRetryingOnSignals(file, flags | O_NONBLOCK, mode);
  if (fd < 0) {
    int error = errno;
    const bool would_block = error == EAGAIN || error == EWOULDBLOCK;
    // The type of what has the name, for the failures that depend on it.
    struct stat st {};
    const bool typed = (would_block || error == ENXIO || error == EOPNOTSUPP) &&
                       ::stat(file.c_str(), &st) == 0;
    if (would_block && typed && S_ISREG(st.st_mode)) {
      // Another process holds a lease on the file (Linux; file servers take
      // them for their oplocks and delegations). The non-blocking open has
      // told the holder to give it up but fails at once; opened again the
      // blocking way, the file is had once the holder lets go or the system
      // takes the lease away, as for every other program. The descriptor's
      // type is checked below all the same.
      fd = OpenRetryingOnSignals(file, flags, mode);
      error = errno;
    }
    if (fd < 0) {
      // What opening a FIFO for writing with no reader, a socket (ENXIO; on
      // some systems EOPNOTSUPP) or a device without its driver or busy
      // (EAGAIN) gives: told by the file's type, so that the refusal reads
      // the same everywhere.
      if (typed && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return std::unexpected(std::string(kNotRegularFileError));
      }
      return OsError(error);
    }
  }
  auto fail = [fd](std::unexpected<std::string> error) {
    ::close(fd);
    return error;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(OsError(errno));
  if (S_ISDIR(st.st_mode)) {
    if (!allow_directory) return fail(OsError(EISDIR));
  } else if (!S_ISREG(st.st_mode)) {
    return fail(std::unexpected(std::string(kNotRegularFileError)));
  }
  const int status = ::fcntl(fd, F_GETFL);
  if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
    return fail(OsError(errno));
  }
  return fd;
}

std::expected<std::unique_ptr<WritableFile>, std::string> OpenForWrite(const path& file,
                                                                       int flags, mode_t mode) {
  auto fd = OpenRegularFile(file, O_WRONLY | O_CREAT | flags, mode, /*allow_directory=*/false);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return std::make_unique<PosixWritableFile>(*fd);
}

class PosixEnv final : public Env {
 public:
  std::expected<void, std::string> CreateDirAll(const path& dir) override {
    if (HasNul(dir)) return NulInPath();
    if (dir.empty()) return {};
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    const int first_error = errno;
    if (first_error != ENOENT) {
      if (IsDirectory(dir)) return {};
      return OsError(first_error);
    }
    // Some ancestor is missing: create the parent first, then try again.
    const path parent = dir.parent_path();
    if (parent == dir) return OsError(first_error);
    if (auto made = CreateDirAll(parent); !made) return made;
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    const int second_error = errno;
    if (IsDirectory(dir)) return {};  // made meanwhile by someone else
    return OsError(second_error);
  }

  std::expected<std::unique_ptr<SequentialFile>, std::string> NewSequentialFile(
      const path& file) override {
    // A directory opens (its read fails with EISDIR), as it always did, so
    // callers report it as a read failure.
    auto fd = OpenRegularFile(file, O_RDONLY, 0, /*allow_directory=*/true);
    if (!fd) return std::unexpected(std::move(fd.error()));
    return std::make_unique<PosixSequentialFile>(*fd);
  }

  std::expected<std::unique_ptr<WritableFile>, std::string> NewWritableFile(
      const path& file) override {
    return OpenForWrite(file, O_TRUNC, 0666);
  }

  std::expected<std::unique_ptr<WritableFile>, std::string> NewExclusiveFile(
      const path& file) override {
    return OpenForWrite(file, O_EXCL, 0600);
  }

  std::expected<std::unique_ptr<WritableFile>, std::string> NewAppendableFile(
      const path& file) override {
    return OpenForWrite(file, O_APPEND, 0666);
  }

  std::expected<bool, std::string> Exists(const path& p) override {
    if (HasNul(p)) return NulInPath();
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return OsError(errno);
  }

  bool IsDirectory(const path& p) override {
    struct stat st {};
    return !HasNul(p) && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  std::expected<std::unique_ptr<DirReader>, std::string> OpenDir(const path& dir) override {
    if (HasNul(dir)) return NulInPath();
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return OsError(errno);
    return std::make_unique<PosixDirReader>(d);
  }

  std::expected<void, std::string> RemoveFile(const path& file) override {
    if (HasNul(file)) return NulInPath();
    if (::unlink(file.c_str()) != 0) return OsError(errno);
    return {};
  }

  std::expected<FileIdentity, std::string> Stat(const path& p) override {
    if (HasNul(p)) return NulInPath();
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return OsError(errno);
    return IdentityOf(st);
  }

  std::expected<void, std::string> ReplaceFile(const path& from, const path& to) override {
    if (HasNul(from) || HasNul(to)) return NulInPath();
    if (::rename(from.c_str(), to.c_str()) != 0) return OsError(errno);
    return {};
  }

  std::expected<std::optional<uint32_t>, std::string> FilePermissions(const path& file) override {
    if (HasNul(file)) return NulInPath();
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::nullopt;
      return OsError(errno);
    }
    if (S_ISREG(st.st_mode)) return static_cast<uint32_t>(st.st_mode & 07777);
    if (S_ISDIR(st.st_mode)) return OsError(EISDIR);
    return std::unexpected(std::string(kNotRegularFileError));
  }

  // Reading the umask would mean setting it, for a moment in which another
  // thread's new files could get the wrong bits.
  std::expected<uint32_t, std::string> NewFilePermissions(const path& dir) override;
};

std::atomic<Env*> g_env{nullptr};

constexpr std::string_view kTempPrefix = ".vesk-tmp-";
constexpr std::size_t kTempDigits = 16;
constexpr std::string_view kHexDigits = "0123456789abcdef";
// Attempts at a free temporary name before a write gives up.
constexpr int kTempNameAttempts = 64;

uint64_t SplitMix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A process-wide random start, so that processes that share a directory
// (also from different PID namespaces, where pids repeat) draw different
// names. Taking the name creates the file exclusively, so a collision only
// costs another draw.
uint64_t TempNameSeed() {
  uint64_t seed = static_cast<uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count());
  try {
    std::random_device device;
    seed ^= (static_cast<uint64_t>(device()) << 32) ^ device();
  } catch (...) {
    // Reading the entropy source is a cancellation point: the thread's exit
    // passes.
    if (thread_exit_unwinding()) throw;
    // No entropy source: the clock (and the pid, below) must do.
  }
  return seed;
}

// A fresh temporary name: kTempPrefix and kTempDigits hexadecimal digits,
// unique per process and call. The pid is mixed in at each call, so a
// forked child does not repeat its parent's names.
std::string NewTempName() {
  static const uint64_t seed = TempNameSeed();
  static std::atomic<uint64_t> counter{0};
  uint64_t value = SplitMix64(seed ^ (static_cast<uint64_t>(::getpid()) << 40) ^
                              SplitMix64(counter.fetch_add(1, std::memory_order_relaxed)));
  std::string name(kTempPrefix);
  name.resize(kTempPrefix.size() + kTempDigits);
  for (std::size_t i = name.size(); i > kTempPrefix.size(); --i, value >>= 4) {
    name[i - 1] = kHexDigits[value & 0xf];
  }
  return name;
}

std::expected<uint32_t, std::string> PosixEnv::NewFilePermissions(const path& dir) {
  if (HasNul(dir)) return NulInPath();
  for (int attempt = 1;; ++attempt) {
    const path probe = dir / NewTempName();
    const int fd = OpenRetryingOnSignals(probe, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST && attempt < kTempNameAttempts) continue;
      return OsError(errno);
    }
    struct stat st {};
    const int stat_error = ::fstat(fd, &st) == 0 ? 0 : errno;
    ::close(fd);
    ::unlink(probe.c_str());
    if (stat_error != 0) return OsError(stat_error);
    return static_cast<uint32_t>(st.st_mode & 07777);
  }
}

// Append(bytes), then Close, on a file just opened: the first failure,
// the opening's included, is the result, but for an interrupted close,
// which counts as written.
std::expected<void, std::string> WriteAndClose(
    std::expected<std::unique_ptr<WritableFile>, std::string> opened, std::string_view bytes) {
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (auto written = (*opened)->Append(bytes); !written) return written;
  auto closed = (*opened)->Close();
  if (!closed && is_interrupted_close(closed.error())) return {};
  return closed;
}

// When WriteFile last cleaned up each directory in this process.
struct Swept {
  std::mutex mu;
  std::map<std::string, std::chrono::steady_clock::time_point> at;  // guarded by mu
};

// Never destroyed: a worker may still write a file while the process exits.
Swept& TheSwept() {
  static Swept& swept = *new Swept;
  return swept;
}

// True when this process has not yet cleaned up `dir`, or did so more than
// kStaleTemporaryAge ago; records the clean-up that the caller then runs.
bool DueForCleanUp(const path& dir) {
  const auto now = std::chrono::steady_clock::now();
  Swept& swept = TheSwept();
  std::lock_guard<std::mutex> lock(swept.mu);
  auto [it, added] = swept.at.try_emplace(dir.lexically_normal().string(), now);
  if (added) return true;
  if (now - it->second < kStaleTemporaryAge) return false;
  it->second = now;
  return true;
}

}  // namespace

bool is_temporary_file_name(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kTempDigits || !name.starts_with(kTempPrefix)) {
    return false;
  }
  for (const char c : name.substr(kTempPrefix.size())) {
    if (kHexDigits.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::string os_error_text(int errnum) {
  char buf[256];
  buf[0] = '\0';
  const char* text = StrerrorResult(strerror_r(errnum, buf, sizeof buf), buf);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

std::expected<std::filesystem::path, std::string> follow_symlinks(std::filesystem::path file) {
  constexpr int kMaxLinks = 40;
  for (int hops = 0;; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(file, ec))) return file;
    if (hops == kMaxLinks) return std::unexpected(os_error_text(ELOOP));
    std::filesystem::path target = std::filesystem::read_symlink(file, ec);
    if (ec) return file;  // gone meanwhile: whoever opens it learns what is there
    file = target.is_absolute() ? std::move(target) : file.parent_path() / target;
  }
}

Env* Env::Default() {
  static PosixEnv* const env = new PosixEnv;
  return env;
}

std::expected<std::string, std::string> Env::ReadBytes(const path& file) {
  auto opened = NewSequentialFile(file);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return (*opened)->ReadAll();
}

std::expected<std::vector<std::string>, std::string> Env::ListDir(const path& dir) {
  auto opened = OpenDir(dir);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::vector<std::string> names;
  for (;;) {
    auto name = (*opened)->Next();
    if (!name) return std::unexpected(std::move(name.error()));
    if (!*name) return names;
    names.push_back(std::move(**name));
  }
}

bool same_file_content(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec;
}

std::expected<std::string, std::string> Env::ReadToString(const path& file) {
  auto bytes = ReadBytes(file);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) return std::unexpected(std::string(kInvalidUtf8Error));
  return bytes;
}

std::expected<std::vector<std::string>, std::string> Env::ReadLines(const path& file) {
  auto text = ReadToString(file);
  if (!text) return std::unexpected(std::move(text.error()));
  std::vector<std::string> lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      lines.emplace_back(rest);  // last line without a line feed
      break;
    }
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

std::expected<void, std::string> Env::WriteFile(const path& requested, std::string_view bytes,
                                                std::optional<FileIdentity>* identity) {
  if (identity != nullptr) identity->reset();
  // Checked before the links are followed: following one would drop the
  // part after the nul and go on with a path the caller never named.
  if (HasNul(requested)) return NulInPath();
  // The file is replaced where opening it would write: at the end of its
  // symbolic links, and never over a directory.
  auto target = follow_symlinks(requested);
  if (!target) return std::unexpected(std::move(target.error()));
  const path& file = *target;
  // Refuses a directory and anything else that is not a regular file
  // before anything is written.
  auto existing = FilePermissions(file);
  if (!existing) return std::unexpected(std::move(existing.error()));
  const path dir = file.has_parent_path() ? file.parent_path() : path(".");
  if (DueForCleanUp(dir)) RemoveStaleTemporaries(dir);
  // The bits of a new file are learnt before the temporary file exists, so
  // that a crash leaves at most one file of this write behind.
  std::optional<uint32_t> new_file_mode;
  if (!*existing) {
    auto mode = NewFilePermissions(dir);
    if (!mode) return std::unexpected(std::move(mode.error()));
    new_file_mode = *mode;
  }
  path temp = file;
  std::unique_ptr<WritableFile> out;
  for (int attempt = 1;; ++attempt) {
    temp.replace_filename(NewTempName());
    auto created = NewExclusiveFile(temp);
    if (created) {
      out = std::move(*created);
      break;
    }
    if (created.error() != os_error_text(EEXIST) || attempt == kTempNameAttempts) {
      return std::unexpected(std::move(created.error()));
    }
  }
  // The temporary file is owner-only while its content goes in; it takes
  // the target's bits (or a new file's) only now, just before the rename,
  // so that they are the target's latest.
  std::expected<void, std::string> result = out->Append(bytes);
  if (result) {
    auto now = FilePermissions(file);
    if (now && !*now && !new_file_mode) {
      // The target went away while this write ran: probed late, in this
      // rare case, beside the temporary file.
      auto mode = NewFilePermissions(dir);
      if (mode) {
        now = *mode;
      } else {
        now = std::unexpected(std::move(mode.error()));
      }
    }
    if (!now) {
      result = std::unexpected(std::move(now.error()));
    } else {
      result = out->SetPermissions(*now ? **now : *new_file_mode);
    }
  }
  // The identity of what was written, from the open file: the name may
  // reach another writer's file by the time it is looked up.
  std::optional<FileIdentity> written;
  if (result && identity != nullptr) {
    if (auto taken = out->Identity()) written = *taken;
  }
  // Closed before the rename, so that a failure only the close reports (a
  // write-back that failed, or a close interrupted before it told) leaves
  // the target as it was.
  std::expected<void, std::string> closed = out->Close();
  if (result && !closed) result = std::move(closed);
  if (result) result = ReplaceFile(temp, file);
  if (!result) {
    (void)RemoveFile(temp);
    return result;
  }
  if (written) {
    // The name's identity, as later Stat calls give it, but only while it
    // is the file written, unchanged: the rename may have set the change
    // time, and nothing else may differ.
    auto now = Stat(file);
    if (now && same_file_content(*written, *now)) *identity = *now;
  }
  return {};
}

std::expected<void, std::string> Env::WriteFileInPlace(const path& file, std::string_view bytes) {
  return WriteAndClose(NewWritableFile(file), bytes);
}

void Env::RemoveStaleTemporaries(const path& dir) {
  auto opened = OpenDir(dir);
  if (!opened) return;
  std::vector<std::string> candidates;
  for (;;) {
    auto name = (*opened)->Next();
    if (!name || !*name) break;
    if (is_temporary_file_name(**name)) candidates.push_back(std::move(**name));
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (const std::string& name : candidates) {
    auto identity = Stat(dir / name);
    if (identity && identity->mtime_sec < now - kStaleTemporaryAge.count()) {
      (void)RemoveFile(dir / name);
    }
  }
}

std::expected<void, std::string> Env::AppendToFile(const path& file, std::string_view bytes) {
  return WriteAndClose(NewAppendableFile(file), bytes);
}

Env* CurrentEnv() {
  Env* env = g_env.load(std::memory_order_acquire);
  return env != nullptr ? env : Env::Default();
}

void SetEnvForTesting(Env* env) { g_env.store(env, std::memory_order_release); }

ScopedFileCloseForTesting::ScopedFileCloseForTesting(CloseFunction close)
    : previous_(g_close.exchange(close, std::memory_order_acq_rel)) {}

ScopedFileCloseForTesting::~ScopedFileCloseForTesting() {
  g_close.store(previous_, std::memory_order_release);
}

bool is_interrupted_close(std::string_view error) { return error == os_error_text(EINTR); }

ScopedEnvForTesting::ScopedEnvForTesting(Env* env)
    : previous_(g_env.exchange(env, std::memory_order_acq_rel)) {}

ScopedEnvForTesting::~ScopedEnvForTesting() {
  g_env.store(previous_, std::memory_order_release);
}

// A file of the base Env whose Append and Close calls count as
// FaultInjectingEnv operations.
class FaultInjectingEnv::InjectedFile final : public WritableFile {
 public:
  InjectedFile(FaultInjectingEnv* env, std::unique_ptr<WritableFile> base)
      : env_(env), base_(std::move(base)) {}

  std::expected<void, std::string> Append(std::string_view bytes) override {
    if (auto error = env_->Check(Op::kAppend)) return std::unexpected(std::move(*error));
    return base_->Append(bytes);
  }
  std::expected<void, std::string> Close() override {
    if (auto error = env_->Check(Op::kClose)) {
      (void)base_->Close();
      return std::unexpected(std::move(*error));
    }
    return base_->Close();
  }
  std::expected<void, std::string> SetPermissions(uint32_t mode) override {
    return base_->SetPermissions(mode);
  }
  std::expected<FileIdentity, std::string> Identity() override { return base_->Identity(); }

 private:
  FaultInjectingEnv* const env_;
  std::unique_ptr<WritableFile> base_;
};

class FaultInjectingEnv::InjectedReadFile final : public SequentialFile {
 public:
  InjectedReadFile(FaultInjectingEnv* env, std::unique_ptr<SequentialFile> base)
      : env_(env), base_(std::move(base)) {}

  std::expected<std::string, std::string> ReadAll() override {
    if (auto error = env_->Check(Op::kRead)) return std::unexpected(std::move(*error));
    return base_->ReadAll();
  }

 private:
  FaultInjectingEnv* const env_;
  std::unique_ptr<SequentialFile> base_;
};

class FaultInjectingEnv::InjectedDir final : public DirReader {
 public:
  InjectedDir(FaultInjectingEnv* env, std::unique_ptr<DirReader> base)
      : env_(env), base_(std::move(base)) {}

  std::expected<std::optional<std::string>, std::string> Next() override {
    if (auto error = env_->Check(Op::kReadDir)) return std::unexpected(std::move(*error));
    return base_->Next();
  }

 private:
  FaultInjectingEnv* const env_;
  std::unique_ptr<DirReader> base_;
};

FaultInjectingEnv::FaultInjectingEnv(Env* base) : base_(base) {}

void FaultInjectingEnv::FailNth(Op op, int n, std::string error) {
  std::lock_guard<std::mutex> lock(mu_);
  plans_[op] = Plan{n - 1, std::move(error)};
}

void FaultInjectingEnv::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  plans_.clear();
}

std::optional<std::string> FaultInjectingEnv::Check(Op op) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = plans_.find(op);
  if (it == plans_.end()) return std::nullopt;
  if (it->second.remaining-- > 0) return std::nullopt;
  std::string error = std::move(it->second.error);
  plans_.erase(it);
  return error;
}

std::expected<std::unique_ptr<WritableFile>, std::string> FaultInjectingEnv::Wrap(
    std::expected<std::unique_ptr<WritableFile>, std::string> file) {
  if (!file) return file;
  return std::make_unique<InjectedFile>(this, std::move(*file));
}

std::expected<void, std::string> FaultInjectingEnv::CreateDirAll(const path& dir) {
  if (auto error = Check(Op::kCreateDirAll)) return std::unexpected(std::move(*error));
  return base_->CreateDirAll(dir);
}

std::expected<std::unique_ptr<SequentialFile>, std::string> FaultInjectingEnv::NewSequentialFile(
    const path& file) {
  if (auto error = Check(Op::kReadBytes)) return std::unexpected(std::move(*error));
  auto opened = base_->NewSequentialFile(file);
  if (!opened) return opened;
  return std::make_unique<InjectedReadFile>(this, std::move(*opened));
}

std::expected<std::unique_ptr<WritableFile>, std::string> FaultInjectingEnv::NewWritableFile(
    const path& file) {
  if (auto error = Check(Op::kNewWritableFile)) return std::unexpected(std::move(*error));
  return Wrap(base_->NewWritableFile(file));
}

std::expected<std::unique_ptr<WritableFile>, std::string> FaultInjectingEnv::NewExclusiveFile(
    const path& file) {
  if (auto error = Check(Op::kNewWritableFile)) return std::unexpected(std::move(*error));
  return Wrap(base_->NewExclusiveFile(file));
}

std::expected<std::unique_ptr<WritableFile>, std::string> FaultInjectingEnv::NewAppendableFile(
    const path& file) {
  if (auto error = Check(Op::kNewAppendableFile)) return std::unexpected(std::move(*error));
  return Wrap(base_->NewAppendableFile(file));
}

std::expected<bool, std::string> FaultInjectingEnv::Exists(const path& p) {
  if (auto error = Check(Op::kExists)) return std::unexpected(std::move(*error));
  return base_->Exists(p);
}

bool FaultInjectingEnv::IsDirectory(const path& p) { return base_->IsDirectory(p); }

std::expected<std::unique_ptr<DirReader>, std::string> FaultInjectingEnv::OpenDir(
    const path& dir) {
  if (auto error = Check(Op::kListDir)) return std::unexpected(std::move(*error));
  auto opened = base_->OpenDir(dir);
  if (!opened) return opened;
  return std::make_unique<InjectedDir>(this, std::move(*opened));
}

std::expected<void, std::string> FaultInjectingEnv::RemoveFile(const path& file) {
  if (auto error = Check(Op::kRemoveFile)) return std::unexpected(std::move(*error));
  return base_->RemoveFile(file);
}

std::expected<void, std::string> FaultInjectingEnv::ReplaceFile(const path& from,
                                                                const path& to) {
  if (auto error = Check(Op::kReplaceFile)) return std::unexpected(std::move(*error));
  return base_->ReplaceFile(from, to);
}

std::expected<std::optional<uint32_t>, std::string> FaultInjectingEnv::FilePermissions(
    const path& file) {
  return base_->FilePermissions(file);
}

std::expected<uint32_t, std::string> FaultInjectingEnv::NewFilePermissions(const path& dir) {
  return base_->NewFilePermissions(dir);
}

std::expected<FileIdentity, std::string> FaultInjectingEnv::Stat(const path&) {
  return std::unexpected(std::string("file identity not available"));
}

}  // namespace vesk
