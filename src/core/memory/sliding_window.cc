/*
 * Keeps a session's recent messages in a file of JSON lines and returns the newest as memory
 * entries. record loads the whole file, adds two messages, drops the oldest beyond the window and
 * writes everything back; recall loads the file and takes its tail. Both depend on the file being
 * in oldest-first order, since neither sorts. A line that does not parse is skipped, while an
 * error from opening or reading the file fails the operation.
 */
#include "core/memory/sliding_window.h"

#include <fmt/format.h>

#include <cstdint>

#include "core/json/record.h"
#include "core/json/writer.h"
#include "core/util/clock.h"
#include "core/util/fs.h"
#include "core/util/text.h"

namespace vesk {
namespace {

using json::Field;
using json::Reader;
using json::Status;

// One line as a message, or nullopt when it is not one (blank, not JSON,
// a missing or repeated key, a wrong type, anything after the value).
std::optional<StoredMessage> ParseLine(std::string_view line) {
  StoredMessage m;
  const Field fields[] = {
      {"role", [&](Reader& r) { return json::Assign(r.ReadString(), m.role); }},
      {"content", [&](Reader& r) { return json::Assign(r.ReadString(), m.content); }},
      {"timestamp_ns", [&](Reader& r) { return json::Assign(r.ReadU128(), m.timestamp_ns); }},
  };
  auto read = json::ReadDocument(line, [&](Reader& r) {
    return json::ReadRecord(r, {"struct StoredMessage"}, fields);
  });
  if (!read) return std::nullopt;
  return m;
}

void WriteLine(std::string& out, const StoredMessage& m) {
  // The compact style and the escaping of line feeds inside texts keep a message on one line,
  // which load_messages relies on when it splits at line feeds.
  json::Writer w(json::Writer::Style::kCompact);
  w.BeginObject();
  w.Key("role");
  w.String(m.role);
  w.Key("content");
  w.String(m.content);
  w.Key("timestamp_ns");
  w.Uint128(m.timestamp_ns);
  w.EndObject();
  out += w.text();
  out += '\n';
}

}  // namespace

SlidingWindowMemory::SlidingWindowMemory(std::filesystem::path dir, size_t window)
    : dir_(std::move(dir)), window_(window) {}

std::filesystem::path SlidingWindowMemory::session_path(std::string_view session_id) const {
  return dir_ / "sliding_window" / (memory_file_slug(session_id) + ".jsonl");
}

std::expected<std::vector<StoredMessage>, std::string> SlidingWindowMemory::load_messages(
    const std::filesystem::path& path) const {
  Env* env = CurrentEnv();
  auto exists = env->Exists(path);
  if (!exists) return std::unexpected(std::move(exists.error()));
  // No file means a session without messages yet, not a failure.
  if (!*exists) return std::vector<StoredMessage>{};

  auto file = env->NewSequentialFile(path);
  if (!file) {
    return std::unexpected(fmt::format("Failed to open sliding window memory: {}", file.error()));
  }
  auto bytes = (*file)->ReadAll();
  if (!bytes) {
    return std::unexpected(fmt::format("Failed to read sliding window memory: {}", bytes.error()));
  }
  if (!is_valid_utf8(*bytes)) {
    return std::unexpected(fmt::format("Failed to read sliding window memory: {}", kInvalidUtf8Error));
  }

  std::vector<StoredMessage> messages;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a line feed takes all that remains, which ends the loop.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto m = ParseLine(line)) messages.push_back(std::move(*m));
  }
  return messages;
}

MemoryStatus SlidingWindowMemory::save_messages(const std::filesystem::path& path,
                                                const std::vector<StoredMessage>& messages) const {
  std::string text;
  for (const StoredMessage& m : messages) WriteLine(text, m);
  return write_memory_file("sliding window memory", path, text);
}

MemoryStatus SlidingWindowMemory::record(std::string_view session_id,
                                         std::string_view user_message,
                                         std::string_view assistant_message) {
  const std::filesystem::path path = session_path(session_id);
  auto messages = load_messages(path);
  // Stopping here keeps a file that could not be read from being overwritten with just the new
  // exchange.
  if (!messages) return std::unexpected(std::move(messages.error()));

  const u128 now = now_nanos();
  // The reply is stamped one nanosecond later, so a newest-first sort among equal scores puts it
  // ahead of the user's message. At the largest value the stamp stays put, since adding one would
  // wrap to zero.
  const u128 next = now == kU128Max ? now : now + 1;
  messages->push_back({"user", std::string(user_message), now});
  messages->push_back({"assistant", std::string(assistant_message), next});

  // Two messages per exchange: a window of 10 keeps 20, so 20 stored plus 2 new drops the first 2.
  // A window too large to double gives the largest size instead of a wrapped, small one.
  const size_t keep = window_ > SIZE_MAX / 2 ? SIZE_MAX : 2 * window_;
  if (messages->size() > keep) {
    messages->erase(messages->begin(),
                    messages->begin() + static_cast<std::ptrdiff_t>(messages->size() - keep));
  }
  return save_messages(path, *messages);
}

MemoryEntries SlidingWindowMemory::recall(std::string_view session_id,
                                          std::string_view /*query*/, uint64_t limit) {
  auto messages = load_messages(session_path(session_id));
  if (!messages) return std::unexpected(std::move(messages.error()));

  const size_t n = limit < messages->size() ? static_cast<size_t>(limit) : messages->size();
  std::vector<MemoryEntry> entries;
  entries.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Picks from the tail, oldest first: with 20 messages and a limit of 3, indexes 17, 18 and 19
    // become recent-0 to recent-2. The ids are thus positions in this one result, not lasting
    // names.
    StoredMessage& m = (*messages)[messages->size() - n + i];
    entries.push_back({fmt::format("recent-{}", i), fmt::format("{}: {}", m.role, m.content),
                       MemoryKind::Recent, kScore, m.timestamp_ns});
  }
  return entries;
}

// record has already written the file, so nothing is waiting here.
MemoryStatus SlidingWindowMemory::flush(std::string_view /*session_id*/) { return {}; }

}  // namespace vesk
