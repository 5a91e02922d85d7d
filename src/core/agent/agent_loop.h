// Loop strategies: how one run of an agent is carried out.
//
// `AgentLoop` is the strategy interface. Every operation runs on the agent's
// worker thread, borrows the agent for the whole run and completes with an
// `AgentRunResult`; a failed run is reported inside the result (content and
// steps), never as an error. `DefaultAgentLoop` is the built-in model-and-
// tool loop; `CallbackAgentLoop` hands the whole turn to a host hook.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/core.h"
#include "core/message/message.h"

namespace vesk {

class Agent;

// Per-run options. Host runs leave both absent; workflow tasks fill both.
struct RunOptions {
  std::optional<std::string> workspace_dir;
  std::optional<WorkflowTaskContext> task;
};

// Observes the steps of a run as they are made, on the worker thread, before
// each joins the run's list. Shared; absent for runs nobody observes.
using StepCallback = std::shared_ptr<std::function<void(ExecutionStep)>>;

// A second callback object that callers may hand to a run. The runtime only
// stores it in the run context and never calls it.
using RunHook = std::shared_ptr<std::function<void()>>;

class AgentLoop {
 public:
  virtual ~AgentLoop() = default;

  // run_with_options with the default options.
  virtual AgentRunResult run_with_events(Agent& agent, std::string_view session_id,
                                         std::string_view user_message, StepCallback on_step);
  // run_loop without a hook.
  virtual AgentRunResult run_with_options(Agent& agent, std::string_view session_id,
                                          std::string_view user_message, RunOptions options,
                                          StepCallback on_step);
  // run_loop with the default options.
  virtual AgentRunResult run_with_callbacks(Agent& agent, std::string_view session_id,
                                            std::string_view user_message, StepCallback on_step,
                                            RunHook hook);
  virtual AgentRunResult run_loop(Agent& agent, std::string_view session_id,
                                  std::string_view user_message, RunOptions options,
                                  StepCallback on_step, RunHook hook) = 0;
  // run_with_events without a step callback.
  virtual AgentRunResult run(Agent& agent, std::string_view session_id,
                             std::string_view user_message);
};

// Makes the next step (index = count + 1, the phase's display text), hands
// a copy to the callback, appends it and returns its index.
uint64_t push_step(const StepCallback& on_step, std::vector<ExecutionStep>& steps,
                   LoopPhase phase, std::string_view kind, std::string detail);

// The text, or its first 160 characters followed by "...".
std::string preview_text(std::string_view text);

// The number of entries in the "tool_calls" arrays of the payloads of the
// messages from `from` on.
uint64_t count_tool_calls(const Conversation& conversation, size_t from = 0);

// The built-in loop: one model call per iteration, tool calls executed
// through the agent's tool caller, at most max_iterations model calls and two
// recoveries per run. Stateless.
class DefaultAgentLoop final : public AgentLoop {
 public:
  AgentRunResult run_loop(Agent& agent, std::string_view session_id,
                          std::string_view user_message, RunOptions options,
                          StepCallback on_step, RunHook hook) override;
};

// The host's agent-loop handler as the runtime sees it: one synchronous call
// from request text to reply text.
class AgentLoopHook {
 public:
  virtual ~AgentLoopHook() = default;
  virtual std::string run(std::string request) = 0;
};

// The custom loop: prepares the turn, sends one request to the hook, reads
// its reply leniently and ends the turn like the built-in loop.
class CallbackAgentLoop final : public AgentLoop {
 public:
  explicit CallbackAgentLoop(std::shared_ptr<AgentLoopHook> hook);

  AgentRunResult run_loop(Agent& agent, std::string_view session_id,
                          std::string_view user_message, RunOptions options,
                          StepCallback on_step, RunHook hook) override;

 private:
  std::shared_ptr<AgentLoopHook> hook_;
};

// The custom loop's request text (compact JSON, members in fixed order).
std::string build_custom_loop_request(const Agent& agent, std::string_view session_id,
                                      std::string_view user_message,
                                      const Conversation& conversation,
                                      const struct RunContext& context);

// The custom loop's reply: content ("output" is another name for it), steps
// and an optional replacement conversation.
struct CallbackAgentLoopResponse {
  std::string content;
  std::vector<ExecutionStep> steps;
  std::optional<std::vector<json::Value>> messages;
};

// Reads the reply; nothing when it is not such an object or array.
std::optional<CallbackAgentLoopResponse> read_custom_loop_response(std::string_view text);

}  // namespace vesk
