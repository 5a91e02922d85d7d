// The summary store: a running summary of each session.
//
// Each session has one file, `dir`/summary/{slug}.json (slug =
// memory_file_slug of the session id), holding a pretty-printed
// `SummaryState`. `record` appends the exchange to `pending`; once at least
// `min_pending` exchanges are pending, `consolidate` folds them into
// `summary`, by asking the model when one is given and otherwise by a fixed
// rule (the old summary and one sentence per exchange, cut to 600 bytes).
// `recall` offers the summary as one `Summary` entry.
//
// Nothing is cached: every operation reads the file afresh. A file that does
// not parse is never replaced; every operation that reads it fails until it
// is fixed. Not locked; the memory manager serialises calls. The model, when
// given, is shared with the caller and called on the caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/llm/provider.h"
#include "core/memory/types.h"

namespace vesk {

// One recorded turn awaiting consolidation.
struct Exchange {
  std::string user;
  std::string assistant;
  u128 timestamp_ns = 0;

  bool operator==(const Exchange&) const = default;
};

// The content of one session's file.
struct SummaryState {
  std::string summary;            // empty until the first consolidation
  std::vector<Exchange> pending;  // oldest first
  u128 updated_at_ns = 0;

  bool operator==(const SummaryState&) const = default;
};

class SummaryMemory : public MemoryBackend {
 public:
  static constexpr std::string_view kName = "summary";
  static constexpr float kScore = 0.9f;
  // The fallback summary keeps at most this many bytes of its beginning.
  static constexpr size_t kFallbackMaxBytes = 600;

  // `dir`: the agent's memory directory. `llm` may be null: the fallback
  // rule then writes the summary.
  SummaryMemory(std::filesystem::path dir, uint64_t min_pending,
                std::shared_ptr<LlmProvider> llm = nullptr);

  std::string_view name() const override { return kName; }
  MemoryStatus record(std::string_view session_id, std::string_view user_message,
                      std::string_view assistant_message) override;
  // The query is not used; at most one entry.
  MemoryEntries recall(std::string_view session_id, std::string_view query,
                       uint64_t limit) override;
  MemoryStatus flush(std::string_view session_id) override;
  MemoryStatus consolidate(std::string_view session_id) override;

  std::filesystem::path session_path(std::string_view session_id) const;

 private:
  std::expected<SummaryState, std::string> load_state(std::string_view session_id) const;
  MemoryStatus save_state(std::string_view session_id, const SummaryState& state) const;
  std::expected<std::string, std::string> summarize_with_model(const SummaryState& state) const;

  const std::filesystem::path dir_;
  const uint64_t min_pending_;
  const std::shared_ptr<LlmProvider> llm_;
};

}  // namespace vesk
