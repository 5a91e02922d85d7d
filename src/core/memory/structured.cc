/*
 * Picks up a user's name and preferences from phrases in a message, keeps them per session in a
 * JSON map, and recalls them by word matches. record extracts items first, then loads the map,
 * replaces entries with the same key and saves the whole map. recall loads the map, scores the
 * items against the words of the query and returns the best. Items are not held between calls and
 * the object takes no lock, so two record calls for one session must not overlap, or one could
 * undo the other's change.
 */
#include "core/memory/structured.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "core/json/record.h"
#include "core/json/writer.h"
#include "core/memory/router.h"
#include "core/util/clock.h"
#include "core/util/fs.h"
#include "core/util/text.h"

namespace vesk {
namespace {

using json::Field;
using json::Reader;
using json::Status;

// List order decides, not position in the message: "Call me Bo, my name is Robert" gives "Robert",
// because "my name is " is tried first. The phrases are lower case to suit the lowercased text.
constexpr std::array<std::string_view, 4> kNamePhrases = {
    "my name is ", "i am ", "i'm ", "call me ",
};
constexpr std::array<std::string_view, 4> kPreferencePhrases = {
    "i like ", "i prefer ", "my favorite ", "my favourite ",
};

// A constant array, with nothing to destroy: a worker may still read it
// while the process exits and runs the destructors of static objects.
constexpr std::array<std::string_view, 2> kKindNames = {"Entity", "Preference"};

// The text after the first of `phrases` (in list order) found anywhere in
// `lower`, trimmed and without trailing '.', '!' and '?'; nullopt when no
// phrase occurs. `lower` is `text` with ASCII letters lowercased, so byte
// offsets are shared.
std::optional<std::string_view> extract_after_prefix(std::string_view text, std::string_view lower,
                                                     const std::array<std::string_view, 4>& phrases) {
  for (std::string_view phrase : phrases) {
    const size_t at = lower.find(phrase);
    if (at == std::string_view::npos) continue;
    // Found in `lower` but cut from `text`, so the value keeps the user's capitals.
    std::string_view value = trim(text.substr(at + phrase.size()));
    while (!value.empty() && (value.back() == '.' || value.back() == '!' || value.back() == '?')) {
      value.remove_suffix(1);
    }
    return value;
  }
  return std::nullopt;
}

// The entry for `item` when any query word occurs in its key or content;
// the score is the share of words that do.
std::optional<MemoryEntry> score_structured_item(const std::vector<std::string_view>& words,
                                                 const StructuredItem& item) {
  // Also guards the division below against zero words.
  if (words.empty()) return std::nullopt;
  const std::string haystack = ascii_lowercase(fmt::format("{} {}", item.key, item.content));
  const size_t matches = static_cast<size_t>(std::count_if(words.begin(), words.end(), [&](std::string_view w) {
    return haystack.find(w) != std::string::npos;
  }));
  if (matches == 0) return std::nullopt;
  // For the query "my name please" and an item with key "name" and content "Ann", one of three
  // words is found and the score is about 0.33.
  return MemoryEntry{
      item.key,
      item.content,
      item.kind == StructuredKind::Entity ? MemoryKind::Entity : MemoryKind::Preference,
      static_cast<float>(matches) / static_cast<float>(words.size()),
      item.timestamp_ns,
  };
}

Status ReadItem(Reader& r, StructuredItem& out) {
  const Field fields[] = {
      {"key", [&](Reader& e) { return json::Assign(e.ReadString(), out.key); }},
      {"content", [&](Reader& e) { return json::Assign(e.ReadString(), out.content); }},
      {"kind",
       [&](Reader& e) -> Status {
         // The number read is an index into kKindNames, so the order of that array must agree with
         // the test for 0 here and the choice of index in WriteItems.
         auto kind = e.ReadUnitEnum(kKindNames);
         if (!kind) return std::unexpected(std::move(kind.error()));
         out.kind = *kind == 0 ? StructuredKind::Entity : StructuredKind::Preference;
         return {};
       }},
      {"timestamp_ns", [&](Reader& e) { return json::Assign(e.ReadU128(), out.timestamp_ns); }},
  };
  return json::ReadRecord(r, {"struct StructuredItem"}, fields);
}

std::string WriteItems(const StructuredItems& items) {
  json::Writer w(json::Writer::Style::kPretty);
  w.BeginObject();
  for (const auto& [key, item] : items) {
    w.Key(key);
    w.BeginObject();
    w.Key("key");
    w.String(item.key);
    w.Key("content");
    w.String(item.content);
    w.Key("kind");
    w.String(kKindNames[item.kind == StructuredKind::Entity ? 0 : 1]);
    w.Key("timestamp_ns");
    w.Uint128(item.timestamp_ns);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

StructuredMemory::StructuredMemory(std::filesystem::path dir) : dir_(std::move(dir)) {}

std::filesystem::path StructuredMemory::session_path(std::string_view session_id) const {
  return dir_ / "structured" / (memory_file_slug(session_id) + ".json");
}

std::expected<StructuredItems, std::string> StructuredMemory::load_items(
    std::string_view session_id) const {
  const std::filesystem::path path = session_path(session_id);
  Env* env = CurrentEnv();
  auto exists = env->Exists(path);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return StructuredItems{};

  auto text = env->ReadToString(path);
  if (!text) return std::unexpected(fmt::format("Failed to read structured memory: {}", text.error()));
  StructuredItems items;
  auto parsed = json::ReadDocument(*text, [&](Reader& r) {
    return json::ReadMap(r, "a map", [&](Reader& e, std::string&& key) {
      StructuredItem item;
      // One unreadable item fails the whole load, unlike a bad line in the sliding window's file;
      // record then stops before saving, so the file is left as it is.
      if (auto s = ReadItem(e, item); !s) return s;
      items.insert_or_assign(std::move(key), std::move(item));  // a repeated name: the last wins
      return Status{};
    });
  });
  if (!parsed) {
    return std::unexpected(fmt::format("Failed to parse structured memory: {}", parsed.error()));
  }
  return items;
}

MemoryStatus StructuredMemory::save_items(std::string_view session_id,
                                          const StructuredItems& items) const {
  return write_memory_file("structured memory", session_path(session_id), WriteItems(items));
}

MemoryStatus StructuredMemory::record(std::string_view session_id, std::string_view user_message,
                                      std::string_view /*assistant_message*/) {
  const std::string_view text = trim(user_message);
  const std::string lower = ascii_lowercase(text);
  const u128 now = now_nanos();

  std::vector<StructuredItem> found;
  // The key is fixed, so a session holds one name and a newer one replaces it.
  if (auto name = extract_after_prefix(text, lower, kNamePhrases)) {
    found.push_back({"name", std::string(*name), StructuredKind::Entity, now});
  }
  if (auto value = extract_after_prefix(text, lower, kPreferencePhrases)) {
    const std::vector<std::string_view> words = split_whitespace(*value);
    const std::string_view word = words.empty() ? std::string_view("value") : words.front();
    // Stamped one nanosecond after a name from the same message, so that the preference counts as
    // newer; the check avoids wrapping to zero.
    found.push_back({fmt::format("preference:{}", word), std::string(*value),
                     StructuredKind::Preference, now == kU128Max ? now : now + 1});
  }
  // A message without a known phrase ends here, before the file is touched.
  if (found.empty()) return {};

  auto items = load_items(session_id);
  if (!items) return std::unexpected(std::move(items.error()));
  for (StructuredItem& item : found) {
    // Copied, since the item is moved into the map and must keep its own key.
    std::string key = item.key;
    items->insert_or_assign(std::move(key), std::move(item));
  }
  return save_items(session_id, *items);
}

MemoryEntries StructuredMemory::recall(std::string_view session_id, std::string_view query,
                                       uint64_t limit) {
  auto items = load_items(session_id);
  if (!items) return std::unexpected(std::move(items.error()));

  // `words` holds views into this string, so it has to live until scoring is done.
  const std::string lowered = ascii_lowercase(query);
  std::vector<std::string_view> words;
  for (std::string_view piece : split_whitespace(lowered)) {
    std::string_view word = trim_non_alphanumeric(piece);
    // An empty word would be found in every item and distort the scores.
    if (!word.empty()) words.push_back(word);
  }

  std::vector<MemoryEntry> entries;
  for (const auto& [key, item] : *items) {
    if (auto entry = score_structured_item(words, item)) entries.push_back(std::move(*entry));
  }
  // Scores are finite shares of the words, so this comparison is a strict
  // weak order.
  std::stable_sort(entries.begin(), entries.end(), [](const MemoryEntry& a, const MemoryEntry& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.timestamp_ns > b.timestamp_ns;
  });
  // Comparing first makes the cast exact: the limit is then below a size_t value.
  if (entries.size() > limit) entries.resize(static_cast<size_t>(limit));
  return entries;
}

// record saves before it reports success, so there is nothing left to flush.
MemoryStatus StructuredMemory::flush(std::string_view /*session_id*/) { return {}; }

}  // namespace vesk
