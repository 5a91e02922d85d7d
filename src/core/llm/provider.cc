/*
 * Writes model messages and tool descriptions as compact JSON, reads a model's reply back into an
 * LlmResponse, and supplies the default bodies of LlmProvider. Writing goes through json::Writer,
 * where the order of the Key and value calls is the order in the output. Reading is driven by a
 * table that pairs a key with a lambda storing into a captured local, and ReadRecord gets that
 * table inside ReadDocument. A failed read comes back as error text in place of a value.
 */
#include "core/llm/provider.h"

#include <fmt/format.h>

#include "core/json/record.h"

namespace vesk {

using json::Field;
using json::Reader;
using json::RecordSpec;
using json::Status;

std::string_view llm_role_text(LlmRole role) {
  switch (role) {
    case LlmRole::System:
      return "System";
    case LlmRole::User:
      return "User";
    case LlmRole::Assistant:
      return "Assistant";
    case LlmRole::Tool:
      return "Tool";
  }
  // Reached only if `role` holds a value outside the four enumerators, for instance after a cast;
  // the function then still returns a text instead of running off its end.
  return "User";
}

void write_llm_message(json::Writer& w, const LlmMessage& message) {
  w.BeginObject();
  w.Key("role");
  w.String(llm_role_text(message.role));
  w.Key("content");
  w.String(message.content);
  if (message.tool_call_id) {
    w.Key("tool_call_id");
    w.String(*message.tool_call_id);
  }
  w.EndObject();
}

std::string write_llm_messages(const std::vector<LlmMessage>& messages) {
  json::Writer w;
  w.BeginArray();
  for (const LlmMessage& m : messages) write_llm_message(w, m);
  w.EndArray();
  return w.Take();
}

std::string write_llm_tool_specs(const std::vector<LlmToolSpec>& tools) {
  json::Writer w;
  w.BeginArray();
  for (const LlmToolSpec& t : tools) {
    w.BeginObject();
    w.Key("name");
    w.String(t.name);
    w.Key("description");
    w.OptionalString(t.description);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

namespace {

Status ReadOptionalU32(Reader& r, std::optional<uint32_t>& out) {
  return json::ReadOptional<uint32_t>(r, out, [](Reader& e) { return e.ReadU32("u32"); });
}

Status ReadUsage(Reader& r, std::optional<LlmUsage>& out) {
  // The result has two layers: an outer error, and inside it a flag telling whether a null was
  // read.
  auto null = r.ReadNull();
  if (!null) return std::unexpected(null.error());
  if (*null) {
    out.reset();
    return {};
  }
  // Filled as a local and copied to `out` after the whole record has been read, so a failed read
  // leaves `out` as it was.
  LlmUsage usage;
  const Field fields[] = {
      {"prompt_tokens", [&](Reader& e) { return ReadOptionalU32(e, usage.prompt_tokens); },
       Field::kOptional},
      {"completion_tokens",
       [&](Reader& e) { return ReadOptionalU32(e, usage.completion_tokens); }, Field::kOptional},
      {"total_tokens", [&](Reader& e) { return ReadOptionalU32(e, usage.total_tokens); },
       Field::kOptional},
  };
  if (auto s = json::ReadRecord(r, RecordSpec{"struct LlmUsage"}, fields); !s) return s;
  out = usage;
  return {};
}

}  // namespace

std::expected<LlmResponse, std::string> read_llm_response(std::string_view text) {
  LlmResponse response;
  // The lambdas hold `response` by reference, so the table is usable only while this call runs.
  const Field fields[] = {
      {"content", [&](Reader& r) { return json::Assign(r.ReadString(), response.content); }},
      {"usage", [&](Reader& r) { return ReadUsage(r, response.usage); }, Field::kOptional},
      {"tool_calls", [&](Reader& r) { return json::ReadStringList(r, response.tool_calls); }},
      {"model", [&](Reader& r) { return json::Assign(r.ReadString(), response.model); }},
      {"finish_reason",
       [&](Reader& r) {
         return json::ReadOptional<std::string>(r, response.finish_reason,
                                                [](Reader& e) { return e.ReadString(); });
       },
       Field::kOptional},
  };
  auto result = json::ReadDocument(text, [&](Reader& r) {
    return json::ReadRecord(r, RecordSpec{"struct LlmResponse"}, fields);
  });
  if (!result) return std::unexpected(result.error());
  return response;
}

std::string LlmError::display() const {
  return fmt::format("{}: {}", kind == Kind::Config ? "Config error" : "Provider error", text);
}

LlmResult LlmProvider::complete(const std::vector<LlmMessage>& messages) {
  // Goes through the virtual call, so a subclass that implements complete_with_tools gets this
  // form too.
  return complete_with_tools(messages, {});
}

std::expected<std::vector<std::string>, LlmError> LlmProvider::stream(
    const std::vector<LlmMessage>&) {
  // An empty success, not an error.
  return std::vector<std::string>{};
}

std::vector<std::string> LlmProvider::list_models() { return {}; }

}  // namespace vesk
