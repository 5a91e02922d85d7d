// Conversation messages and session files.
//
// A conversation is an ordered list of `Message`; between turns it lives in
// one pretty JSON file per session (an array of message objects).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "core/llm/provider.h"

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
// nothing when the element is not a usable message.
std::optional<Message> message_from_json(const json::Value& value, size_t index);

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

}  // namespace vesk
