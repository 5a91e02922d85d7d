#include "host/agent.h"

#include <fmt/format.h>

#include "core/agent/agent.h"
#include "core/json/reader.h"
#include "core/memory/manager.h"
#include "core/tooling/tool_calling.h"
#include "host/adapters.h"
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

// Serves one request of the serving loop.
void Handle(Agent& agent, AgentWorkerRequest& request) {
  std::visit(Overloaded{
                 [&](AgentRunJob& job) {
                   // The step callback goes into the turn and is released
                   // when the turn ends, before the reply is sent.
                   AgentRunResult result = run_agent_block(
                       agent, job.session_id, job.user_message,
                       RunOptions{std::move(job.workspace_dir), std::move(job.task)},
                       std::move(job.on_step));
                   job.reply.Send(std::move(result));  // discarded when nobody waits
                 },
                 [&](SetLoopHandlerRequest& set) {
                   auto loop = std::make_unique<CallbackAgentLoop>(
                       std::make_shared<ForeignLoopCallback>(std::move(set.handler)));
                   agent.agent_loop.reset();  // gives the previous loop handler back
                   agent.agent_loop = std::move(loop);
                   set.reply.Send({});
                 },
                 [&](ClearLoopHandlerRequest& clear) {
                   agent.agent_loop.reset();
                   agent.agent_loop = std::make_unique<DefaultAgentLoop>();
                   clear.reply.Send({});
                 },
             },
             request);
}

// The serving loop: one request at a time until the channel is closed.
void Serve(Receiver<AgentWorkerRequest>& requests, Agent& agent) {
  while (std::optional<AgentWorkerRequest> request = requests.Receive()) {
    try {
      Handle(agent, *request);
    } catch (...) {
      // A fatal error ends the worker. The channel is closed before the
      // request in hand is released, so once its caller learns that the
      // reply was dropped, every later request finds the worker stopped.
      requests.Close();
      throw;
    }
  }
}

// The initialisation-error mode: every request is answered with `error`;
// step and loop handlers are released unused.
void ServeInitError(Receiver<AgentWorkerRequest>& requests, const std::string& error) {
  while (std::optional<AgentWorkerRequest> request = requests.Receive()) {
    std::visit(Overloaded{
                   [&](AgentRunJob& job) {
                     job.on_step.reset();
                     job.reply.Send(AgentRunResult{error, {}});
                   },
                   [&](SetLoopHandlerRequest& set) {
                     set.handler.reset();
                     set.reply.Send(std::unexpected(error));
                   },
                   [&](ClearLoopHandlerRequest& clear) { clear.reply.Send(std::unexpected(error)); },
               },
               *request);
  }
}

// Serves with what the start-up built. A fatal error unwinding out of here
// releases the receiving end (and so everything queued), then the agent.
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
    Serve(requests, *agent);
  } else {
    ServeInitError(requests, error);
  }
}

// The start-up of the constructors with handlers: host tools, host memories
// and the host's model become the core agent's tool map, memory manager and
// model provider. Tools come first, so an invalid schema is reported even
// when the model is missing too.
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

// The creation steps shared by both kinds of constructor: registration,
// channel, detached worker, object.
template <typename StartWorker>
std::expected<std::shared_ptr<VeskAgent>, std::string> Create(std::string name,
                                                              StartWorker start_worker) {
  auto [sender, receiver] = MakeChannel<AgentWorkerRequest>();
  if (auto started = start_worker(std::move(receiver)); !started) {
    return std::unexpected(std::move(started.error()));
  }
  return std::shared_ptr<VeskAgent>(new VeskAgent(std::move(name), std::move(sender)));
}

}  // namespace

VeskAgent::VeskAgent(std::string name, Sender<AgentWorkerRequest> requests)
    : registration_(AgentRegistration{std::move(name), {}}), requests_(std::move(requests)) {}

