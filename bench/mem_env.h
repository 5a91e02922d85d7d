// An Env that keeps every file and directory in memory, for benchmarks that
// measure the CPU cost of a run without the file system's. Paths are taken
// as plain strings (no normalisation); parents of a path are the prefixes up
// to each '/'. Every file has an inode number and a change counter that
// stands in for its times, so Stat tells a rewritten file from the old one.
// Thread-safe.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/util/fs.h"

namespace vesk::bench {

// Holds files as shared Nodes keyed by path string and directories in a separate set, all guarded
// by one mutex together with the counters. The three writable opens go through Open, which hands
// out a File sharing the Node, so a writer keeps its Node even after the path is removed or
// replaced. Reading and Listing own copies made at open and take no lock afterwards. A file can be
// opened for writing only once its parent directory is in the set, so CreateDirAll has to come
// first. A File points back to its MemEnv, which must outlive it.
class MemEnv final : public Env {
 public:
  std::expected<void, std::string> CreateDirAll(const std::filesystem::path& dir) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::filesystem::path p = dir;
    // Climbs from the directory to the top: "/a/b" adds "/a/b", "/a" and "/". The root is its own
    // parent, which the break below catches; a relative path ends at an empty parent instead.
    while (!p.empty()) {
      if (files_.count(p.string()) != 0) return std::unexpected(os_error_text(ENOTDIR));
      dirs_.insert(p.string());
      if (p == p.parent_path()) break;
      p = p.parent_path();
    }
    return {};
  }

  std::expected<std::unique_ptr<SequentialFile>, std::string> NewSequentialFile(
      const std::filesystem::path& file) override {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = files_.find(file.string());
    if (it == files_.end()) return std::unexpected(os_error_text(ENOENT));
    return std::make_unique<Reading>(it->second->data);
  }

  std::expected<std::unique_ptr<WritableFile>, std::string> NewWritableFile(
      const std::filesystem::path& file) override {
    return Open(file, Mode::kTruncate);
  }

  std::expected<std::unique_ptr<WritableFile>, std::string> NewExclusiveFile(
      const std::filesystem::path& file) override {
    return Open(file, Mode::kExclusive);
  }

  std::expected<std::unique_ptr<WritableFile>, std::string> NewAppendableFile(
      const std::filesystem::path& file) override {
    return Open(file, Mode::kAppend);
  }

  std::expected<bool, std::string> Exists(const std::filesystem::path& path) override {
    std::lock_guard<std::mutex> lock(mu_);
    return files_.count(path.string()) != 0 || dirs_.count(path.string()) != 0;
  }

  bool IsDirectory(const std::filesystem::path& path) override {
    std::lock_guard<std::mutex> lock(mu_);
    return dirs_.count(path.string()) != 0;
  }

