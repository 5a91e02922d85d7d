// Adapters that make the host's handlers the core's interfaces: the model
// (`ForeignLlmAdapter`), host tools (`ForeignToolAdapter`), host memories
// (`ForeignMemoryAdapter` routed by `StaticMemoryRouter`), the custom loop
// (`ForeignLoopCallback`) and the step observer (`StepHandlerSink`).
//
// Each is immutable after construction and holds a shared reference to its
// handler; all of them run on the owning agent's worker thread. None turns a
// host failure into a value: a handler that throws unwinds through them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/agent_loop.h"
#include "core/agent/core.h"
#include "core/json/value.h"
#include "core/memory/types.h"
#include "core/tooling/types.h"
#include "host/handlers.h"

namespace vesk::host {

// The conversation text of write_handler_messages, kept from one call to
// the next: when the messages of a call begin with those of the previous
// call, only the messages after them are written (a conversation only grows
// within a turn, and a session's next turn begins with it). Any other
// conversation is written from its first differing message on. Keeps a copy
// of the last call's messages to tell. Not thread-safe.
class HandlerMessagesText {
 public:
  // The text of write_handler_messages(messages), byte for byte; valid
  // until the next call.
  std::string_view Update(const std::vector<LlmMessage>& messages);

 private:
  std::vector<LlmMessage> written_;
  std::vector<size_t> ends_;  // the size of text_ after each written message
  std::string text_;          // "[", the written messages joined by ",", "]"
};

// The model as the host's LLM handler: every call sends the agent's model
// text, the conversation and the tool list as JSON texts and reads the
// reply leniently, so a call never fails because of what the host returned.
// The conversation text is kept between calls (HandlerMessagesText).
class ForeignLlmAdapter final : public LlmProvider {
 public:
  // `model`: the agent's model text exactly as the host gave it.
  ForeignLlmAdapter(std::string model, std::shared_ptr<VeskLlmHandler> handler);

  LlmResult complete_with_tools(const std::vector<LlmMessage>& messages,
                                const std::vector<LlmToolSpec>& tools) override;
  // "python".
  std::string name() const override;

 private:
  const std::string model_;
  const std::shared_ptr<VeskLlmHandler> handler_;
  HandlerMessagesText messages_text_;
};

// The conversation as the LLM handler receives it: a compact array of
// {"role","content","tool_call_id"} objects in that key order, the id null
// when absent.
std::string write_handler_messages(const std::vector<LlmMessage>& messages);

// The reply of the LLM handler as a response. The exact form (read by
// read_llm_response) is taken unchanged. Anything else falls back: text
// that is not one JSON value becomes the content as it stands; another
// JSON value than an object gives empty content; an object gives its
// "content" string and one text per element of its "tool_calls" array (a
// string element is taken as its contents, any other element as its compact
// JSON text). A fallback response has finish reason "stop", the adapter's
// `model` and no usage.
LlmResponse read_handler_reply(std::string_view reply, std::string_view model);

// One host tool: its description and schema are the host's, every call goes
// to the host's tool handler.
class ForeignToolAdapter final : public Tool {
 public:
  ForeignToolAdapter(std::string name, std::string description, json::Value parameters,
                     std::shared_ptr<VeskToolHandler> handler);

  std::string_view name() const override { return name_; }
  std::string_view description() const override { return description_; }
  json::Value parameters() const override { return parameters_; }
  // Sends the arguments as compact JSON and the three directories as text
  // (invalid UTF-8 replaced by U+FFFD); the host's text is the output.
  std::string execute(const json::Value& arguments, const ToolContext& context) const override;

 private:
  const std::string name_;
  const std::string description_;
  const json::Value parameters_;
  const std::shared_ptr<VeskToolHandler> handler_;
};

// One named memory of the host: every operation goes to the memory handler
// with this name first. No operation reports a failure.
class ForeignMemoryAdapter final : public MemoryBackend {
 public:
  ForeignMemoryAdapter(std::string name, std::shared_ptr<VeskMemoryHandler> handler);

  std::string_view name() const override { return name_; }
  MemoryStatus record(std::string_view session_id, std::string_view user_message,
                      std::string_view assistant_message) override;
  // The host's entries, all of them, in the host's order; the limit is
  // passed clamped to 32 bits.
  MemoryEntries recall(std::string_view session_id, std::string_view query,
                       uint64_t limit) override;
  MemoryStatus flush(std::string_view session_id) override;
  MemoryStatus consolidate(std::string_view session_id) override;

 private:
  const std::string name_;
  const std::shared_ptr<VeskMemoryHandler> handler_;
};

// Routes every query to every named memory, in the given order (duplicates
// kept), with a limit of 6.
class StaticMemoryRouter final : public MemoryRouter {
 public:
  static constexpr uint64_t kLimit = 6;
  explicit StaticMemoryRouter(std::vector<std::string> memories);
  MemoryRoute route(std::string_view query) override;

 private:
  const std::vector<std::string> memories_;
};

// The custom loop's hook over the host's agent-loop handler: the request
// text goes to the handler unchanged, its reply comes back unchanged.
class ForeignLoopCallback final : public AgentLoopHook {
 public:
  explicit ForeignLoopCallback(std::shared_ptr<VeskAgentLoopHandler> handler);
  std::string run(std::string request) override;

 private:
  const std::shared_ptr<VeskAgentLoopHandler> handler_;
};

// The step callback of a run whose steps the host observes: each step goes
// to the host's step handler as it is recorded.
class StepHandlerSink {
 public:
  explicit StepHandlerSink(std::shared_ptr<VeskStepHandler> handler);
  void operator()(const ExecutionStep& step) const;

  // A StepCallback over a new sink.
  static StepCallback Make(std::shared_ptr<VeskStepHandler> handler);

 private:
  std::shared_ptr<VeskStepHandler> handler_;
};

}  // namespace vesk::host
