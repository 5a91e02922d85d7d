#include "core/message/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <utility>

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

namespace {

// message_from_json over a value that it may copy from (T = const Value&)
// or move from (T = Value&&).
template <class T>
std::optional<Message> MessageFromJson(T&& value, size_t index) {
  if (!value.is_object() || value.empty()) return std::nullopt;
  auto payload = value.find("payload");
  if (payload != value.end()) {
    Message m;
    const std::string* id = StringMember(value, "message_id");
    m.message_id = id != nullptr ? *id : fmt::format("legacy-msg-{}", index);
    if (const std::string* prev = StringMember(value, "prev_message_id")) {
      m.prev_message_id = *prev;
    }
    if (const std::string* sender = StringMember(value, "sender")) {
      m.sender = *sender;
    } else if (const std::string* role = StringMember(*payload, "role")) {
      m.sender = *role;
    } else {
      m.sender = "assistant";
    }
    if constexpr (std::is_const_v<std::remove_reference_t<T>>) {
      m.payload = *payload;
    } else {
      m.payload = std::move(*payload);
    }
    return m;
  }
  if (const std::string* role = StringMember(value, "role")) {
    Message m;
    m.message_id = fmt::format("legacy-msg-{}", index);
    m.sender = *role;
    m.payload = std::forward<T>(value);
    return m;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Message> message_from_json(const json::Value& value, size_t index) {
  return MessageFromJson(value, index);
}

std::optional<Message> message_from_json(json::Value&& value, size_t index) {
  return MessageFromJson(std::move(value), index);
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

namespace {

std::unexpected<std::string> SessionError(std::string_view text) {
  return std::unexpected(fmt::format("Session state error: {}", text));
}

// The session file's bytes as load_session reads them: one JSON array whose
// elements all read as messages. The bytes must be UTF-8; since the reader
// accepts non-ASCII bytes only inside strings, where it checks them, a text
// that parses is UTF-8 and the whole text is scanned only when the parse
// failed, to tell a read error from a parse error as a check up front would.
std::expected<Conversation, std::string> ParseSessionText(const std::string& bytes) {
  Conversation conversation;
  bool decoded = true;
  auto parsed = json::ReadDocument(bytes, [&](json::Reader& reader) {
    size_t index = 0;
    return json::ReadSeq(reader, "a sequence", [&](json::Reader& element) -> json::Status {
      auto value = element.ReadValue();
      if (!value) return std::unexpected(value.error());
      // After a bad element the rest is still parsed: a syntax error later
      // in the text wins over the decode failure.
      if (decoded) {
        if (auto message = message_from_json(std::move(*value), index)) {
          conversation.push_back(std::move(*message));
        } else {
          decoded = false;
        }
      }
      ++index;
      return {};
    });
  });
  if (!parsed) {
    if (!is_valid_utf8(bytes)) {
      return SessionError(fmt::format("Failed to read session state: {}", kInvalidUtf8Error));
    }
    return SessionError(fmt::format("Failed to parse session state: {}", parsed.error()));
  }
  if (!decoded) return SessionError("Failed to decode session messages.");
  return conversation;
}

// load_session, with the identity of the file that was read when it could
// be told and did not change while it was read.
std::expected<Conversation, std::string> LoadSessionFile(const std::filesystem::path& path,
                                                         std::optional<FileIdentity>* identity) {
  Env* env = CurrentEnv();
  auto exists = env->Exists(path);
  if (!exists) {
    return SessionError(fmt::format("Failed to check session state: {}", exists.error()));
  }
  if (!*exists) return Conversation{};
  std::expected<FileIdentity, std::string> before;
  if (identity != nullptr) before = env->Stat(path);
  auto bytes = env->ReadBytes(path);
  if (!bytes) return SessionError(fmt::format("Failed to read session state: {}", bytes.error()));
  auto conversation = ParseSessionText(*bytes);
  if (conversation && identity != nullptr && before) {
    auto after = env->Stat(path);
    if (after && *after == *before) *identity = *after;
  }
  return conversation;
}

// A message's JSON form (Message::to_json) written straight from its fields,
// members in byte order of their keys.
void WriteMessage(json::Writer& w, const Message& m) {
  w.BeginObject();
  w.Key("message_id");
  w.String(m.message_id);
  w.Key("payload");
  w.Json(m.payload);
  if (m.prev_message_id) {
    w.Key("prev_message_id");
    w.String(*m.prev_message_id);
  }
  w.Key("sender");
  w.String(m.sender);
  w.EndObject();
}

// Renders the messages of `conversation` from `from` on and adds them to
// `text`, the session file text of the messages before `from` (at least
// one), as the pretty writer would have written them all.
void ExtendSessionText(std::string& text, const Conversation& conversation, size_t from) {
  text.resize(text.size() - 2);  // the array's closing "\n]"
  for (size_t i = from; i < conversation.size(); ++i) {
    // An array holding just this message gives "[\n  {...}": the element
    // with the line break and indentation before it.
    json::Writer w(json::Writer::Style::kPretty);
    w.BeginArray();
    WriteMessage(w, conversation[i]);
    text += ',';
    text.append(w.text(), 1);
  }
  text += "\n]";
}

// Whether the reader takes back exactly `piece`, the session file text of
// the messages of `conversation` from `from` on: it must be UTF-8, and each
// payload, two levels down (the array, the message), must stay within the
// reader's nesting limit. Everything else the writer writes reads back as
// the same value.
bool ReadsBack(std::string_view piece, const Conversation& conversation, size_t from) {
  constexpr size_t kPayloadDepthLimit = json::kMaxNestingDepth - 2;
  if (!is_valid_utf8(piece)) return false;
  for (size_t i = from; i < conversation.size(); ++i) {
    if (json::NestingDepth(conversation[i].payload, kPayloadDepthLimit) > kPayloadDepthLimit) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::expected<Conversation, std::string> load_session(
    const std::filesystem::path& sessions_dir, std::string_view session_id) {
  return LoadSessionFile(session_file_path(sessions_dir, session_id), nullptr);
}

std::string session_file_text(const Conversation& conversation) {
  json::Writer w(json::Writer::Style::kPretty);
  w.BeginArray();
  for (const Message& m : conversation) WriteMessage(w, m);
  w.EndArray();
  return w.Take();
}

namespace {

// write_session_file's steps with the text already made. When `identity`
// is given, it receives the identity of the file written, as WriteFile
// tells it.
std::expected<void, std::string> WriteSessionText(const std::filesystem::path& path,
                                                  std::string_view text,
                                                  std::optional<FileIdentity>* identity = nullptr) {
  Env* env = CurrentEnv();
  if (path.has_parent_path()) {
    if (auto made = env->CreateDirAll(path.parent_path()); !made) {
      return std::unexpected(fmt::format("Failed to create session directory: {}", made.error()));
    }
  }
  if (auto written = env->WriteFile(path, text, identity); !written) {
    return std::unexpected(fmt::format("Failed to write session state: {}", written.error()));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> write_session_file(
    const std::filesystem::path& sessions_dir, std::string_view session_id,
    const Conversation& conversation) {
  return WriteSessionText(session_file_path(sessions_dir, session_id),
                          session_file_text(conversation));
}

// ---- SessionCache.

std::expected<Conversation, std::string> SessionCache::Load(
    const std::filesystem::path& sessions_dir, std::string_view session_id) {
  const std::filesystem::path path = session_file_path(sessions_dir, session_id);
  if (Entry* entry = entries_.Find(path); entry != nullptr && entry->kept && entry->identity) {
    auto identity = CurrentEnv()->Stat(path);
    if (identity && *identity == *entry->identity) {
      Conversation conversation = std::move(*entry->kept);
      entry->kept.reset();
      entry->lent = true;
      return conversation;
    }
  }
  std::optional<FileIdentity> identity;
  auto conversation = LoadSessionFile(path, &identity);
  if (!conversation) {
    entries_.Erase(path);
    return conversation;
  }
  // What was kept of an earlier state of the file is of no use any more.
  if (Entry* entry = entries_.FindOrAdd(path)) {
    *entry = Entry{};
    entry->path = path;
    entry->identity = identity;
    entry->lent = true;
  }
  return conversation;
}

std::expected<void, std::string> SessionCache::Write(const std::filesystem::path& sessions_dir,
                                                     std::string_view session_id,
                                                     const Conversation& conversation) {
  const std::filesystem::path path = session_file_path(sessions_dir, session_id);
  Entry* entry = entries_.FindOrAdd(path);
  if (entry == nullptr) return WriteSessionText(path, session_file_text(conversation));

  const bool extends = entry->lent && entry->text_valid && entry->written > 0 &&
                       conversation.size() >= entry->written &&
                       conversation[entry->written - 1].message_id == entry->last_id;
  if (extends) {
    const size_t old_size = entry->text.size();
    ExtendSessionText(entry->text, conversation, entry->written);
    // The new messages start after the old text's "\n]" was cut and ",".
    entry->reads_back =
        entry->reads_back &&
        ReadsBack(std::string_view(entry->text).substr(old_size - 1), conversation, entry->written);
  } else {
    entry->text = session_file_text(conversation);
    entry->reads_back = ReadsBack(entry->text, conversation, 0);
  }
  entry->written = conversation.size();
  entry->last_id = conversation.empty() ? std::string() : conversation.back().message_id;
  entry->text_valid = true;
  // A conversation written while none was handed out replaces what the
  // file held; anything kept of it is stale.
  if (!entry->lent) entry->kept.reset();

  // The identity comes from the file this write made, not from a look at
  // the name afterwards, which could find another writer's file there and
  // take it for this conversation.
  auto written = WriteSessionText(path, entry->text, &entry->identity);
  if (!written) {
    // The file may still hold an earlier text: nothing kept may stand for it.
    entry->text_valid = false;
    entry->identity.reset();
    entry->kept.reset();
    return written;
  }
  return {};
}

void SessionCache::Keep(const std::filesystem::path& sessions_dir, std::string_view session_id,
                        Conversation&& conversation) {
  const std::filesystem::path path = session_file_path(sessions_dir, session_id);
  Entry* entry = entries_.Find(path);
  if (entry == nullptr) return;
  const bool holds = entry->lent && entry->text_valid && entry->reads_back && entry->identity &&
                     entry->written == conversation.size() &&
                     (conversation.empty() || conversation.back().message_id == entry->last_id);
  if (!holds) {
    entries_.Erase(path);
    return;
  }
  entry->kept = std::move(conversation);
  entry->lent = false;
}

void SessionCache::Replaced(const std::filesystem::path& sessions_dir,
                            std::string_view session_id) {
  Entry* entry = entries_.Find(session_file_path(sessions_dir, session_id));
  if (entry != nullptr) entry->text_valid = false;
}

}  // namespace vesk