  std::expected<std::unique_ptr<DirReader>, std::string> OpenDir(
      const std::filesystem::path& dir) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (dirs_.count(dir.string()) == 0) return std::unexpected(os_error_text(ENOENT));
    std::vector<std::string> names;
    auto add = [&](const std::string& path) {
      const std::filesystem::path p(path);
      // Only direct children match: listing "/a" takes "b" from "/a/b", while "/a/b/c" has the
      // parent "/a/b" and is left out.
      if (p.parent_path() == dir) names.push_back(p.filename().string());
    };
    // There is no per-directory index, so a listing scans every path held. File names come first,
    // then directory names.
    for (const auto& [path, node] : files_) add(path);
    for (const std::string& path : dirs_) add(path);
    return std::make_unique<Listing>(std::move(names));
  }

  std::expected<void, std::string> RemoveFile(const std::filesystem::path& file) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (files_.erase(file.string()) == 0) return std::unexpected(os_error_text(ENOENT));
    return {};
  }

  std::expected<void, std::string> ReplaceFile(const std::filesystem::path& from,
                                               const std::filesystem::path& to) override {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = files_.find(from.string());
    if (it == files_.end()) return std::unexpected(os_error_text(ENOENT));
    // Takes a share of the Node before the erase drops the map's own and ends the iterator.
    // Erasing first also means that replacing a path with itself keeps the file.
    std::shared_ptr<Node> node = it->second;
    files_.erase(it);
    // The Node moves whole, so inode, contents, mode and modified stay as they were and only
    // changed advances.
    node->changed = ++clock_;
    // A Node already at the target loses its place in the map but lives on while an open File
    // still shares it.
    files_[to.string()] = std::move(node);
    return {};
  }

  std::expected<FileIdentity, std::string> Stat(const std::filesystem::path& path) override {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = files_.find(path.string());
    if (it == files_.end()) return std::unexpected(os_error_text(ENOENT));
    return IdentityOf(*it->second);
  }

  std::expected<std::optional<uint32_t>, std::string> FilePermissions(
      const std::filesystem::path& file) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (dirs_.count(file.string()) != 0) return std::unexpected(os_error_text(EISDIR));
    const auto it = files_.find(file.string());
    // A missing file is an empty optional and not an error, so a caller can tell it from a failure
    // such as EISDIR.
    if (it == files_.end()) return std::nullopt;
    return it->second->mode;
  }

  std::expected<uint32_t, std::string> NewFilePermissions(const std::filesystem::path&) override {
    return kNewFileMode;
  }

 private:
  static constexpr uint32_t kNewFileMode = 0644;

  // One file's contents and metadata. Open Files share it with the map, so its fields are read and
  // written under the environment's mutex.
  struct Node {
    std::string data;
    uint64_t inode = 0;
    // Both stamps are values of clock_, so they give an order and not a time of day. Opening for
    // writing and appending move both; a mode change or a replace moves only changed.
    uint64_t modified = 0;
    uint64_t changed = 0;
    uint32_t mode = kNewFileMode;
  };

  // What Stat tells of a file; the change counter stands in for both times.
  static FileIdentity IdentityOf(const Node& node) {
    FileIdentity id;
    id.device = 1;
    id.inode = node.inode;
    id.size = node.data.size();
    id.mtime_sec = static_cast<int64_t>(node.modified);
    id.ctime_sec = static_cast<int64_t>(node.changed);
    return id;
  }

  // A snapshot of a file's bytes when it was opened.
  class Reading final : public SequentialFile {
   public:
    explicit Reading(std::string data) : data_(std::move(data)) {}
    // Moves the snapshot out instead of copying it again, so a Reading is good for one ReadAll.
    std::expected<std::string, std::string> ReadAll() override { return std::move(data_); }

   private:
    std::string data_;
  };

  // The entries of a directory when it was opened.
  class Listing final : public DirReader {
   public:
    explicit Listing(std::vector<std::string> names) : names_(std::move(names)) {}
    std::expected<std::optional<std::string>, std::string> Next() override {
      if (next_ == names_.size()) return std::nullopt;
      // Each name is moved out once and next_ only goes forward, so a Listing can be walked a
      // single time.
      return std::move(names_[next_++]);
    }

   private:
    std::vector<std::string> names_;
    size_t next_ = 0;
  };

  // Writes straight into the shared Node, so appended bytes are visible to later opens at once and
  // Close has nothing left to flush. It locks the environment's mutex because other Files and the
  // map may reach the same Node.
  class File final : public WritableFile {
   public:
    File(MemEnv* env, std::shared_ptr<Node> node) : env_(env), node_(std::move(node)) {}
    std::expected<void, std::string> Append(std::string_view bytes) override {
      std::lock_guard<std::mutex> lock(env_->mu_);
      node_->data.append(bytes);
      // One tick serves both stamps, so they are equal after a write.
      node_->modified = node_->changed = ++env_->clock_;
      return {};
    }
    std::expected<void, std::string> Close() override { return {}; }
    std::expected<void, std::string> SetPermissions(uint32_t mode) override {
      std::lock_guard<std::mutex> lock(env_->mu_);
      // Keeps the permission bits with setuid, setgid and sticky, and drops any file type bits
      // above them.
      node_->mode = mode & 07777;
      node_->changed = ++env_->clock_;
      return {};
    }
    std::expected<FileIdentity, std::string> Identity() override {
      std::lock_guard<std::mutex> lock(env_->mu_);
      return IdentityOf(*node_);
    }

   private:
    MemEnv* const env_;
    std::shared_ptr<Node> node_;
  };

  // What Open does with a file that already exists: kTruncate empties it, kExclusive refuses it
  // with EEXIST, kAppend keeps its bytes. All three create a missing one.
  enum class Mode { kTruncate, kExclusive, kAppend };

  std::expected<std::unique_ptr<WritableFile>, std::string> Open(const std::filesystem::path& file,
                                                                 Mode mode) {
    std::lock_guard<std::mutex> lock(mu_);
    if (dirs_.count(file.string()) != 0) return std::unexpected(os_error_text(EISDIR));
    if (dirs_.count(file.parent_path().string()) == 0) {
      return std::unexpected(os_error_text(ENOENT));
    }
    if (mode == Mode::kExclusive && files_.count(file.string()) != 0) {
      return std::unexpected(os_error_text(EEXIST));
    }
    // The subscript inserts a null pointer for a new path, which the next test uses to tell a new
    // file from an existing one. The checks above must come first, or a refused open would leave
    // that null entry for other methods to dereference.
    std::shared_ptr<Node>& node = files_[file.string()];
    if (!node) {
      node = std::make_shared<Node>();
      node->inode = ++inodes_;
    }
    // Clears the existing Node in place, so the inode and mode survive and Files opened earlier on
    // this path see the emptied data.
    if (mode == Mode::kTruncate) node->data.clear();
    node->modified = node->changed = ++clock_;
    return std::make_unique<File>(this, node);
  }

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Node>> files_;
  std::set<std::string> dirs_;
  // Incremented before use, so the first file gets 1. Numbers are not reused: a file removed and
  // created again has a new inode.
  uint64_t inodes_ = 0;
  uint64_t clock_ = 0;
};

}  // namespace vesk::bench
