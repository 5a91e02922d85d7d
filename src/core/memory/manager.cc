/*
 * Builds a text block from recalled memories and passes turn operations on to the stores.
 * recall_context takes names and a limit from the router, asks the matching stores for entries,
 * then sorts them, skips duplicates and cuts to the limit. record_turn, consolidate_all and
 * flush_all share each_store, where a store's failure reaches the caller instead of being dropped.
 * Both paths hold the same mutex, so a store operation must not call back into the manager:
 * std::mutex is not recursive.
 */
#include "core/memory/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "core/memory/router.h"
#include "core/memory/sliding_window.h"
#include "core/memory/structured.h"
#include "core/memory/summary.h"

namespace vesk {

MemoryManager::MemoryManager(std::shared_ptr<MemoryRouter> router,
                             std::vector<std::shared_ptr<MemoryBackend>> memories)
    : router_(std::move(router)), memories_(std::move(memories)) {}

void sort_memory_entries(std::vector<MemoryEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const MemoryEntry& a, const MemoryEntry& b) {
    const bool a_nan = std::isnan(a.score);
    const bool b_nan = std::isnan(b.score);
    // With exactly one NaN, `a` goes first just when `b` is the NaN; two NaNs fall through to the
    // timestamps. Scores 0.7, NaN, 1.0 end up as 1.0, 0.7, NaN.
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.score != b.score) return a.score > b.score;
    return a.timestamp_ns > b.timestamp_ns;
  });
}

std::string MemoryManager::recall_context(std::string_view session_id, std::string_view query) {
  const MemoryRoute route = router_->route(query);
  if (route.memories.empty() || route.limit == 0) return "";

  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t names = route.memories.size();
  // The limit's share rounded up: limit 6 over 4 names gives 2 each, so 8 entries may be gathered
  // and the loop below cuts them to 6. The early return above keeps `names` from being zero.
  const uint64_t per_store = route.limit / names + (route.limit % names != 0 ? 1 : 0);

  std::vector<MemoryEntry> gathered;
  for (const std::string& name : route.memories) {
    auto store = std::find_if(memories_.begin(), memories_.end(),
                              [&](const auto& m) { return m->name() == name; });
    if (store == memories_.end()) continue;
    auto entries = (*store)->recall(session_id, query, per_store);
    if (!entries) return "";
    std::move(entries->begin(), entries->end(), std::back_inserter(gathered));
  }

  sort_memory_entries(gathered);

  // The views point into `gathered`, which must not change from here on. As the list is sorted
  // already, the copy kept of a duplicate is the best ranked, and skipped ones do not use up the
  // limit.
  std::set<std::pair<std::string_view, std::string_view>> seen;
  std::string lines;
  uint64_t kept = 0;
  for (const MemoryEntry& e : gathered) {
    if (kept == route.limit) break;
    if (!seen.emplace(e.id, e.content).second) continue;
    if (kept > 0) lines += '\n';
    lines += fmt::format("- [{}] {}", memory_kind_text(e.kind), e.content);
    ++kept;
  }
  if (kept == 0) return "";
  return "## Memory Context\n" + lines;
}

MemoryStatus MemoryManager::each_store(
    const std::function<MemoryStatus(MemoryBackend&)>& operation) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& m : memories_) {
    if (auto done = operation(*m); !done) return done;
  }
  return {};
}

MemoryStatus MemoryManager::record_turn(std::string_view session_id, std::string_view user_message,
                                        std::string_view assistant_message) {
  return each_store([&](MemoryBackend& m) {
    return m.record(session_id, user_message, assistant_message);
  });
}

MemoryStatus MemoryManager::consolidate_all(std::string_view session_id) {
  return each_store([&](MemoryBackend& m) { return m.consolidate(session_id); });
}

MemoryStatus MemoryManager::flush_all(std::string_view session_id) {
  return each_store([&](MemoryBackend& m) { return m.flush(session_id); });
}

std::unique_ptr<MemoryManager> default_memory_manager(const std::filesystem::path& memory_dir) {
  std::vector<std::shared_ptr<MemoryBackend>> stores = {
      std::make_shared<SlidingWindowMemory>(memory_dir, 10),
      std::make_shared<SummaryMemory>(memory_dir, 4, nullptr),
      std::make_shared<StructuredMemory>(memory_dir),
  };
  std::vector<std::string> names;
  // The names are copied before `stores` is moved away below.
  for (const auto& s : stores) names.emplace_back(s->name());
  return std::make_unique<MemoryManager>(std::make_shared<DefaultMemoryRouter>(std::move(names)),
                                         std::move(stores));
}

}  // namespace vesk
