// The structured store: facts the user states about themselves.
//
// `record` looks for fixed phrases in the user's message ("my name is ",
// "call me ", "i like ", "my favourite ", ...) and stores what follows them
// as items keyed "name" or "preference:{first word}" in the session's file,
// `dir`/structured/{slug}.json (slug = memory_file_slug of the session id),
// a pretty-printed JSON object from item key to item. A new item replaces
// the one under its key; items are never removed. `recall` scores every
// item by the share of query words found in its key and content. The
// assistant's reply is never looked at.
//
// Nothing is cached: every operation reads the file afresh. A file that does
// not parse is never replaced. Not locked; the memory manager serialises
// calls.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/memory/types.h"

namespace vesk {

enum class StructuredKind { Entity, Preference };

struct StructuredItem {
  std::string key;  // "name" or "preference:{word}"
  std::string content;
  StructuredKind kind = StructuredKind::Entity;
  u128 timestamp_ns = 0;

  bool operator==(const StructuredItem&) const = default;
};

// The items of one session by map key. The file's member order is this
// map's order; readers must not depend on it.
using StructuredItems = std::map<std::string, StructuredItem>;

class StructuredMemory : public MemoryBackend {
 public:
  static constexpr std::string_view kName = "structured";

  // `dir`: the agent's memory directory.
  explicit StructuredMemory(std::filesystem::path dir);

  std::string_view name() const override { return kName; }
  // `assistant_message` is not used.
  MemoryStatus record(std::string_view session_id, std::string_view user_message,
                      std::string_view assistant_message) override;
  MemoryEntries recall(std::string_view session_id, std::string_view query,
                       uint64_t limit) override;
  MemoryStatus flush(std::string_view session_id) override;

  std::filesystem::path session_path(std::string_view session_id) const;

 private:
  std::expected<StructuredItems, std::string> load_items(std::string_view session_id) const;
  MemoryStatus save_items(std::string_view session_id, const StructuredItems& items) const;

  const std::filesystem::path dir_;
};

}  // namespace vesk
