#include "host/agent.h"

#include <fmt/format.h>

#include "core/agent/agent.h"
#include "core/json/reader.h"
#include "core/memory/manager.h"
#include "core/tooling/tool_calling.h"
#include "host/adapters.h"
#include "host/deferred_calls.h"
#include "host/worker_thread.h"

namespace vesk::host {
namespace {

template <class... Fns>
struct Overloaded : Fns... {
  using Fns::operator()...;
};
template <class... Fns>
Overloaded(Fns...) -> Overloaded<Fns...>;

using BuiltAgent = std::expected<std::unique_ptr<Agent>, std::string>;

// Serves one request of the serving loop. A handler released on the way
// (the run's step handler, the loop handler replaced) is given back before
// the reply is sent (DeferredCalls).
void Handle(Agent& agent, AgentWorkerRequest& request) {
  std::visit(Overloaded{
                 [&](AgentRunJob& job) {
                   // The step callback goes into the turn and is released
                   // when the turn ends.
                   AgentRunResult result = run_agent_block(
                       agent, job.session_id, job.user_message,
                       RunOptions{std::move(job.workspace_dir), std::move(job.task)},
                       std::move(job.on_step));
                   DeferredCalls::RunInstalled();
                   job.reply.Send(std::move(result));  // discarded when nobody waits
                 },
                 [&](SetLoopHandlerRequest& set) {
                   auto loop = std::make_unique<CallbackAgentLoop>(
                       std::make_shared<ForeignLoopCallback>(std::move(set.handler)));
                   agent.agent_loop.reset();
                   DeferredCalls::RunInstalled();  // gives the previous loop handler back
                   agent.agent_loop = std::move(loop);
                   set.reply.Send({});
                 },
                 [&](ClearLoopHandlerRequest& clear) {
                   agent.agent_loop.reset();
                   DeferredCalls::RunInstalled();
                   agent.agent_loop = std::make_unique<DefaultAgentLoop>();
                   clear.reply.Send({});
                 },
             },
             request);
}

// The initialisation-error mode: every request is answered with `error`;
// step and loop handlers are given back unused before the answer.
void ServeInitError(Receiver<AgentWorkerRequest>& requests, const std::string& error) {
  ServeUntilClosed(requests, [&](AgentWorkerRequest& request) {
    std::visit(Overloaded{
                   [&](AgentRunJob& job) {
                     job.on_step.reset();
                     DeferredCalls::RunInstalled();
                     job.reply.Send(AgentRunResult{error, {}});
                   },
                   [&](SetLoopHandlerRequest& set) {
                     set.handler.reset();
                     DeferredCalls::RunInstalled();
                     set.reply.Send(std::unexpected(error));
                   },
                   [&](ClearLoopHandlerRequest& clear) { clear.reply.Send(std::unexpected(error)); },
               },
               request);
  });
}

// Serves with what the start-up built. A fatal error unwinding out of here
// releases the receiving end (and so everything queued), then the agent.
// The handlers of an agent that could not be built went with the start-up:
// they are given back before the first request is answered. Those of the
// agent are given back once the worker has released it (worker_thread.h).
void RunWorker(Receiver<AgentWorkerRequest> receiver, BuiltAgent built) {
  std::unique_ptr<Agent> agent;
  std::string error;
  if (built) {
    agent = std::move(*built);
  } else {
    error = fmt::format("Initialization error: {}", built.error());
  }
  Receiver<AgentWorkerRequest> requests = std::move(receiver);
  if (agent) {
    ServeUntilClosed(requests, [&](AgentWorkerRequest& request) { Handle(*agent, request); });
  } else {
    DeferredCalls::RunInstalled();
    ServeInitError(requests, error);
  }
}

// The start-up of every constructor: host tools, host memories and the
// host's model (those given) become the core agent's tool map, memory
// manager and model provider. Tools come first, so an invalid schema is
// reported even when the model is missing too.
BuiltAgent BuildWithHandlers(AgentStartup startup) {
  ToolRegistry tools;
  if (startup.tool_handler) {
    std::shared_ptr<VeskToolHandler> handler = std::move(startup.tool_handler);
    for (VeskTool& tool : startup.tools) {
      auto parameters = json::ParseDocument(tool.parameters_json);
      if (!parameters) {
        return std::unexpected(fmt::format("Invalid parameters_json for tool '{}': {}", tool.name,
                                           parameters.error().ToString()));
      }
      // A later tool of the same name replaces the earlier one.
      tools[tool.name] = std::make_shared<ForeignToolAdapter>(
          tool.name, std::move(tool.description), std::move(*parameters), handler);
    }
  }
  std::shared_ptr<MemoryManager> memory;
  if (startup.memory_handler) {
    std::shared_ptr<VeskMemoryHandler> handler = std::move(startup.memory_handler);
    std::vector<std::shared_ptr<MemoryBackend>> stores;
    for (const std::string& name : startup.memory_names) {
      stores.push_back(std::make_shared<ForeignMemoryAdapter>(name, handler));
    }
    memory = std::make_shared<MemoryManager>(
        std::make_shared<StaticMemoryRouter>(std::move(startup.memory_names)), std::move(stores));
  }
  std::unique_ptr<LlmProvider> llm;
  if (startup.llm_handler) {
    llm = std::make_unique<ForeignLlmAdapter>(startup.definition.model,
                                              std::move(startup.llm_handler));
  }
  return Agent::New(std::move(startup.definition), std::move(startup.workspace_home),
                    std::make_unique<DefaultToolCaller>(), std::move(tools), std::move(llm),
                    std::move(memory));
}

}  // namespace

VeskAgent::VeskAgent(std::string name, Sender<AgentWorkerRequest> requests)
    : registration_(AgentRegistration{std::move(name), {}}),
      requests_(std::move(requests), kWorkerStopped) {}

std::expected<std::shared_ptr<VeskAgent>, std::string> VeskAgent::New(
    AgentDefinition definition, std::optional<std::string> workspace_home) {
  AgentStartup startup;
  startup.definition = std::move(definition);
  startup.workspace_home = std::move(workspace_home);
  return Spawn(std::move(startup));
}

std::expected<std::shared_ptr<VeskAgent>, std::string> VeskAgent::Spawn(AgentStartup startup) {
  std::string name = startup.definition.name;
  auto [sender, receiver] = MakeChannel<AgentWorkerRequest>();
  auto started =
      SpawnWorker([receiver = std::move(receiver), startup = std::move(startup)]() mutable {
        BuiltAgent built = BuildWithHandlers(std::move(startup));
        RunWorker(std::move(receiver), std::move(built));
      });
  if (!started) return std::unexpected(std::move(started.error()));
  return std::shared_ptr<VeskAgent>(new VeskAgent(std::move(name), std::move(sender)));
}

AgentRegistration VeskAgent::registration() {
  auto guard = registration_.Lock();
  return *guard;
}

std::optional<AgentRegistration> VeskAgent::registration_unless_poisoned() {
  auto guard = registration_.Lock();
  if (guard.poisoned()) return std::nullopt;
  return *guard;
}

void VeskAgent::configure_workflow(AgentRegistration registration) {
  auto guard = registration_.Lock();
  if (guard.poisoned()) return;  // `registration` is released after the unlock
  *guard = std::move(registration);
}

std::expected<void, std::string_view> VeskAgent::Send(AgentWorkerRequest request) {
  return requests_.Send(std::move(request));
}

void VeskAgent::SendLoopRequest(AgentWorkerRequest request,
                                OneshotReceiver<LoopHandlerReply> reply) {
  // Whatever the worker answers (success or its initialisation error), or
  // its dropping the request, ends the wait; nothing is reported.
  if (Send(std::move(request))) (void)reply.Wait();
}

void VeskAgent::set_agent_loop_handler(std::shared_ptr<VeskAgentLoopHandler> handler) {
  auto [sender, receiver] = MakeOneshot<LoopHandlerReply>();
  SendLoopRequest(SetLoopHandlerRequest{std::move(sender), std::move(handler)}, std::move(receiver));
}

void VeskAgent::clear_agent_loop_handler() {
  auto [sender, receiver] = MakeOneshot<LoopHandlerReply>();
  SendLoopRequest(ClearLoopHandlerRequest{std::move(sender)}, std::move(receiver));
}

namespace {

RequestCall<VeskAgent, AgentWorkerRequest, AgentRunResult> MakeRunCall(
    std::shared_ptr<VeskAgent> agent, std::string session_id, std::string user_message,
    std::optional<std::string> workspace_dir, std::optional<WorkflowTaskContext> task,
    StepCallback on_step) {
  auto [sender, receiver] = MakeOneshot<AgentRunResult>();
  return {std::move(agent),
          AgentRunJob{std::move(session_id), std::move(user_message), std::move(workspace_dir),
                      std::move(task), std::move(sender), std::move(on_step)},
          std::move(receiver), kReplyDropped};
}

AgentRunResult AsResult(std::expected<AgentRunResult, std::string_view> outcome) {
  if (!outcome) return AgentRunResult{std::string(outcome.error()), {}};
  return std::move(*outcome);
}

}  // namespace

AgentRunCall::AgentRunCall(std::shared_ptr<VeskAgent> agent, std::string session_id,
                           std::string user_message, std::optional<std::string> workspace_dir,
                           std::optional<WorkflowTaskContext> task, StepCallback on_step)
    : call_(MakeRunCall(std::move(agent), std::move(session_id), std::move(user_message),
                        std::move(workspace_dir), std::move(task), std::move(on_step))) {}

std::optional<AgentRunResult> AgentRunCall::Poll(WakeFn wake) {
  auto outcome = call_.Poll(std::move(wake));
  if (!outcome) return std::nullopt;
  return AsResult(std::move(*outcome));
}

AgentRunResult AgentRunCall::Wait() { return AsResult(call_.Wait()); }

std::expected<AgentRunResult, std::string_view> AgentRunCall::WaitForReply() {
  return call_.Wait();
}

AgentRunResult send_agent_run(std::shared_ptr<VeskAgent> agent, std::string session_id,
                              std::string user_message, std::optional<std::string> workspace_dir,
                              std::optional<WorkflowTaskContext> task, StepCallback on_step) {
  return AgentRunCall(std::move(agent), std::move(session_id), std::move(user_message),
                      std::move(workspace_dir), std::move(task), std::move(on_step))
      .Wait();
}

}  // namespace vesk::host
