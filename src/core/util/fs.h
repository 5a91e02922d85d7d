// The file seam. Code that touches the file system does it through an Env,
// normally CurrentEnv(), so tests can swap in an Env that fails on purpose.
//
// Paths are std::filesystem::path and are handed to the operating system as
// they are (relative paths resolve against the working directory). A path
// holding a nul byte is refused (kNulInPathError) by every operation, never
// cut short at the nul.
//
// Only regular files are opened for reading or writing. Opening never
// waits on anything else: a FIFO, socket or device is refused
// (kNotRegularFileError) at once, without a byte read from it or written to
// it, so nothing blocks on a FIFO that nobody opens at the other end and
// nothing reads a device without end. A directory is refused with "Is a
// directory (os error 21)"; opened for reading, it opens as the system
// allows and reading it fails so. A regular file on which another process
// holds a lease (on Linux, a file server's oplock or delegation) is waited
// for, as every program's open waits: the holder is told to give the lease
// up, and the system takes it away after its lease-break time
// (/proc/sys/fs/lease-break-time) if the holder does not.
//
// Every failure is a text. Operating-system failures read
// "{description} (os error {errno})", e.g.
// "No such file or directory (os error 2)"; text that is not UTF-8 reads
// "stream did not contain valid UTF-8".
//
// Two ways to write a whole file. WriteFile, for the library's own files,
// writes a temporary file in the same directory that then replaces the
// target, so a failed write or a crash never leaves a truncated or partly
// written file; temporary files that a crash left behind are removed later
// by writes into that directory, once they are old. The temporary file is
// readable by its owner only until it takes the target's bits just before
// it replaces the target. WriteFileInPlace, for files that a user names,
// opens the file itself with create and truncate and writes it, so its
// links, owner and bits stay. New files get the permission bits 0666 less
// the process's umask; a replaced file keeps its bits.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// "{strerror(errnum)} (os error {errnum})".
std::string os_error_text(int errnum);

inline constexpr std::string_view kInvalidUtf8Error = "stream did not contain valid UTF-8";

// The failure of every operation given a path with a nul byte in it.
inline constexpr std::string_view kNulInPathError = "nul byte found in provided data";

// The failure of opening, for reading or writing, something that is there
// but is neither a regular file nor a directory: a FIFO, a socket or a
// device.
inline constexpr std::string_view kNotRegularFileError = "not a regular file";

// How long a temporary file of WriteFile must have gone unmodified before a
// clean-up may take it for the leftover of a crashed write: far longer than
// any write takes, so a live writer (in this process, in another, or in
// another container sharing the directory) never loses its file.
inline constexpr std::chrono::seconds kStaleTemporaryAge{600};

// True for the names that WriteFile gives its temporary files: ".vesk-tmp-"
// and 16 lowercase hexadecimal digits (26 bytes, whatever the final name).
bool is_temporary_file_name(std::string_view name);

// The file that opening `file` would reach: its symbolic links followed
// one by one (a relative target is taken from the link's directory), until
// a name that is not a link. A dangling link gives its target, which a
// write then creates. Fails with ELOOP past 40 links, as opening would.
// Asks the file system about the final names only (one lstat for a name
// that is not a link).
std::expected<std::filesystem::path, std::string> follow_symlinks(std::filesystem::path file);

// What tells one state of a file from another: the device and inode it
// lives on, its size and its modification and change times (nanoseconds
// where the platform keeps them). A file replaced by a rename gets a new
// inode; one written in place a new size or new times.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  int64_t ctime_sec = 0;
  int64_t ctime_nsec = 0;

  bool operator==(const FileIdentity&) const = default;
};

// True when `a` and `b` differ at most in their change times: the same file
// with the same content, whose name or bits may have changed (a rename or a
// chmod sets the change time on some systems).
bool same_file_content(const FileIdentity& a, const FileIdentity& b);

// An open file being written. Not thread-safe. The destructor closes the
// file if Close was not called, ignoring any error.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of `bytes`, looping over short writes.
  virtual std::expected<void, std::string> Append(std::string_view bytes) = 0;
  // Closes the file; never to be called again, whatever the result. A close
  // that a signal interrupted fails with os_error_text(EINTR)
  // (is_interrupted_close): the file is closed all the same, but a file
  // system that writes back at close (a network one) has not told whether
  // the data arrived.
  virtual std::expected<void, std::string> Close() = 0;

  // Gives the open file the permission bits `mode` (at most 07777) through
  // the open file itself, not by its name. Must be called before Close.
  virtual std::expected<void, std::string> SetPermissions(uint32_t mode) = 0;

  // The identity of the open file, taken from the file itself, not by its
  // name: it stays this file's identity whatever is renamed over the name.
  // Must be called before Close. A file that cannot tell fails ("file
  // identity not available").
  virtual std::expected<FileIdentity, std::string> Identity() = 0;
};

