#include "core/message/message.h"

#include <fmt/format.h>

#include "core/json/reader.h"
#include "core/json/record.h"
#include "core/json/writer.h"
#include "core/util/clock.h"
#include "core/util/fs.h"
#include "core/util/text.h"

namespace vesk {
namespace {

const std::string* StringMember(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

Message Message::New(json::Value payload, std::optional<std::string> prev_message_id) {
  Message m;
  m.message_id = make_id("msg-");
  const std::string* role = StringMember(payload, "role");
  m.sender = role != nullptr ? *role : "assistant";
  m.payload = std::move(payload);
  m.prev_message_id = std::move(prev_message_id);
  return m;
}

json::Value Message::to_json() const {
  json::Value out = json::Value::object();
  out["message_id"] = message_id;
  out["sender"] = sender;
  out["payload"] = payload;
  if (prev_message_id) out["prev_message_id"] = *prev_message_id;
  return out;
}

void push_message(Conversation& conversation, json::Value payload) {
  std::optional<std::string> prev;
  if (!conversation.empty()) prev = conversation.back().message_id;
  conversation.push_back(Message::New(std::move(payload), std::move(prev)));
}

std::optional<Message> message_from_json(const json::Value& value, size_t index) {
  if (!value.is_object() || value.empty()) return std::nullopt;
  const std::string legacy_id = fmt::format("legacy-msg-{}", index);
  auto payload = value.find("payload");
  if (payload != value.end()) {
    Message m;
    const std::string* id = StringMember(value, "message_id");
    m.message_id = id != nullptr ? *id : legacy_id;
    if (const std::string* prev = StringMember(value, "prev_message_id")) {
      m.prev_message_id = *prev;
    }
    m.payload = *payload;
    if (const std::string* sender = StringMember(value, "sender")) {
      m.sender = *sender;
    } else if (const std::string* role = StringMember(m.payload, "role")) {
      m.sender = *role;
    } else {
      m.sender = "assistant";
    }
    return m;
  }
  if (const std::string* role = StringMember(value, "role")) {
    Message m;
    m.message_id = legacy_id;
    m.sender = *role;
    m.payload = value;
    return m;
  }
  return std::nullopt;
}

std::optional<LlmMessage> llm_message_from_payload(const Message& message) {
  const json::Value& payload = message.payload;
  if (!payload.is_object() || payload.empty()) return std::nullopt;
  const std::string* role = StringMember(payload, "role");
  if (role == nullptr) return std::nullopt;
  LlmMessage out;
  if (*role == "system") {
    out.role = LlmRole::System;
  } else if (*role == "user") {
    out.role = LlmRole::User;
  } else if (*role == "assistant") {
    out.role = LlmRole::Assistant;
  } else if (*role == "tool") {
    out.role = LlmRole::Tool;
  } else {
    return std::nullopt;
  }
  if (const std::string* content = StringMember(payload, "content")) out.content = *content;
  if (const std::string* id = StringMember(payload, "tool_call_id")) out.tool_call_id = *id;
  return out;
}

std::filesystem::path session_file_path(const std::filesystem::path& sessions_dir,
                                        std::string_view session_id) {
  return sessions_dir / (slugify(session_id) + ".json");
}

std::expected<Conversation, std::string> load_session(
    const std::filesystem::path& sessions_dir, std::string_view session_id) {
  auto fail = [](std::string text) {
    return std::unexpected(fmt::format("Session state error: {}", text));
  };
  const std::filesystem::path path = session_file_path(sessions_dir, session_id);
  Env* env = CurrentEnv();
  auto exists = env->Exists(path);
  if (!exists) return fail(fmt::format("Failed to check session state: {}", exists.error()));
  if (!*exists) return Conversation{};
  auto text = env->ReadToString(path);
  if (!text) return fail(fmt::format("Failed to read session state: {}", text.error()));
  std::vector<json::Value> elements;
  auto parsed = json::ReadDocument(*text, [&](json::Reader& reader) {
    return json::ReadSeq(reader, "a sequence", [&](json::Reader& element) -> json::Status {
      auto value = element.ReadValue();
      if (!value) return std::unexpected(value.error());
      elements.push_back(std::move(*value));
      return {};
    });
  });
  if (!parsed) return fail(fmt::format("Failed to parse session state: {}", parsed.error()));
  Conversation conversation;
  for (size_t i = 0; i < elements.size(); ++i) {
    auto message = message_from_json(elements[i], i);
    if (!message) return fail("Failed to decode session messages.");
    conversation.push_back(std::move(*message));
  }
  return conversation;
}

std::expected<void, std::string> write_session_file(
    const std::filesystem::path& sessions_dir, std::string_view session_id,
    const Conversation& conversation) {
  const std::filesystem::path path = session_file_path(sessions_dir, session_id);
  Env* env = CurrentEnv();
  if (path.has_parent_path()) {
    if (auto made = env->CreateDirAll(path.parent_path()); !made) {
      return std::unexpected(fmt::format("Failed to create session directory: {}", made.error()));
    }
  }
  json::Writer w(json::Writer::Style::kPretty);
  w.BeginArray();
  for (const Message& m : conversation) w.Json(m.to_json());
  w.EndArray();
  if (auto written = env->WriteFile(path, w.text()); !written) {
    return std::unexpected(fmt::format("Failed to write session state: {}", written.error()));
  }
  return {};
}

}  // namespace vesk
