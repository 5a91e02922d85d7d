// The model interface and its records.
//
// The messages and tool descriptions sent to a model with their JSON forms,
// the model's reply and its reader, the model's failure values, and
// `LlmProvider`, through which the agent (and the summary memory store)
// reach a model. Plain values; nothing here knows about agents.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "core/json/writer.h"

namespace vesk {

enum class LlmRole { System, User, Assistant, Tool };

// "System", "User", "Assistant", "Tool".
std::string_view llm_role_text(LlmRole role);

// One message as the model sees it.
struct LlmMessage {
  LlmRole role = LlmRole::User;
  std::string content;
  std::optional<std::string> tool_call_id;

  bool operator==(const LlmMessage&) const = default;
};

// One tool as described to the model; no parameter schema is sent.
struct LlmToolSpec {
  std::string name;
  std::optional<std::string> description;
};

// Compact JSON: {"role":..,"content":..[,"tool_call_id":..]} in that order;
// an absent tool call id is left out.
void write_llm_message(json::Writer& w, const LlmMessage& message);
// Compact JSON arrays ("[]" when empty).
std::string write_llm_messages(const std::vector<LlmMessage>& messages);
std::string write_llm_tool_specs(const std::vector<LlmToolSpec>& tools);

// Token counts of one model call; carried, never looked at.
struct LlmUsage {
  std::optional<uint32_t> prompt_tokens;
  std::optional<uint32_t> completion_tokens;
  std::optional<uint32_t> total_tokens;

  bool operator==(const LlmUsage&) const = default;
};

// The model's reply to one call.
struct LlmResponse {
  std::string content;
  std::optional<LlmUsage> usage;
  std::vector<std::string> tool_calls;  // JSON text of each requested call
  std::string model;
  std::optional<std::string> finish_reason;

  bool operator==(const LlmResponse&) const = default;
};

// Reads the reply form of the host's model handler: one object (or a
// five-element array) with "content", "usage", "tool_calls", "model",
// "finish_reason". Returns the error text with its place on failure.
std::expected<LlmResponse, std::string> read_llm_response(std::string_view text);

// The failure of a model call.
struct LlmError {
  enum class Kind { Config, Provider };
  Kind kind = Kind::Provider;
  std::string text;

  static LlmError Config(std::string text) { return {Kind::Config, std::move(text)}; }
  static LlmError Provider(std::string text) { return {Kind::Provider, std::move(text)}; }
  // "Config error: {}" or "Provider error: {}".
  std::string display() const;
};

using LlmResult = std::expected<LlmResponse, LlmError>;

// The model interface. Held by the agent as a shared object; calls run on the
// agent's worker thread, one at a time, and each returns exactly once. The
// provider keeps no conversation state: every call carries all messages.
class LlmProvider {
 public:
  virtual ~LlmProvider() = default;
  // A call without tools; by default complete_with_tools with none.
  virtual LlmResult complete(const std::vector<LlmMessage>& messages);
  // Streaming is not used by the runtime; the default yields nothing.
  virtual std::expected<std::vector<std::string>, LlmError> stream(
      const std::vector<LlmMessage>& messages);
  virtual LlmResult complete_with_tools(const std::vector<LlmMessage>& messages,
                                        const std::vector<LlmToolSpec>& tools) = 0;
  virtual std::string name() const = 0;
  // Listing is not used by the runtime; the default is empty.
  virtual std::vector<std::string> list_models();
};

}  // namespace vesk