// True when `error` is that of a close a signal interrupted (see
// WritableFile::Close).
bool is_interrupted_close(std::string_view error);

// An open file being read. Not thread-safe.
class SequentialFile {
 public:
  virtual ~SequentialFile() = default;
  // The rest of the file as bytes, unchecked.
  virtual std::expected<std::string, std::string> ReadAll() = 0;
};

// An open directory whose entries are taken one at a time. Not thread-safe.
class DirReader {
 public:
  virtual ~DirReader() = default;
  // The next entry's name (never "." or ".."), or nullopt after the last.
  virtual std::expected<std::optional<std::string>, std::string> Next() = 0;
};

// File-system operations. Implementations must be safe to call from any
// thread. Files returned by an Env must not outlive it. Every file-system
// operation is pure virtual, here and in the files an Env opens: an Env
// states for each what it does, if only that it fails, so that none falls
// back to a file system other than its own.
class Env {
 public:
  virtual ~Env() = default;

  // The process-wide POSIX implementation. Never deleted.
  static Env* Default();

  // Creates `dir` and every missing ancestor (mode 0777 less the umask).
  // Succeeds when `dir` already is a directory; fails when it is a file.
  virtual std::expected<void, std::string> CreateDirAll(const std::filesystem::path& dir) = 0;

  // Opens a regular file for reading. Callers that must tell an open
  // failure from a read failure use this; others use ReadBytes. A FIFO,
  // socket or device fails here with kNotRegularFileError; a directory
  // opens, as the system allows, and reading it fails with "Is a directory
  // (os error 21)".
  virtual std::expected<std::unique_ptr<SequentialFile>, std::string> NewSequentialFile(
      const std::filesystem::path& file) = 0;

  // Opens a regular file for writing, creating the file or truncating it to
  // zero length. A FIFO, socket or device fails with kNotRegularFileError
  // and is left as it was.
  virtual std::expected<std::unique_ptr<WritableFile>, std::string> NewWritableFile(
      const std::filesystem::path& file) = 0;

  // Creates a new file for writing, readable and writable by its owner only
  // (0600, less whatever the umask takes from the owner); fails with "File
  // exists (os error 17)" when anything, a dangling symbolic link included,
  // has that name already.
  virtual std::expected<std::unique_ptr<WritableFile>, std::string> NewExclusiveFile(
      const std::filesystem::path& file) = 0;

  // Opens a regular file for appending, creating the file if missing; never
  // truncates. A FIFO, socket or device fails with kNotRegularFileError.
  virtual std::expected<std::unique_ptr<WritableFile>, std::string> NewAppendableFile(
      const std::filesystem::path& file) = 0;

  // True when `path` exists (symlinks followed), false when the system says
  // it does not (ENOENT), and a failure when the test itself fails, e.g.
  // "Not a directory (os error 20)" or a permission error.
  virtual std::expected<bool, std::string> Exists(const std::filesystem::path& path) = 0;

  // True when `path` is a directory (symlinks followed); false on any error.
  virtual bool IsDirectory(const std::filesystem::path& path) = 0;

  // Opens a directory to take its entries. Callers that must tell an open
  // failure from a failure to take the next entry use this; others ListDir.
  virtual std::expected<std::unique_ptr<DirReader>, std::string> OpenDir(
      const std::filesystem::path& dir) = 0;

  virtual std::expected<void, std::string> RemoveFile(const std::filesystem::path& file) = 0;

  // Renames `from` over `to` in one step; `from` keeps its permission bits
  // (WriteFile has given it the bits it must have).
  virtual std::expected<void, std::string> ReplaceFile(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) = 0;

  // The permission bits of the regular file at `file` (symbolic links
  // followed), or nullopt when nothing has that name. A directory fails
  // with "Is a directory (os error 21)", anything else that is not a
  // regular file with kNotRegularFileError.
  virtual std::expected<std::optional<uint32_t>, std::string> FilePermissions(
      const std::filesystem::path& file) = 0;

  // The permission bits that a file newly created in `dir` with the bits
  // 0666 gets: 0666 less the process's umask. Learnt without changing the
  // umask, which other threads may be relying on at the same moment: an
  // empty probe file, named like WriteFile's temporary files so that a
  // crash leaves nothing the clean-up misses, is created exclusively, its
  // bits are read from the open file, and it is removed. An Env without
  // files on disk answers with the bits its new files get.
  virtual std::expected<uint32_t, std::string> NewFilePermissions(
      const std::filesystem::path& dir) = 0;