std::expected<std::shared_ptr<VeskAgent>, std::string> VeskAgent::New(
    AgentDefinition definition, std::optional<std::string> workspace_home) {
  std::string name = definition.name;
  return Create(std::move(name), [&](Receiver<AgentWorkerRequest> receiver) {
    return SpawnWorker([receiver = std::move(receiver), definition = std::move(definition),
                        home = std::move(workspace_home)]() mutable {
      BuiltAgent built = Agent::New(std::move(definition), std::move(home),
                                    std::make_unique<DefaultToolCaller>(), ToolRegistry{}, nullptr,
                                    nullptr);
      RunWorker(std::move(receiver), std::move(built));
    });
  });
}

std::expected<std::shared_ptr<VeskAgent>, std::string> VeskAgent::Spawn(AgentStartup startup) {
  std::string name = startup.definition.name;
  return Create(std::move(name), [&](Receiver<AgentWorkerRequest> receiver) {
    return SpawnWorker(
        [receiver = std::move(receiver), startup = std::move(startup)]() mutable {
          BuiltAgent built = BuildWithHandlers(std::move(startup));
          RunWorker(std::move(receiver), std::move(built));
        });
  });
}

AgentRegistration VeskAgent::registration() {
  auto guard = registration_.Lock();
  return *guard;
}

void VeskAgent::configure_workflow(AgentRegistration registration) {
  auto guard = registration_.Lock();
  if (guard.poisoned()) return;  // `registration` is released after the unlock
  *guard = std::move(registration);
}

std::expected<void, std::string_view> VeskAgent::Send(AgentWorkerRequest request) {
  std::optional<AgentWorkerRequest> unsent;  // released after the unlock
  std::string_view failure;
  {
    auto guard = requests_.Lock();
    if (guard.poisoned()) {
      unsent.emplace(std::move(request));
      failure = kRequestMutexPoisoned;
    } else if (std::optional<AgentWorkerRequest> back = guard->Send(std::move(request))) {
      unsent.emplace(std::move(*back));
      failure = kWorkerStopped;
    }
  }
  if (unsent) return std::unexpected(failure);
  return {};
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

AgentRunCall::AgentRunCall(std::shared_ptr<VeskAgent> agent, std::string session_id,
                           std::string user_message, std::optional<std::string> workspace_dir,
                           std::optional<WorkflowTaskContext> task, StepCallback on_step)
    : agent_(std::move(agent)) {
  auto [sender, receiver] = MakeOneshot<AgentRunResult>();
  job_.emplace(AgentRunJob{std::move(session_id), std::move(user_message), std::move(workspace_dir),
                           std::move(task), std::move(on_step), std::move(sender)});
  reply_.emplace(std::move(receiver));
}

std::optional<AgentRunResult> AgentRunCall::Start() {
  AgentRunJob job = std::move(*job_);
  job_.reset();
  if (auto sent = agent_->Send(std::move(job)); !sent) {
    reply_.reset();
    agent_.reset();
    return AgentRunResult{std::string(sent.error()), {}};
  }
  return std::nullopt;
}

std::optional<AgentRunResult> AgentRunCall::Poll(WakeFn wake) {
  if (job_) {
    if (auto failed = Start()) return failed;
  }
  if (!reply_) return AgentRunResult{std::string(kWorkerStopped), {}};  // polled after the end
  std::optional<std::optional<AgentRunResult>> answer = reply_->Poll(std::move(wake));
  if (!answer) return std::nullopt;
  reply_.reset();
  agent_.reset();
  if (!*answer) return AgentRunResult{std::string(kReplyDropped), {}};
  return std::move(**answer);
}

AgentRunResult AgentRunCall::Wait() {
  if (job_) {
    if (auto failed = Start()) return std::move(*failed);
  }
  std::optional<AgentRunResult> answer = reply_->Wait();
  reply_.reset();
  agent_.reset();
  if (!answer) return AgentRunResult{std::string(kReplyDropped), {}};
  return std::move(*answer);
}

AgentRunResult send_agent_run(std::shared_ptr<VeskAgent> agent, std::string session_id,
                              std::string user_message, std::optional<std::string> workspace_dir,
                              std::optional<WorkflowTaskContext> task, StepCallback on_step) {
  return AgentRunCall(std::move(agent), std::move(session_id), std::move(user_message),
                      std::move(workspace_dir), std::move(task), std::move(on_step))
      .Wait();
}

}  // namespace vesk::host
