// The sliding-window store: the latest exchanges of each session, word for
// word.
//
// Each session has one line file, `dir`/sliding_window/{slug}.jsonl (slug =
// memory_file_slug of the session id), holding one compact JSON
// `StoredMessage` per line, oldest first. `record` appends the user message
// and the reply and keeps the newest 2 x `window` messages; `recall` returns
// the newest messages as `Recent` entries. Lines that do not read as a
// message are skipped on load and vanish at the next rewrite.
//
// Nothing is cached: every operation reads the file afresh. Not locked; the
// memory manager serialises calls.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/memory/types.h"

namespace vesk {

// One line of the file: {"role":..,"content":..,"timestamp_ns":..}.
struct StoredMessage {
  std::string role;  // "user" or "assistant" when written by this store
  std::string content;
  u128 timestamp_ns = 0;

  bool operator==(const StoredMessage&) const = default;
};

class SlidingWindowMemory : public MemoryBackend {
 public:
  static constexpr std::string_view kName = "sliding_window";
  static constexpr float kScore = 0.7f;

  // `dir`: the agent's memory directory. `window`: exchanges kept per
  // session.
  SlidingWindowMemory(std::filesystem::path dir, size_t window);

  std::string_view name() const override { return kName; }
  MemoryStatus record(std::string_view session_id, std::string_view user_message,
                      std::string_view assistant_message) override;
  // The query is not used.
  MemoryEntries recall(std::string_view session_id, std::string_view query,
                       uint64_t limit) override;
  MemoryStatus flush(std::string_view session_id) override;

  std::filesystem::path session_path(std::string_view session_id) const;

 private:
  std::expected<std::vector<StoredMessage>, std::string> load_messages(
      const std::filesystem::path& path) const;
  MemoryStatus save_messages(const std::filesystem::path& path,
                             const std::vector<StoredMessage>& messages) const;

  const std::filesystem::path dir_;
  const size_t window_;
};

}  // namespace vesk
