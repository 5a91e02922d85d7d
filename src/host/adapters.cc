/*
 * Implements the model, tool, memory, loop and step interfaces on top of handler objects supplied
 * by the host. Each adapter shares ownership of its handler, converts the arguments where needed,
 * calls the handler synchronously and converts any result back. The model path does more: it keeps
 * the message list serialised between calls and reads the reply leniently. Nothing here catches
 * what a handler throws, so it passes through to the caller.
 */
#include "host/adapters.h"

#include <algorithm>
#include <limits>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/util/text.h"

namespace vesk::host {

// ---- Model

ForeignLlmAdapter::ForeignLlmAdapter(std::string model, std::shared_ptr<VeskLlmHandler> handler)
    : model_(std::move(model)), handler_(std::move(handler)) {}

namespace {

void WriteHandlerMessage(json::Writer& w, const LlmMessage& m) {
  w.BeginObject();
  w.Key("role");
  w.String(llm_role_text(m.role));
  w.Key("content");
  w.String(m.content);
  w.Key("tool_call_id");
  w.OptionalString(m.tool_call_id);
  w.EndObject();
}

}  // namespace

std::string write_handler_messages(const std::vector<LlmMessage>& messages) {
  json::Writer w;
  w.BeginArray();
  for (const LlmMessage& m : messages) WriteHandlerMessage(w, m);
  w.EndArray();
  return w.Take();
}

// Reuses the text of the longest unchanged prefix and writes only what follows it. With
// single-letter elements, [A,B] has the ends 2 and 4; when B becomes C, the text is cut to length
// 2, leaving [A, and then ,C and ] are added. The returned view points into text_ and holds until
// the next Update.
std::string_view HandlerMessagesText::Update(const std::vector<LlmMessage>& messages) {
  const size_t common = std::min(written_.size(), messages.size());
  size_t kept = 0;
  while (kept < common && written_[kept] == messages[kept]) ++kept;
  written_.resize(kept);
  ends_.resize(kept);
  // Back to the end of the last kept message (or the opening bracket).
  text_.resize(kept == 0 ? 0 : ends_.back());
  if (kept == 0) text_.push_back('[');
  for (size_t i = kept; i < messages.size(); ++i) {
    // Compact arrays separate their elements with a bare ",".
    if (i > 0) text_.push_back(',');
    json::Writer w;
    WriteHandlerMessage(w, messages[i]);
    text_ += w.text();
    written_.push_back(messages[i]);
    // Taken before the closing bracket is added, so cutting back to an end also removes the old
    // bracket.
    ends_.push_back(text_.size());
  }
  text_.push_back(']');
  return text_;
}

// Tries the exact response form first, then settles for what it can find. A reply that is not
// JSON, such as hello, becomes the content as a whole. In an object, content counts only as a
// string and tool_calls only as an array; other types are ignored.
LlmResponse read_handler_reply(std::string_view reply, std::string_view model) {
  if (auto strict = read_llm_response(reply)) return std::move(*strict);
  LlmResponse response;
  response.finish_reason = "stop";
  response.model = std::string(model);
  auto value = json::ParseDocument(reply);
  if (!value) {
    response.content = std::string(reply);
    return response;
  }
  // JSON of another shape, such as 42, yields just the defaults set above.
  if (!value->is_object()) return response;
  auto content = value->find("content");
  if (content != value->end() && content->is_string()) {
    response.content = content->get<std::string>();
  }
  auto calls = value->find("tool_calls");
  if (calls != value->end() && calls->is_array()) {
    for (const json::Value& call : *calls) {
      // A string element is the JSON text of one call, as in the exact form.
      response.tool_calls.push_back(call.is_string() ? call.get<std::string>()
                                                     : json::ToCompact(call));
    }
  }
  return response;
}

LlmResult ForeignLlmAdapter::complete_with_tools(const std::vector<LlmMessage>& messages,
                                                 const std::vector<LlmToolSpec>& tools) {
  // The JSON writer cannot fail, so the "Failed to serialize ..." errors of
  // this call never arise.
  const std::string_view messages_json = messages_text_.Update(messages);
  // messages_json views the adapter's own text, so no other Update may run before the handler
  // returns.
  const std::string tools_json = write_llm_tool_specs(tools);
  const std::string reply = handler_->complete(model_, messages_json, tools_json);
  return read_handler_reply(reply, model_);
}

std::string ForeignLlmAdapter::name() const { return "python"; }

// ---- Tools

ForeignToolAdapter::ForeignToolAdapter(std::string name, std::string description,
                                       json::Value parameters,
                                       std::shared_ptr<VeskToolHandler> handler)
    : name_(std::move(name)),
      description_(std::move(description)),
      parameters_(std::move(parameters)),
      handler_(std::move(handler)) {}

std::string ForeignToolAdapter::execute(const json::Value& arguments,
                                        const ToolContext& context) const {
  // These locals back the views the handler receives. The paths are converted lossily because
  // native path bytes need not be valid UTF-8.
  const std::string arguments_json = json::ToCompact(arguments);
  const std::string agent_dir = lossy_utf8(context.agent_dir.native());
  const std::string workspace_dir = lossy_utf8(context.workspace_dir.native());
  const std::string sessions_dir = lossy_utf8(context.sessions_dir.native());
  return handler_->execute(name_, arguments_json, agent_dir, workspace_dir, sessions_dir);
}

// ---- Memory

ForeignMemoryAdapter::ForeignMemoryAdapter(std::string name,
                                           std::shared_ptr<VeskMemoryHandler> handler)
    : name_(std::move(name)), handler_(std::move(handler)) {}

// The handler returns nothing, so the empty status only says that it came back without throwing.
MemoryStatus ForeignMemoryAdapter::record(std::string_view session_id,
                                          std::string_view user_message,
                                          std::string_view assistant_message) {
  handler_->record(name_, session_id, user_message, assistant_message);
  return {};
}

MemoryEntries ForeignMemoryAdapter::recall(std::string_view session_id, std::string_view query,
                                           uint64_t limit) {
  // Clamping keeps a large limit large: 5000000000 becomes 4294967295, where a bare cast would
  // wrap to 705032704.
  const uint32_t clamped = static_cast<uint32_t>(
      std::min<uint64_t>(limit, std::numeric_limits<uint32_t>::max()));
  std::vector<VeskMemoryEntry> found = handler_->recall(name_, session_id, query, clamped);
  std::vector<MemoryEntry> entries;
  entries.reserve(found.size());
  for (VeskMemoryEntry& e : found) {
    // The host's kind numbers are one higher than MemoryKind's, so 1 becomes 0; both enums must
    // keep the same order.
    entries.push_back(MemoryEntry{std::move(e.key), std::move(e.content),
                                  static_cast<MemoryKind>(static_cast<int32_t>(e.kind) - 1),
                                  e.score, u128(e.timestamp_ns)});
  }
  return entries;
}

MemoryStatus ForeignMemoryAdapter::flush(std::string_view session_id) {
  handler_->flush(name_, session_id);
  return {};
}

MemoryStatus ForeignMemoryAdapter::consolidate(std::string_view session_id) {
  handler_->consolidate(name_, session_id);
  return {};
}

StaticMemoryRouter::StaticMemoryRouter(std::vector<std::string> memories)
    : memories_(std::move(memories)) {}

// The argument is ignored: every route names all the configured memories with the same limit.
MemoryRoute StaticMemoryRouter::route(std::string_view) { return MemoryRoute{memories_, kLimit}; }

// ---- Custom loop and steps

ForeignLoopCallback::ForeignLoopCallback(std::shared_ptr<VeskAgentLoopHandler> handler)
    : handler_(std::move(handler)) {}

std::string ForeignLoopCallback::run(std::string request) { return handler_->run(request); }

StepHandlerSink::StepHandlerSink(std::shared_ptr<VeskStepHandler> handler)
    : handler_(std::move(handler)) {}

void StepHandlerSink::operator()(const ExecutionStep& step) const { handler_->on_step(step); }

// Copies of the callback share one sink through the shared pointer. std::function needs a copyable
// target, which holding the handler by shared_ptr allows.
StepCallback StepHandlerSink::Make(std::shared_ptr<VeskStepHandler> handler) {
  return std::make_shared<std::function<void(ExecutionStep)>>(StepHandlerSink(std::move(handler)));
}

}  // namespace vesk::host