  // The identity of the file at `path` (symbolic links followed). Callers
  // use it only to tell whether a file is still the one they last wrote or
  // read, and fall back to reading it when there is no answer. An Env that
  // cannot tell fails ("file identity not available"), and so never lets a
  // caller skip a read.
  virtual std::expected<FileIdentity, std::string> Stat(const std::filesystem::path& path) = 0;

  // Helpers built on the operations above, so faults injected there reach
  // them too.

  // NewSequentialFile, then ReadAll: the whole file as bytes, unchecked.
  std::expected<std::string, std::string> ReadBytes(const std::filesystem::path& file);

  // Names of the entries of `dir`, without "." and "..", in the order the
  // system gives them (unsorted): OpenDir, then Next until the end.
  std::expected<std::vector<std::string>, std::string> ListDir(const std::filesystem::path& dir);

  // ReadBytes, then kInvalidUtf8Error unless the bytes are valid UTF-8.
  std::expected<std::string, std::string> ReadToString(const std::filesystem::path& file);

  // ReadToString split into lines at '\n'. A '\r' just before a '\n' is
  // dropped; a last line without '\n' still counts; the empty piece after a
  // final '\n' does not. An empty file gives no lines.
  std::expected<std::vector<std::string>, std::string> ReadLines(const std::filesystem::path& file);

  // Writes one of the library's own files whole and safely: the bytes go to
  // a new temporary file in the same directory, created exclusively under a
  // short fixed-length name (is_temporary_file_name) that is unique per
  // write, which then replaces `file`. A crash or a full disk thus never
  // leaves a truncated file behind, and every name that fits as `file` can
  // be written. The temporary file is created owner-only (NewExclusiveFile)
  // and takes its final bits just before the rename, so its content is
  // never readable by more users than the target's: a replaced file keeps
  // its bits (FilePermissions, taken then); a new one gets 0666 less the
  // umask (NewFilePermissions, learnt before the temporary file is made, so
  // that a writer never has two such files at once). As opening
  // the file would, the write goes through symbolic links to their target
  // (the link stays); a directory is never replaced ("Is a directory (os
  // error 21)"), nor anything else that is not a regular file
  // (kNotRegularFileError). On failure the temporary file is removed and
  // the first error is the result. Before its first write into a directory,
  // and again once kStaleTemporaryAge has passed since, a process runs
  // RemoveStaleTemporaries there. Not for files that a user names: a
  // replaced file loses its other hard links and its owner
  // (WriteFileInPlace).
  //
  // The temporary file is closed before the rename, and a failure that only
  // the close reports (network file systems report a failed write-back
  // there) fails the write like any other: the target stays as it was.
  //
  // When `identity` is given, it is set to the identity of the file written,
  // or to nullopt when that cannot be told. The open temporary file's
  // identity is taken before the close (WritableFile::Identity); after the
  // rename, the name's identity (Stat) is accepted only when it is that same
  // file unchanged, differing at most in its change time (same_file_content),
  // and is the one set, so that it equals what later Stat calls give while
  // nobody changes the file. A file another writer put there meanwhile, or
  // an Env without identities, gives nullopt: callers then read the file.
  std::expected<void, std::string> WriteFile(const std::filesystem::path& file,
                                             std::string_view bytes,
                                             std::optional<FileIdentity>* identity = nullptr);

  // Writes a file in place: NewWritableFile (create or truncate), Append,
  // Close; the first failure is the result, but for an interrupted close,
  // which counts as written: the bytes went to the system, and nothing
  // could be undone. The file stays the same file, with its hard links,
  // owner and permission bits; a failed write may leave it truncated. No
  // temporary file, no clean-up.
  std::expected<void, std::string> WriteFileInPlace(const std::filesystem::path& file,
                                                    std::string_view bytes);

  // Removes from `dir` the temporary files that WriteFile left when its
  // process died before the rename: entries whose name passes
  // is_temporary_file_name and that were last modified more than
  // kStaleTemporaryAge ago (by Stat; an Env without Stat removes nothing).
  // Other names and younger files are kept. Best effort: failures are
  // ignored.
  void RemoveStaleTemporaries(const std::filesystem::path& dir);

  // NewAppendableFile, Append(bytes), Close: the first failure is the
  // result, but for an interrupted close, which counts as written (the
  // bytes went to the system; appending them again could double them).
  // Callers that must tell an open failure from a write failure use
  // NewAppendableFile themselves.
  std::expected<void, std::string> AppendToFile(const std::filesystem::path& file,
                                                std::string_view bytes);
};

// The Env that code should use: Env::Default() unless a test installed
// another. SetEnvForTesting does not take ownership; the Env must outlive
// its installation. nullptr restores the default.
Env* CurrentEnv();
void SetEnvForTesting(Env* env);

