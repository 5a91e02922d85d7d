// Conversation messages and session files.
//
// A conversation is an ordered list of `Message`; between turns it lives in
// one pretty JSON file per session (an array of message objects).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "core/llm/provider.h"
#include "core/util/fs.h"
#include "core/util/recent.h"

namespace vesk {

struct Message {
  std::string message_id;
  std::string sender;
  json::Value payload;
  std::optional<std::string> prev_message_id;

  // A new message with id "msg-{nanos}"; the sender is the payload's string
  // "role" member, else "assistant".
  static Message New(json::Value payload, std::optional<std::string> prev_message_id);

  // {"message_id","payload","prev_message_id" (only when present),"sender"}.
  json::Value to_json() const;

  bool operator==(const Message&) const = default;
};

using Conversation = std::vector<Message>;

// Appends a message made from `payload`, chained to the last message's id.
void push_message(Conversation& conversation, json::Value payload);

// Reads one element of a session file (its 0-based position is `index`);
// nothing when the element is not a usable message. The second form takes
// the payload (or, for the legacy form, the whole element) out of `value`
// instead of copying it; `value` is left unspecified when a message is made.
std::optional<Message> message_from_json(const json::Value& value, size_t index);
std::optional<Message> message_from_json(json::Value&& value, size_t index);

// The model's view of a message: nothing unless the payload is a non-empty
// object whose "role" is "system", "user", "assistant" or "tool".
std::optional<LlmMessage> llm_message_from_payload(const Message& message);

// sessions_dir / (slugify(session_id) + ".json"). Touches no file.
std::filesystem::path session_file_path(const std::filesystem::path& sessions_dir,
                                        std::string_view session_id);

// Loads a session's conversation; a missing file is a new, empty session.
// Failures read "Session state error: {}".
std::expected<Conversation, std::string> load_session(
    const std::filesystem::path& sessions_dir, std::string_view session_id);

// Writes the session file whole (pretty JSON array). Failures: "Failed to
// create session directory: {}", "Failed to write session state: {}".
std::expected<void, std::string> write_session_file(
    const std::filesystem::path& sessions_dir, std::string_view session_id,
    const Conversation& conversation);

// The text of a session file: the pretty JSON array of the messages'
// JSON forms, "[]" when there is none.
std::string session_file_text(const Conversation& conversation);

// What an agent keeps of its sessions between turns, so that a turn reads
// and writes in proportion to what it adds rather than to the session's
// length. Load and Write have exactly the results and effects of
// load_session and write_session_file; the cache only spares work:
//
// - Load hands out the conversation kept from the previous turn, without
//   reading the file, only while the file's identity (device, inode, size,
//   modification and change times; Env::Stat) is the one it had right after
//   this cache last wrote it, as taken from the file written (Env::WriteFile)
//   rather than by the name, so that another writer's file renamed over it
//   in the meantime is never taken for this cache's. Any other state of the
//   file (edited, replaced, removed, or no identity to be had) is read and
//   parsed as load_session does, with the same error texts.
// - Write extends the text it last wrote with the messages added since,
//   instead of writing every message again, while the conversation is the
//   one Load handed out, grown only at its end. Whatever it writes is
//   byte for byte what write_session_file would write.
// - Keep takes the conversation back at the end of a turn, once the file
//   holds it; only then can the next Load skip the read. It is kept only when
//   reading the file back would give exactly these messages.
//
// A conversation handed out by Load must only grow at its end, or be
// replaced whole, which its holder reports with Replaced. At most
// `capacity` sessions are kept, the least recently used dropped first; a
// capacity of 0 keeps nothing. Not thread-safe: one agent's worker uses it.
class SessionCache {
 public:
  static constexpr size_t kDefaultCapacity = 4;

  explicit SessionCache(size_t capacity = kDefaultCapacity) : entries_(capacity) {}

  std::expected<Conversation, std::string> Load(const std::filesystem::path& sessions_dir,
                                                std::string_view session_id);
  std::expected<void, std::string> Write(const std::filesystem::path& sessions_dir,
                                         std::string_view session_id,
                                         const Conversation& conversation);
  void Keep(const std::filesystem::path& sessions_dir, std::string_view session_id,
            Conversation&& conversation);
  // The conversation handed out for this session was replaced whole: the
  // next Write writes every message.
  void Replaced(const std::filesystem::path& sessions_dir, std::string_view session_id);

  // The number of sessions with something kept.
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::filesystem::path path;
    // The file's identity right after this cache last wrote or read it.
    std::optional<FileIdentity> identity;
    // The text last written, holding the first `written` messages of the
    // conversation handed out; meaningful only when `text_valid`.
    std::string text;
    bool text_valid = false;
    // Whether reading `text` back gives exactly the messages written.
    bool reads_back = false;
    size_t written = 0;
    std::string last_id;  // message_id of the last message written
    // The conversation the file holds, between turns.
    std::optional<Conversation> kept;
    // Load handed the conversation out and Keep has not taken it back.
    bool lent = false;
  };

  RecentByPath<Entry> entries_;
};

}  // namespace vesk
