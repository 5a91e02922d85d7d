// A short list of entries keyed by a file path, most recently used first,
// for the caches that keep what was last written to a few files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <list>

namespace vesk {

// Holds at most `capacity` entries, dropping the least recently used first;
// a capacity of 0 holds nothing. `Entry` must be default-constructible and
// have a `std::filesystem::path path` member. Lookups are linear: meant for
// a handful of entries. Pointers handed out stay valid until the entry is
// dropped or erased. Not thread-safe.
template <class Entry>
class RecentByPath {
 public:
  explicit RecentByPath(size_t capacity) : capacity_(capacity) {}

  // The entry of `path`, moved to the front; nullptr when there is none.
  Entry* Find(const std::filesystem::path& path) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->path == path) {
        entries_.splice(entries_.begin(), entries_, it);
        return &entries_.front();
      }
    }
    return nullptr;
  }

  // The entry of `path`, made when missing, at the front; drops the least
  // recently used entries beyond the capacity. nullptr when the capacity is
  // 0.
  Entry* FindOrAdd(const std::filesystem::path& path) {
    if (Entry* entry = Find(path)) return entry;
    if (capacity_ == 0) return nullptr;
    entries_.emplace_front();
    entries_.front().path = path;
    while (entries_.size() > capacity_) entries_.pop_back();
    return &entries_.front();
  }

  void Erase(const std::filesystem::path& path) {
    entries_.remove_if([&](const Entry& e) { return e.path == path; });
  }

  size_t size() const { return entries_.size(); }

 private:
  size_t capacity_;
  std::list<Entry> entries_;  // most recently used first
};

}  // namespace vesk
