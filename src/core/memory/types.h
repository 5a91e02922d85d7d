// The memory interfaces: a store (`MemoryBackend`), the router that picks
// stores for a query (`MemoryRouter`) with its answer (`MemoryRoute`), and
// the recalled entry (`MemoryEntry`) with its kind.
//
// Stores and routers are held by std::shared_ptr. Their operations are
// synchronous and run on the agent's worker thread; the memory manager
// serialises every pass over its stores, so implementations need no lock of
// their own. Failures are texts formed by the store.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/u128.h"

namespace vesk {

// What a recalled memory is. The order is part of the host boundary, which
// numbers the kinds 1 to 4 in this order.
enum class MemoryKind { Recent = 0, Summary = 1, Entity = 2, Preference = 3 };

// "recent", "summary", "entity", "preference": the text the memory context
// shows in front of each entry.
std::string_view memory_kind_text(MemoryKind kind);

// One recalled memory, owned by the caller of recall. Two entries with equal
// `id` and equal `content` count as one memory when answers are merged.
struct MemoryEntry {
  std::string id;       // names the memory within its store
  std::string content;  // the memory as the model reads it
  MemoryKind kind = MemoryKind::Recent;
  float score = 0;  // relevance, higher ranks first; built-in stores give 0..1
  u128 timestamp_ns = 0;  // last change, nanoseconds since the Unix epoch

  bool operator==(const MemoryEntry&) const = default;
};

// A router's answer: the store names to ask, in order, and how many entries
// are wanted in all.
struct MemoryRoute {
  std::vector<std::string> memories;
  uint64_t limit = 0;

  bool operator==(const MemoryRoute&) const = default;
};

using MemoryStatus = std::expected<void, std::string>;
using MemoryEntries = std::expected<std::vector<MemoryEntry>, std::string>;

// One memory store. Text arguments are borrowed for the duration of a call;
// `session_id` is the run's session identifier exactly as received, from
// which each store derives its own file name.
class MemoryBackend {
 public:
  virtual ~MemoryBackend() = default;

  // The store's name; never changes. The manager matches route names
  // against it byte for byte.
  virtual std::string_view name() const = 0;

  // Told of every finished turn: the user's message and the final reply.
  virtual MemoryStatus record(std::string_view session_id, std::string_view user_message,
                              std::string_view assistant_message) = 0;

  // Entries for the turn about to start, `limit` being the number wanted
  // from this store (a store may answer more; the manager cuts the merged
  // list only).
  virtual MemoryEntries recall(std::string_view session_id, std::string_view query,
                               uint64_t limit) = 0;

  // Called once the session file has been saved.
  virtual MemoryStatus flush(std::string_view session_id) = 0;

  // Called after every record pass. The default does nothing and succeeds.
  virtual MemoryStatus consolidate(std::string_view session_id);
};

// Writes a store's session file whole (Env::WriteFile): creates its
// directory with every missing ancestor, then writes `text`. `what` names
// the store's files in the failure texts, "Failed to create {what}
// directory: {}" and "Failed to write {what}: {}" (e.g. "summary memory").
// Since the memory manager's callers drop every failure, a failure is also
// logged at warn level with the file and the text.
MemoryStatus write_memory_file(std::string_view what, const std::filesystem::path& file,
                               std::string_view text);

// Picks the stores to ask for a query. Cannot fail.
class MemoryRouter {
 public:
  virtual ~MemoryRouter() = default;
  virtual MemoryRoute route(std::string_view query) = 0;
};

}  // namespace vesk
