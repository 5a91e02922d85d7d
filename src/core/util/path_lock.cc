#include "core/util/path_lock.h"

#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/util/fs.h"

namespace vesk {

struct PathLock::Entry {
  std::mutex mu;     // held by the PathLock that holds the key
  size_t users = 0;  // PathLocks holding or waiting; guarded by the map's mutex
};

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, PathLock::Entry, std::less<>> entries;
};

// Never destroyed, so that a thread still running at exit can release its
// lock.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

std::string PathLock::Key(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path key = std::filesystem::weakly_canonical(path, error);
  if (error) {
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    key = (error ? path : absolute).lexically_normal();
  }
  // "a/b/" and "a/b" name one file.
  if (!key.has_filename() && key.has_relative_path()) key = key.parent_path();
  return key.string();
}

std::string PathLock::KeyInDirectory(const std::filesystem::path& dir_key,
                                     const std::filesystem::path& file) {
  std::error_code error;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(file, error))) {
    auto target = follow_symlinks(file);
    if (target) return Key(*target);
  }
  return (dir_key / file.filename()).string();
}

PathLock::PathLock(const std::filesystem::path& path) : PathLock(ByKey{}, Key(path)) {}

PathLock::PathLock(ByKey, std::string key) : key_(std::move(key)) {
  Registry& registry = TheRegistry();
  {
    std::lock_guard<std::mutex> guard(registry.mu);
    entry_ = &registry.entries.try_emplace(key_).first->second;
    ++entry_->users;
  }
  // Waits with no other lock held; the count keeps the entry alive.
  entry_->mu.lock();
}

PathLock::~PathLock() {
  entry_->mu.unlock();
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.mu);
  if (--entry_->users == 0) registry.entries.erase(key_);
}

size_t PathLock::Users(const std::filesystem::path& path) {
  const std::string key = Key(path);
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.mu);
  auto it = registry.entries.find(key);
  return it == registry.entries.end() ? 0 : it->second.users;
}

size_t PathLock::KeyCount() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.mu);
  return registry.entries.size();
}

}  // namespace vesk
