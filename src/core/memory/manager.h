// The memory manager: the one object through which an agent reaches its
// memories.
//
// Before a session's first turn `recall_context` asks the router which
// stores to consult and builds the "## Memory Context" block from their
// entries. After a turn `record_turn` and `consolidate_all` pass the
// exchange to every store; after the session save `flush_all` flushes them.
//
// Holds a router and an ordered, fixed list of stores (shared with the
// creator). Thread-safe: one std::mutex is held across each whole pass over
// the stores; the router is called outside it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/memory/types.h"

namespace vesk {

class MemoryManager {
 public:
  MemoryManager(std::shared_ptr<MemoryRouter> router,
                std::vector<std::shared_ptr<MemoryBackend>> memories);

  MemoryManager(const MemoryManager&) = delete;
  MemoryManager& operator=(const MemoryManager&) = delete;

  // The memory context block, or "" when the route names no store, its
  // limit is 0, nothing was recalled, or any consulted store failed (the
  // failure is dropped). Never fails.
  std::string recall_context(std::string_view session_id, std::string_view query);

  // Each calls the store operation on every store in order and stops at the
  // first failure, returning it; later stores are not called.
  MemoryStatus record_turn(std::string_view session_id, std::string_view user_message,
                           std::string_view assistant_message);
  MemoryStatus consolidate_all(std::string_view session_id);
  MemoryStatus flush_all(std::string_view session_id);

 private:
  // One pass over the stores in order under the lock, stopping at the
  // first failure.
  MemoryStatus each_store(const std::function<MemoryStatus(MemoryBackend&)>& operation);

  const std::shared_ptr<MemoryRouter> router_;
  std::mutex mu_;  // held across every pass over memories_
  const std::vector<std::shared_ptr<MemoryBackend>> memories_;
};

// Orders recalled entries for the memory context: higher score first, then
// newer `timestamp_ns` first, then the given order. A NaN score ranks after
// every number, so the order stays a strict weak order whatever a store
// answers.
void sort_memory_entries(std::vector<MemoryEntry>& entries);

// The standard set over the agent's memory directory: a sliding window of
// 10 exchanges, a summary store consolidating from 4 pending exchanges
// without a model, and the structured store, in this order, routed by a
// DefaultMemoryRouter over their names. Touches no file.
std::unique_ptr<MemoryManager> default_memory_manager(const std::filesystem::path& memory_dir);

}  // namespace vesk
