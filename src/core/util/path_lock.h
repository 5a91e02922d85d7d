// Exclusive locks named by file path, shared by all threads of the process.
//
// A PathLock holds the lock of one path's key from its construction to its
// destruction. Another PathLock of the same key, on any thread, waits in its
// constructor until the holder is gone; waiters are served in no particular
// order. The key is the path made absolute and normal (see Key), so two
// spellings of one file share one lock.
//
// The locks live in one process-wide map of reference-counted mutexes. An
// entry exists while some PathLock holds or waits for its key and goes away
// with the last of them. The map's own mutex is held only to find, count and
// drop entries, never while waiting for a key, and a waiting PathLock holds
// no other lock of this library.
//
// What a holder must not do:
// - Wait, while holding a key, for anything that takes the same key, on this
//   thread or another, or for anything served after something that does:
//   both wait forever. For the agent turns, which hold the key of their
//   session file, this means a turn (its model, tools, memory handlers, step
//   or loop handler) must never run another turn of the same session and
//   wait for it, not even through another agent object. It goes further in
//   the host, whose agent objects serve their calls one at a time, in
//   order: a turn there that waits for a key holds up every call queued
//   behind it. So a turn must not wait for any call on an agent object whose
//   name has the same slug as its own agent's (the two share their session
//   files), whatever session the call is for, nor for a workflow runtime
//   that routes tasks to such an object: that object may have a turn of the
//   session this turn holds queued before the call. An agent that a handler
//   calls needs a name of another slug, and so sessions of its own, none
//   of them a symbolic link to the calling agent's session files or the
//   other way round (KeyInDirectory keys a link by what it leads to).
// - Take the same key again on the same thread: the lock is not recursive.
// - Take a second key while holding one, unless every thread that does so
//   takes its keys in one fixed order.
//
// It coordinates the threads of this process only. Another process that
// writes the same file is not held off: there is no file lock.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace vesk {

class PathLock {
 public:
  // Waits until no other PathLock holds the key of `path`, then holds it.
  explicit PathLock(const std::filesystem::path& path);

  // The same for a key already made: one that Key or KeyInDirectory gave.
  // Such a key of a directory joined with a plain file name (no separator,
  // not "." or "..") is the key of that file only while the file is not a
  // symbolic link; KeyInDirectory tells the two apart.
  struct ByKey {};
  PathLock(ByKey, std::string key);
  // Releases the key.
  ~PathLock();

  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

  // The lock's key: `path` made absolute against the current directory with
  // the symbolic links of its existing leading part resolved and the rest
  // made lexically normal (weakly_canonical), without a trailing separator.
  // When the file system cannot be asked, the absolute, lexically normal
  // path. Reads no file, but asks the file system about the path's parts.
  static std::string Key(const std::filesystem::path& path);

  // The key of `file`, a plain name in the directory whose key (from Key) is
  // `dir_key`, for a caller that locks many files of one directory and has
  // worked out the directory's key once. When `file` is not a symbolic link,
  // `dir_key` joined with its name, at the cost of one lstat. When it is,
  // the key of the file its links lead to (follow_symlinks in
  // core/util/fs.h), the file that a whole-file write through it replaces
  // or creates, so that a link and its target share one lock even before
  // the target exists; when the links cannot be followed (a loop), the
  // directory's key joined with the link's name.
  static std::string KeyInDirectory(const std::filesystem::path& dir_key,
                                    const std::filesystem::path& file);

  // The number of PathLocks that hold or wait for the key of `path`, and the
  // number of keys held or waited for. For tests and diagnostics.
  static size_t Users(const std::filesystem::path& path);
  static size_t KeyCount();

  // One key's record in the process-wide map; opaque outside path_lock.cc.
  struct Entry;

 private:
  std::string key_;
  Entry* entry_;
};

}  // namespace vesk