// Installs an Env for the lifetime of the object, then restores the previous
// one.
class ScopedEnvForTesting {
 public:
  explicit ScopedEnvForTesting(Env* env);
  ~ScopedEnvForTesting();
  ScopedEnvForTesting(const ScopedEnvForTesting&) = delete;
  ScopedEnvForTesting& operator=(const ScopedEnvForTesting&) = delete;

 private:
  Env* previous_;
};

// The call with which the default Env's writable files close their
// descriptor: close(2) unless a test installed another, for the failures
// only the system can give (an interrupted close). An installed call must
// release the descriptor whatever it reports, as close(2) does on Linux.
// Installs `close` for the lifetime of the object, then restores the
// previous one; not to be used while other threads write files.
class ScopedFileCloseForTesting {
 public:
  using CloseFunction = int (*)(int fd);
  explicit ScopedFileCloseForTesting(CloseFunction close);
  ~ScopedFileCloseForTesting();
  ScopedFileCloseForTesting(const ScopedFileCloseForTesting&) = delete;
  ScopedFileCloseForTesting& operator=(const ScopedFileCloseForTesting&) = delete;

 private:
  CloseFunction previous_;
};

// An Env that passes every operation to `base` (not owned) unless told to
// fail the nth call of an operation. Stat is the exception: it always fails
// ("file identity not available"), so callers that would skip a read or a
// write for an unchanged file never do under it (the identity of an open
// file, WritableFile::Identity, is passed on; without Stat it is never
// matched); a test that wants identities overrides Stat. FilePermissions
// and NewFilePermissions are passed on and not counted. Calls are counted
// per operation from the moment FailNth is called. Thread-safe.
class FaultInjectingEnv : public Env {
 public:
  enum class Op {
    kCreateDirAll,
    kReadBytes,  // opening a file to read (NewSequentialFile, ReadBytes)
    kRead,       // SequentialFile::ReadAll on files opened through this Env
    kNewWritableFile,  // opening a file to write (NewWritableFile, NewExclusiveFile)
    kNewAppendableFile,
    kAppend,  // WritableFile::Append on files opened through this Env
    // WritableFile::Close on files opened through this Env. The failing call
    // closes the base file and then fails, as a network file system that
    // could not write the data back does.
    kClose,
    kExists,
    kListDir,  // opening a directory (OpenDir, ListDir)
    kReadDir,  // DirReader::Next on directories opened through this Env
    kRemoveFile,
    kReplaceFile,
  };

  explicit FaultInjectingEnv(Env* base);

  // The nth call (1-based) of `op` from now on fails with `error` and has no
  // effect (but for kClose, which closes the file); the calls before and
  // after it go through. Replaces any earlier plan for `op`.
  void FailNth(Op op, int n, std::string error);
  // Drops every plan.
  void Reset();

  std::expected<void, std::string> CreateDirAll(const std::filesystem::path& dir) override;
  std::expected<std::unique_ptr<SequentialFile>, std::string> NewSequentialFile(
      const std::filesystem::path& file) override;
  std::expected<std::unique_ptr<WritableFile>, std::string> NewWritableFile(
      const std::filesystem::path& file) override;
  std::expected<std::unique_ptr<WritableFile>, std::string> NewExclusiveFile(
      const std::filesystem::path& file) override;
  std::expected<std::unique_ptr<WritableFile>, std::string> NewAppendableFile(
      const std::filesystem::path& file) override;
  std::expected<bool, std::string> Exists(const std::filesystem::path& path) override;
  bool IsDirectory(const std::filesystem::path& path) override;
  std::expected<std::unique_ptr<DirReader>, std::string> OpenDir(
      const std::filesystem::path& dir) override;
  std::expected<void, std::string> RemoveFile(const std::filesystem::path& file) override;
  std::expected<void, std::string> ReplaceFile(const std::filesystem::path& from,
                                               const std::filesystem::path& to) override;
  std::expected<std::optional<uint32_t>, std::string> FilePermissions(
      const std::filesystem::path& file) override;
  std::expected<uint32_t, std::string> NewFilePermissions(
      const std::filesystem::path& dir) override;
  std::expected<FileIdentity, std::string> Stat(const std::filesystem::path& path) override;

 private:
  class InjectedFile;
  class InjectedReadFile;
  class InjectedDir;

  struct Plan {
    int remaining;  // calls to let through before the failing one
    std::string error;
  };

  // Counts one call of `op`; returns the planned error when this is the
  // call that must fail.
  std::optional<std::string> Check(Op op);

  std::expected<std::unique_ptr<WritableFile>, std::string> Wrap(
      std::expected<std::unique_ptr<WritableFile>, std::string> file);

  Env* const base_;
  std::mutex mu_;
  std::map<Op, Plan> plans_;
};

}  // namespace vesk
