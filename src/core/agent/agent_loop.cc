/*
 * Runs one turn of an agent with either of two strategies: a built-in loop of model and tool
 * calls, or a hook that receives the run as JSON text and answers with text. The public run
 * variants all end in the strategy's run_loop, which goes through RunTurn to prepare the
 * conversation, drive the turn and hand the conversation to the session cache. In the built-in
 * loop, RunStep makes one model call, runs the tools it asks for and reports an outcome, which
 * DriveDefaultLoop turns into steps, phases and saves. Both drivers change the conversation in
 * place and close the turn with persist_turn.
 */
#include "core/agent/agent_loop.h"

#include <fmt/format.h>

#include "core/agent/agent.h"
#include "core/agent/tool_text.h"
#include "core/json/reader.h"
#include "core/json/record.h"
#include "core/json/writer.h"
#include "core/util/log.h"
#include "core/util/text.h"

namespace vesk {
namespace {

constexpr std::string_view kLogTarget = "vesk_next::agent::agent_loop";

json::Value AssistantPayload(std::string content) {
  json::Value payload = json::Value::object();
  payload["role"] = "assistant";
  payload["content"] = std::move(content);
  return payload;
}

struct ToolExecution {
  std::string name;
  std::string output;
  std::optional<std::string> id;
  json::Value arguments;
};

// What one RunStep came to. `names` and `executions` are filled only for Continue, with one entry
// per call in the order the calls ran.
struct StepOutcome {
  enum class Kind { Final, Retry, Continue } kind;
  std::string text;  // Final: the content; Retry: the reason
  std::vector<std::string> names;
  std::vector<ToolExecution> executions;
};

// The definitions are an object keyed by tool name. A tool whose definition has no text
// description is still offered to the model, just without one.
std::vector<LlmToolSpec> ToolSpecs(const ToolRegistry& tools) {
  std::vector<LlmToolSpec> specs;
  json::Value definitions = tool_definitions(tools);
  for (auto it = definitions.begin(); it != definitions.end(); ++it) {
    LlmToolSpec spec{it.key(), std::nullopt};
    const json::Value& def = it.value();
    if (def.is_object()) {
      auto d = def.find("description");
      if (d != def.end() && d->is_string()) spec.description = d->get<std::string>();
    }
    specs.push_back(std::move(spec));
  }
  return specs;
}

// The tool call described by one element of an assistant payload's
// "tool_calls".
ToolCall StructuredCall(const json::Value& v) {
  ToolCall call;
  // Arguments start as JSON null, and each early return hands back what was read so far. A
  // malformed element therefore still counts as a call and goes to the tool caller.
  call.arguments = nullptr;
  if (!v.is_object()) return call;
  auto id = v.find("id");
  if (id != v.end() && id->is_string()) call.id = id->get<std::string>();
  auto function = v.find("function");
  if (function == v.end() || !function->is_object()) return call;
  auto name = function->find("name");
  if (name != function->end() && name->is_string()) call.name = name->get<std::string>();
  auto args = function->find("arguments");
  if (args == function->end()) return call;
  // Arguments may arrive as JSON text inside a string. The string {"a":1} becomes an object, while
  // abc does not parse and is kept as the string itself.
  if (args->is_string()) {
    const std::string& text = args->get_ref<const std::string&>();
    auto parsed = json::ParseDocument(text);
    call.arguments = parsed ? std::move(*parsed) : json::Value(text);
  } else {
    call.arguments = *args;
  }
  return call;
}

// The model's view of a conversation that only grows at its end, kept
// across the iterations of one run: each model call converts only the
// messages added since the last.
struct ModelView {
  std::vector<LlmMessage> messages;
  // Can be larger than messages.size(), because a payload that gives no model message is counted
  // but not stored: five payloads with one skipped leave 5 here and four messages.
  size_t converted = 0;  // messages of the conversation taken in so far

