// The agent object the host holds, the requests its worker serves, and the
// dispatch of one run to the worker.
//
// A VeskAgent does none of the agent's work. It holds the agent's workflow
// registration and the only sending end of its request channel, each behind
// a mutex with a poisoned flag. Its worker thread, started by the
// constructor and never joined, owns the core Agent and serves the requests
// one at a time, in the order they were sent: runs of a turn, and installing
// or removing a host-driven loop. When the VeskAgent is gone and the queue is
// empty, the worker releases the agent and ends.
//
// If the core agent cannot be built, the worker stays alive and answers
// every run with "Initialization error: {}" (no steps) and every loop-handler
// request with that text. The worker runs the synchronous core directly, so
// there is no separate runtime that could fail to start.
//
// A host handler that fails is a fatal error: it unwinds the request and
// ends the worker, releasing everything it held (each handler given back
// once). The run being served then gets "Worker error: agent worker dropped
// reply channel", so do the runs queued behind it, and every later request
// "Worker error: agent worker has stopped". The VeskAgent stays valid.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/agent/agent_loop.h"
#include "core/agent/core.h"
#include "core/workflow/model.h"
#include "host/channel.h"
#include "host/handlers.h"
#include "host/poison_mutex.h"
#include "host/request_channel.h"

namespace vesk::host {

inline constexpr std::string_view kWorkerStopped = "Worker error: agent worker has stopped";
inline constexpr std::string_view kReplyDropped = "Worker error: agent worker dropped reply channel";

// The agent as workflow runtimes see it.
struct AgentRegistration {
  std::string agent_id;  // initially the agent's name, byte for byte
  std::vector<std::string> capabilities;
  bool operator==(const AgentRegistration&) const = default;
};

// One run for the worker.
struct AgentRunJob {
  std::string session_id;
  std::string user_message;
  std::optional<std::string> workspace_dir;  // workflow tasks only
  std::optional<WorkflowTaskContext> task;   // workflow tasks only
  OneshotSender<AgentRunResult> reply;
  // run_with_events only. Declared after `reply`, so that a job dropped
  // unserved (queued behind a fatal error) gives its step handler back
  // before the drop of its reply wakes the caller: the order of a served
  // run, whose step handler is given back before the reply is sent.
  StepCallback on_step;
};

// Success, or the worker's initialisation error text.
using LoopHandlerReply = std::expected<void, std::string>;

struct SetLoopHandlerRequest {
  OneshotSender<LoopHandlerReply> reply;
  std::shared_ptr<VeskAgentLoopHandler> handler;
};

struct ClearLoopHandlerRequest {
  OneshotSender<LoopHandlerReply> reply;
};

using AgentWorkerRequest = std::variant<AgentRunJob, SetLoopHandlerRequest, ClearLoopHandlerRequest>;

// What the constructors that take host handlers hand to their worker. An
// absent handler is null; the lists are empty when the constructor has none.
struct AgentStartup {
  AgentDefinition definition;
  std::optional<std::string> workspace_home;
  std::vector<VeskTool> tools;
  std::unique_ptr<VeskToolHandler> tool_handler;
  std::vector<std::string> memory_names;
  std::unique_ptr<VeskMemoryHandler> memory_handler;
  std::unique_ptr<VeskLlmHandler> llm_handler;
};

class VeskAgent {
 public:
  // The constructor without handlers: its worker builds the core agent with
  // no model provider, so it always answers with the initialisation error.
  // Fails only when the thread cannot be started ("failed to spawn thread:
  // {}"); nothing is left behind then.
  static std::expected<std::shared_ptr<VeskAgent>, std::string> New(
      AgentDefinition definition, std::optional<std::string> workspace_home);

  // The constructors with handlers: the worker turns the tools, memories and
  // model into adapters before it builds the core agent. On failure the
  // startup inputs (and with them the handlers) have been released.
  static std::expected<std::shared_ptr<VeskAgent>, std::string> Spawn(AgentStartup startup);

  // Made by New and Spawn, over the sending end of the worker's channel.
  VeskAgent(std::string name, Sender<AgentWorkerRequest> requests);
  VeskAgent(const VeskAgent&) = delete;
  VeskAgent& operator=(const VeskAgent&) = delete;

  // A copy of the registration, whether or not its mutex is poisoned.
  AgentRegistration registration();
  // A copy of the registration; nullopt when its mutex is poisoned.
  std::optional<AgentRegistration> registration_unless_poisoned();
  // Replaces the registration; a poisoned mutex leaves it unchanged.
  void configure_workflow(AgentRegistration registration);

  // Installs (or removes) the host-driven loop for the runs after the ones
  // queued now. Blocks until the worker has served everything queued before
  // the request. Reports nothing: a poisoned mutex, a stopped worker or an
  // initialisation error leave everything as it was.
  void set_agent_loop_handler(std::shared_ptr<VeskAgentLoopHandler> handler);
  void clear_agent_loop_handler();

  // Queues a request; the error text when it cannot be sent (the request
  // was released then).
  std::expected<void, std::string_view> Send(AgentWorkerRequest request);

 private:
  void SendLoopRequest(AgentWorkerRequest request, OneshotReceiver<LoopHandlerReply> reply);

  PoisonMutex<AgentRegistration> registration_;
  RequestChannel<AgentWorkerRequest> requests_;
};

// One run dispatched to an agent's worker, as an operation that is polled
// (send_agent_run). Nothing is sent until the first Poll; every transport
// failure becomes a result whose content is one of the worker-error texts,
// with no steps. Dropping the operation after the send does not withdraw the
// run: the worker still runs it and discards its result.
class AgentRunCall {
 public:
  AgentRunCall(std::shared_ptr<VeskAgent> agent, std::string session_id, std::string user_message,
               std::optional<std::string> workspace_dir, std::optional<WorkflowTaskContext> task,
               StepCallback on_step);

  // The result once it is there. While waiting, nullopt; `wake` is then
  // called (on the worker's thread) when the worker answers or drops the run.
  // The agent reference is released with the result.
  std::optional<AgentRunResult> Poll(WakeFn wake);

  // Blocks the calling thread until the result.
  AgentRunResult Wait();

  // Blocks like Wait, but a transport failure is the error: one of the
  // three worker-error texts, told apart from a reply of the same words.
  std::expected<AgentRunResult, std::string_view> WaitForReply();

 private:
  RequestCall<VeskAgent, AgentWorkerRequest, AgentRunResult> call_;
};

// The blocking form of one dispatch, for callers on their own thread.
AgentRunResult send_agent_run(std::shared_ptr<VeskAgent> agent, std::string session_id,
                              std::string user_message, std::optional<std::string> workspace_dir,
                              std::optional<WorkflowTaskContext> task, StepCallback on_step);

}  // namespace vesk::host