  const std::vector<LlmMessage>& Update(const Conversation& conversation) {
    // Starts where the last call stopped. A change to a message before that point, or a removal,
    // would not reach the model.
    for (; converted < conversation.size(); ++converted) {
      if (auto lm = llm_message_from_payload(conversation[converted])) {
        messages.push_back(std::move(*lm));
      }
    }
    return messages;
  }
};

// One model call plus the tools it asks for. A failed model call leaves the conversation as it
// was; otherwise the assistant message is appended first, even when the reply turns out to be
// empty, and the tool results follow it.
StepOutcome RunStep(Agent& agent, Conversation& conversation, const RunContext& context,
                    ModelView& view, const std::vector<LlmToolSpec>& tools) {
  LlmResult response = agent.llm->complete_with_tools(view.Update(conversation), tools);
  if (!response) return {StepOutcome::Kind::Retry, response.error().display(), {}, {}};

  json::Value payload = AssistantPayload(response->content);
  json::Value structured = json::Value::array();
  for (const std::string& text : response->tool_calls) {
    // A call text that is not valid JSON is dropped: of three texts with one broken, two calls
    // remain. If none parses, the reply's content is searched for a call instead.
    if (auto value = json::ParseDocument(text)) structured.push_back(std::move(*value));
  }
  const bool has_structured = !structured.empty();
  // Copied rather than moved, since `structured` is walked again below to build the calls.
  if (has_structured) payload["tool_calls"] = structured;
  push_message(conversation, std::move(payload));
  // Taken while the assistant message is still the last one; each tool result of this step is
  // created with this id.
  const std::string assistant_id = conversation.back().message_id;

  std::vector<ToolCall> calls;
  if (has_structured) {
    for (const json::Value& v : structured) calls.push_back(StructuredCall(v));
  } else if (auto call = parse_tool_call_from_text(response->content)) {
    calls.push_back(std::move(*call));
  }
  // Reached only when the reply has neither structured calls nor a call in its text. Blank content
  // then asks for a retry, and other content is the final answer, passed on untrimmed.
  if (calls.empty()) {
    if (trim(response->content).empty()) {
      return {StepOutcome::Kind::Retry, "Model returned an empty response with no tool calls.",
              {}, {}};
    }
    return {StepOutcome::Kind::Final, response->content, {}, {}};
  }

  StepOutcome outcome{StepOutcome::Kind::Continue, "", {}, {}};
  // Results are gathered here and appended after the last call has run, so the conversation does
  // not change while tools are working.
  std::vector<Message> results;
  const ToolContext tool_context = context.tool_context();
  for (ToolCall& call : calls) {
    // A view into call.id, which stays in place for the whole pass; the execution record below
    // takes a copy of it.
    std::optional<std::string_view> id;
    if (call.id) id = *call.id;
    json::Value message = agent.tool_calling->tool_message(agent.tools, call.name, call.arguments,
                                                           tool_context, id);
    std::string output;
    // Only the step report uses `output`. The tool's message joins the conversation whole,
    // whatever its shape, and without text content the output stays empty.
    if (message.is_object()) {
      auto content = message.find("content");
      if (content != message.end() && content->is_string()) output = content->get<std::string>();
    }
    results.push_back(Message::New(std::move(message), assistant_id));
    outcome.names.push_back(call.name);
    // The arguments are moved out last, once the tool has read them.
    outcome.executions.push_back(
        ToolExecution{call.name, std::move(output), call.id, std::move(call.arguments)});
  }
  for (Message& m : results) conversation.push_back(std::move(m));
  return outcome;
}

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// A path's native bytes need not be valid UTF-8, but the JSON request must be.
std::string PathText(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

// Owned by RunTurn for the whole turn. The drivers work on it by reference, and its conversation
// is moved to the session cache only after they return.
struct StartedRun {
  RunContext context;
  Conversation conversation;
};

// The start shared by both strategies: the run context, then run
// preparation. When preparation fails the run is over: its result holds the
// error text and the one "error" step.
std::expected<StartedRun, AgentRunResult> StartRun(Agent& agent, std::string_view session_id,
                                                   std::string_view user_message,
                                                   const RunOptions& options,
                                                   const StepCallback& on_step, RunHook hook) {
  RunContext context =
      RunContext::New(agent.workspace, session_id, options.workspace_dir, options.task);
  // prepare_run builds its own context from the same arguments, so the directories agree; the hook
  // is set only on this one.
  context.hook = std::move(hook);
  auto prepared = prepare_run(agent, session_id, user_message, options);
  if (!prepared) {
    std::vector<ExecutionStep> steps;
    push_step(on_step, steps, LoopPhase::Understand, "error",
              fmt::format("Failed to initialize session: {}", prepared.error()));
    // Returns without persist_turn, since there is no conversation to save. The result holds the
    // bare error text, while the step adds a prefix to it.
    return std::unexpected(AgentRunResult{prepared.error(), std::move(steps)});
  }
  return StartedRun{std::move(context), std::move(*prepared)};
}

// One turn of either strategy: StartRun, then `drive` (which ends the turn
// with persist_turn), then the turn's conversation goes back to the agent's
// session cache for the next turn.
template <class Drive>
AgentRunResult RunTurn(Agent& agent, std::string_view session_id, std::string_view user_message,
                       const RunOptions& options, const StepCallback& on_step, RunHook hook,
                       Drive&& drive) {
  auto started = StartRun(agent, session_id, user_message, options, on_step, std::move(hook));
  if (!started) return std::move(started.error());
  AgentRunResult result = drive(*started);
  // Comes after the driver's last save, so the next turn starts from the conversation as this one
  // left it. A failed start returns above and gives the cache nothing.
  agent.session_cache.Keep(agent.workspace.sessions_dir, session_id,
                           std::move(started->conversation));
  return result;
}

}  // namespace

AgentRunResult AgentLoop::run_with_events(Agent& agent, std::string_view session_id,
                                          std::string_view user_message, StepCallback on_step) {
  return run_with_options(agent, session_id, user_message, RunOptions{}, std::move(on_step));
}

AgentRunResult AgentLoop::run_with_options(Agent& agent, std::string_view session_id,
                                           std::string_view user_message, RunOptions options,
                                           StepCallback on_step) {
  return run_loop(agent, session_id, user_message, std::move(options), std::move(on_step),
                  nullptr);
}

// The variant that passes a hook on. It takes no run options, so the working directory is the one
// derived from the session id.
AgentRunResult AgentLoop::run_with_callbacks(Agent& agent, std::string_view session_id,
                                             std::string_view user_message,
                                             StepCallback on_step, RunHook hook) {
  return run_loop(agent, session_id, user_message, RunOptions{}, std::move(on_step),
                  std::move(hook));
}

AgentRunResult AgentLoop::run(Agent& agent, std::string_view session_id,
                              std::string_view user_message) {
  return run_with_events(agent, session_id, user_message, nullptr);
}

// Numbers steps from 1 by the length of the list: with two steps stored, the next is 3. The
// callback sees the step before it is stored, because storing moves it away.
uint64_t push_step(const StepCallback& on_step, std::vector<ExecutionStep>& steps,
                   LoopPhase phase, std::string_view kind, std::string detail) {
  ExecutionStep step{steps.size() + 1, std::string(loop_phase_text(phase)), std::string(kind),
                     std::move(detail)};
  // Two tests, because the callback handle may be null or may hold an empty function.
  if (on_step && *on_step) (*on_step)(step);
  steps.push_back(std::move(step));
  return steps.back().index;
}

// Cuts by characters rather than bytes, so a multi-byte character is not split. A text of 160
// characters is returned whole; one of 161 becomes its first 160 plus three dots.
std::string preview_text(std::string_view text) {
  if (char_count(text) <= 160) return std::string(text);
  return fmt::format("{}...", take_chars(text, 160));
}

// Adds up the lengths of the "tool_calls" arrays from index `from` on: messages with two calls and
// one call give 3. Starting at or past the end gives 0.
uint64_t count_tool_calls(const Conversation& conversation, size_t from) {
  uint64_t count = 0;
  for (size_t i = from; i < conversation.size(); ++i) {
    const json::Value& payload = conversation[i].payload;
    if (!payload.is_object()) continue;
    auto calls = payload.find("tool_calls");
    if (calls != payload.end() && calls->is_array()) count += calls->size();
  }
  return count;
}

namespace {

// The built-in loop after run preparation; every way out ends the turn
// with persist_turn.
AgentRunResult DriveDefaultLoop(Agent& agent, std::string_view session_id,
                                std::string_view user_message, const StepCallback& on_step,
                                StartedRun& started) {
  RunContext& context = started.context;
  Conversation& conversation = started.conversation;
  // The loop only appends to the conversation, and the tools stay as they
  // are for the whole run.
  ModelView view;
  const std::vector<LlmToolSpec> tools = ToolSpecs(agent.tools);
  std::vector<ExecutionStep> steps;
  LoopPhase phase = LoopPhase::Understand;
  uint64_t iterations = 0;
  // Counts over the whole run and is not reset by a step that succeeds, so failures far apart add
  // up.
  uint64_t retries = 0;

  push_step(on_step, steps, LoopPhase::Understand, "start",
            fmt::format("Starting run for session `{}`", session_id));
  log::Emit(log::Level::kInfo, kLogTarget, "Starting agent execution loop",
            {{"session_id", std::string(session_id)}});

  while (true) {
    // Pushed before the limit is checked, so a run with a limit of 3 still reports iteration 4 and
    // then its stop. The step counts from 1, the log entry from 0.
    push_step(on_step, steps, phase, "iteration",
              fmt::format("Iteration {} entered {}", iterations + 1, loop_phase_text(phase)));
    log::Emit(log::Level::kInfo, kLogTarget, "Agent loop step",
              {{"phase", std::string(loop_phase_text(phase))},
               {"iteration", std::to_string(iterations)}});
    // With a limit of 3 the model is called at most three times, retries included; with 0 it is
    // not called at all.
    if (iterations >= agent.definition.max_iterations) {
      std::string reason = "Max iterations reached.";
      log::Emit(log::Level::kWarn, kLogTarget, "Stopping agent loop prematurely",
                {{"reason", reason}});
      push_step(on_step, steps, phase, "stop", reason);
      return persist_turn(agent, session_id, user_message, conversation, std::move(reason),
                          std::move(steps), true);
    }
    ++iterations;
    // A step only appends to the conversation, so the tool calls it added
    // are those of the messages after the ones it found.
    const size_t messages_before = conversation.size();
    StepOutcome outcome = RunStep(agent, conversation, context, view, tools);

    switch (outcome.kind) {
      case StepOutcome::Kind::Final:
        log::Emit(log::Level::kInfo, kLogTarget, "Agent loop finalized successfully");
        phase = LoopPhase::Finalize;
        push_step(on_step, steps, LoopPhase::Finalize, "final", "Agent produced a final response");
        // Passes false because RunStep has already appended the assistant message; true would
        // store the answer twice.
        return persist_turn(agent, session_id, user_message, conversation,
                            std::move(outcome.text), std::move(steps), false);

      case StepOutcome::Kind::Retry: {
        const std::string& reason = outcome.text;
        log::Emit(log::Level::kWarn, kLogTarget, "Retrying agent loop",
                  {{"reason", reason},
                   {"next_phase", std::string(loop_phase_text(LoopPhase::Recover))},
                   {"retries", std::to_string(retries)}});
        push_step(on_step, steps, phase, "retry", fmt::format("Retrying after error: {}", reason));
        ++retries;
        phase = LoopPhase::Recover;
        // Two failures are recovered from and the third ends the run: `retries` goes 1, 2, 3, and
        // only 3 passes this test.
        if (retries > 2) {
          std::string failure = fmt::format("LLM error: {}", reason);
          push_step(on_step, steps, LoopPhase::Recover, "failed", failure);
          return persist_turn(agent, session_id, user_message, conversation, std::move(failure),
                              std::move(steps), true);
        }
        // The failure is put into the conversation as an assistant message, so the next step's
        // view of the conversation takes it in.
        push_message(conversation,
                     AssistantPayload(fmt::format("Recovering from error: {}", reason)));
        save_session(agent, session_id, conversation);
        break;
      }

      case StepOutcome::Kind::Continue: {
        // A call found only in the reply's text puts no "tool_calls" array in the assistant
        // message. The count can then be 0 and the next phase Act, although a tool did run.
        const uint64_t added = count_tool_calls(conversation, messages_before);
        const LoopPhase next = added > 0 ? LoopPhase::Observe : LoopPhase::Act;
        log::Emit(log::Level::kInfo, kLogTarget, "Continuing agent loop",
                  {{"next_phase", std::string(loop_phase_text(next))},
                   {"tool_calls", std::to_string(added)}});
        // By now the tools of this step have all run, so the callback gets each call and its
        // result afterwards, as pairs. They carry the phase the step was entered with; the new
        // phase is set below.
        for (const ToolExecution& e : outcome.executions) {
          push_step(on_step, steps, phase, "tool_call",
                    fmt::format("Calling tool `{}` with args {}", e.name,
                                preview_text(json::ToCompact(e.arguments))));
          push_step(on_step, steps, phase, "tool_result",
                    fmt::format("Tool `{}` returned {}", e.name, preview_text(e.output)));
        }
        push_step(on_step, steps, phase, "continue",
                  fmt::format("Executed tool(s): {}. Advancing to {}", Join(outcome.names, ", "),
                              loop_phase_text(next)));
        phase = next;
        // Saved after each unfinished step, so if the process ends in the middle of a turn the
        // file can still hold the work up to here.
        save_session(agent, session_id, conversation);
        break;
      }
    }
  }
}

}  // namespace

AgentRunResult DefaultAgentLoop::run_loop(Agent& agent, std::string_view session_id,
                                          std::string_view user_message, RunOptions options,
                                          StepCallback on_step, RunHook hook) {
  return RunTurn(agent, session_id, user_message, options, on_step, std::move(hook),
                 [&](StartedRun& started) {
                   return DriveDefaultLoop(agent, session_id, user_message, on_step, started);
                 });
}

// run_loop dereferences the hook, so it must not be null.
CallbackAgentLoop::CallbackAgentLoop(std::shared_ptr<AgentLoopHook> hook)
    : hook_(std::move(hook)) {}

// Puts the whole run into one JSON object for the hook. The system prompt appears twice when there
// is one: in its own field and among the messages.
std::string build_custom_loop_request(const Agent& agent, std::string_view session_id,
                                      std::string_view user_message,
                                      const Conversation& conversation,
                                      const RunContext& context) {
  // Taken from the first system message with text content, so the hook sees the prompt the session
  // was opened with rather than a newly built one. It stays empty if there is no such message.
  std::string system_prompt;
  for (const Message& m : conversation) {
    const json::Value& p = m.payload;
    if (!p.is_object()) continue;
    auto role = p.find("role");
    auto content = p.find("content");
    if (role != p.end() && role->is_string() && role->get_ref<const std::string&>() == "system" &&
        content != p.end() && content->is_string()) {
      system_prompt = content->get<std::string>();
      break;
    }
  }
  json::Writer w;
  w.BeginObject();
  w.Key("session_id");
  w.String(session_id);
  w.Key("user_message");
  w.String(user_message);
  w.Key("agent_name");
  w.String(agent.definition.name);
  w.Key("model");
  w.String(agent.definition.model);
  w.Key("max_iterations");
  w.Uint(agent.definition.max_iterations);
  w.Key("system_prompt");
  w.String(system_prompt);
  w.Key("messages");
  w.BeginArray();
  for (const Message& m : conversation) w.Json(m.payload);
  w.EndArray();
  w.Key("tools");
  w.Json(tool_definitions(agent.tools));
  w.Key("agent_dir");
  w.String(PathText(context.agent_dir));
  w.Key("workspace_dir");
  w.String(PathText(context.workspace_dir));
  w.Key("sessions_dir");
  w.String(PathText(context.sessions_dir));
  w.EndObject();
  return w.Take();
}

// Any reading error gives nullopt, and what was read up to then is discarded with it. The caller
// then treats the reply as plain text.
std::optional<CallbackAgentLoopResponse> read_custom_loop_response(std::string_view text) {
  CallbackAgentLoopResponse response;
  bool content_seen = false;
  auto read_content = [&](json::Reader& r) -> json::Status {
    // "content" and "output" share this flag, since both fill the same field. A reply with both,
    // or with either one twice, is rejected as a duplicate.
    if (content_seen) return json::Fail(json::DuplicateFieldMessage("content"));
    content_seen = true;
    return json::Assign(r.ReadString(), response.content);
  };
  auto read_messages = [&](json::Reader& r) -> json::Status {
    auto null = r.ReadNull();
    if (!null) return std::unexpected(null.error());
    // A null leaves the list unset, just like a missing field, and the conversation is then kept.
    // An empty array is a set list, which the caller takes as the new conversation.
    if (*null) {
      response.messages.reset();
      return {};
    }
    std::vector<json::Value> messages;
    auto s = json::ReadSeq(r, "a sequence", [&](json::Reader& e) -> json::Status {
      auto v = e.ReadValue();
      if (!v) return std::unexpected(v.error());
      messages.push_back(std::move(*v));
      return {};
    });
    if (!s) return s;
    response.messages = std::move(messages);
    return {};
  };
  const json::Field fields[] = {
      {"content", read_content, json::Field::kDefault},
      {"steps", [&](json::Reader& r) { return read_execution_steps(r, response.steps); },
       json::Field::kDefault},
      {"messages", read_messages, json::Field::kDefault},
  };
  json::RecordSpec spec{"struct CallbackAgentLoopResponse"};
  // The handler is called ahead of the colon, so it must consume that before the value.
  // {"output":"hi"} reads as content "hi"; the value of any other unknown key is skipped.
  spec.on_unknown_key = [&](json::Reader& r, std::string&& key) -> json::Status {
    if (auto s = r.ParseColon(); !s) return s;
    if (key == "output") return read_content(r);
    return r.SkipValue();
  };
  auto result = json::ReadDocument(text, [&](json::Reader& r) {
    return json::ReadRecord(r, spec, fields);
  });
  if (!result) return std::nullopt;
  return response;
}

namespace {

// The custom loop after run preparation; every way out ends the turn with
// persist_turn.
AgentRunResult DriveCustomLoop(AgentLoopHook& hook, Agent& agent, std::string_view session_id,
                               std::string_view user_message, const StepCallback& on_step,
                               StartedRun& started) {
  RunContext& context = started.context;
  Conversation& conversation = started.conversation;
  std::vector<ExecutionStep> steps;
  // Ends the turn with an error step and the same text as the appended reply. It moves `steps`
  // away, so each use returns at once.
  auto fail = [&](LoopPhase phase, std::string text) {
    push_step(on_step, steps, phase, "error", text);
    return persist_turn(agent, session_id, user_message, conversation, std::move(text),
                        std::move(steps), true);
  };

  std::string request =
      build_custom_loop_request(agent, session_id, user_message, conversation, context);
  // The hook gets a text copy of the conversation, so it can change the real one only through the
  // messages in its reply.
  std::string reply = hook.run(std::move(request));
  if (trim(reply).empty()) {
    return fail(LoopPhase::Act, "Custom agent loop returned an empty response.");
  }
  CallbackAgentLoopResponse response;
  // A reply that does not read as a response record is itself the answer: plain text such as Done.
  // becomes the content.
  if (auto read = read_custom_loop_response(reply)) {
    response = std::move(*read);
  } else {
    response.content = reply;
  }
  // The hook's steps reach the callback with the index they came with, not through push_step. They
  // also go to the front of the turn's list, so an error step after two of them gets index 3.
  if (on_step && *on_step) {
    for (const ExecutionStep& step : response.steps) (*on_step)(step);
  }
  for (ExecutionStep& step : response.steps) steps.push_back(std::move(step));

  std::string content(trim(response.content));
  // Without content of its own, the answer is the last assistant message with non-blank text,
  // found by searching from the end. Tool messages and blank assistant messages after it are
  // passed over.
  if (content.empty() && response.messages) {
    for (auto it = response.messages->rbegin(); it != response.messages->rend(); ++it) {
      if (!it->is_object()) continue;
      auto role = it->find("role");
      auto text = it->find("content");
      if (role == it->end() || !role->is_string() ||
          role->get_ref<const std::string&>() != "assistant" || text == it->end() ||
          !text->is_string()) {
        continue;
      }
      std::string_view trimmed = trim(text->get_ref<const std::string&>());
      if (!trimmed.empty()) {
        content = std::string(trimmed);
        break;
      }
    }
  }
  if (content.empty()) {
    return fail(LoopPhase::Finalize, "Custom loop returned an empty final response.");
  }
  // Without a message list only the trimmed answer is added. With one, the list becomes the whole
  // conversation and the answer is not appended, so the hook has to include it there if it should
  // be kept.
  if (!response.messages) {
    push_message(conversation, AssistantPayload(content));
  } else {
    // Built aside so that one invalid message leaves the old conversation whole; the error text is
    // then appended to that one and saved.
    Conversation replaced;
    for (size_t i = 0; i < response.messages->size(); ++i) {
      auto message = message_from_json(std::move((*response.messages)[i]), i);
      if (!message) {
        // Positions in the error text count from 1: a bad first message is reported as index 1.
        return fail(LoopPhase::Finalize,
                    fmt::format("Invalid custom loop message payload at index {}", i + 1));
      }
      replaced.push_back(std::move(*message));
    }
    conversation = std::move(replaced);
    // Called before persist_turn saves, because the conversation is no longer the loaded one with
    // messages added at its end.
    agent.session_cache.Replaced(agent.workspace.sessions_dir, session_id);
  }
  // Passes false because both branches above have already put the conversation in its final form.
  return persist_turn(agent, session_id, user_message, conversation, std::move(content),
                      std::move(steps), false);
}

}  // namespace

AgentRunResult CallbackAgentLoop::run_loop(Agent& agent, std::string_view session_id,
                                           std::string_view user_message, RunOptions options,
                                           StepCallback on_step, RunHook hook) {
  // The hook is called only once preparation has succeeded; after a failed start RunTurn returns
  // without calling the lambda.
  return RunTurn(agent, session_id, user_message, options, on_step, std::move(hook),
                 [&](StartedRun& started) {
                   return DriveCustomLoop(*hook_, agent, session_id, user_message, on_step,
                                          started);
                 });
}

}  // namespace vesk
