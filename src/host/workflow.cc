/*
 * Runs the workflow engine on a worker thread and turns requests into reply texts. Spawn makes the
 * channel and starts WorkflowWorkerMain, which builds the engine through StartRuntime and then
 * either serves requests through RequestHandler or answers them with the start-up error. On the
 * caller's side WorkflowCall pairs a request with a one-shot reply channel, and ReplyText folds a
 * transport failure into the same kind of error object that an engine failure gets.
 */
#include "host/workflow.h"

#include <fmt/format.h>

#include <utility>

#include "core/json/writer.h"
#include "core/util/text.h"
#include "core/workflow/model.h"
#include "core/workflow/persistence.h"
#include "core/workflow/reading.h"
#include "core/workflow/runtime.h"
#include "core/workflow/transforms.h"
#include "host/task_runner.h"
#include "host/worker_thread.h"

namespace vesk::host {
namespace {

// A request's reply text, or the message of its error object.
using Reply = std::expected<std::string, std::string>;

// Joins an engine call to its JSON writer: a failed value passes its message on unchanged, and
// write is not called.
template <typename T, typename Write>
Reply Written(std::expected<T, std::string> value, Write write) {
  if (!value) return std::unexpected(std::move(value.error()));
  return write(*value);
}

// A run id names one directory right below the runs directory. Anything
// else is answered as a run that does not exist, before any file is opened.
std::expected<void, std::string> CheckRunId(std::string_view run_id) {
  if (auto plain = check_run_id(run_id); !plain) {
    return std::unexpected(fmt::format("Workflow run not found: {}", plain.error()));
  }
  return {};
}

// Serves one request on the engine.
class RequestHandler {
 public:
  // Keeps only a reference, so the runtime must outlive the handler; WorkflowWorkerMain declares
  // the runtime first for that.
  explicit RequestHandler(const WorkflowRuntime& runtime) : runtime_(runtime) {}

  // There is one overload for each alternative of WorkflowRequestKind; std::visit does not compile
  // if an alternative lacks one. The requests come as mutable references, which lets
  // SubmitInterventionRequest give up its response by move.
  Reply operator()(ListWorkflowsRequest&) const {
    return definition_list_to_json(runtime_.list_workflows());
  }

  Reply operator()(ListRunsRequest&) const {
    return Written(runtime_.list_runs(), run_list_to_json);
  }

  Reply operator()(InspectRequest& request) const {
    if (auto ok = CheckRunId(request.run_id); !ok) return std::unexpected(std::move(ok.error()));
    return Written(runtime_.inspect_run(request.run_id), run_state_to_json);
  }

  Reply operator()(StartRequest& request) const {
    auto read = read_workflow_request(request.request_json);
    if (!read) {
      return std::unexpected(fmt::format("Invalid workflow request JSON: {}", read.error()));
    }
    return Written(runtime_.start_run(std::move(*read)), workflow_response_to_json);
  }

  Reply operator()(ResumeRequest& request) const {
    if (auto ok = CheckRunId(request.run_id); !ok) return std::unexpected(std::move(ok.error()));
    return Written(runtime_.resume_run(request.run_id), workflow_response_to_json);
  }

  Reply operator()(SubmitInterventionRequest& request) const {
    if (auto ok = CheckRunId(request.run_id); !ok) return std::unexpected(std::move(ok.error()));
    return Written(runtime_.submit_intervention(request.run_id, request.intervention_id,
                                                std::move(request.response)),
                   run_state_to_json);
  }

 private:
  const WorkflowRuntime& runtime_;
};

// The start-up steps, in order; the first failure is the message of the
// initialisation-error mode. The agents given are released when this
// returns; the runner keeps its own references.
std::expected<WorkflowRuntime, std::string> StartRuntime(WorkflowStartup startup) {
  WorkflowRuntimeBuilder builder;
  for (auto& [name, transform] : builtin_transforms()) {
    builder.with_transform(std::move(name), std::move(transform));
  }
  if (startup.workspace_home) builder.with_home(*startup.workspace_home);

  std::vector<AgentRegistration> entries;
  AgentTaskRunner::AgentMap agents;
  for (const std::shared_ptr<VeskAgent>& agent : startup.agents) {
    // The copy is taken once per agent, and the blank test, the map key and the entry below all
    // use the id from this same copy, so the three cannot disagree.
    std::optional<AgentRegistration> registration = agent->registration_unless_poisoned();
    if (!registration) return std::unexpected(std::string(kRegistrationPoisoned));
    // Trimming is for this test alone: the id is stored as given, so "a" and " a" are two
    // different agents.
    if (trim(registration->agent_id).empty()) {
      return std::unexpected(
          std::string("Initialization error: workflow agent_id cannot be empty."));
    }
    // emplace leaves the map alone when the key exists and reports false, which is how a second
    // "a" is caught. The key is copied here, so the registration can still be moved into entries
    // afterwards.
    if (!agents.emplace(registration->agent_id, agent).second) {
      return std::unexpected(fmt::format("Initialization error: duplicate workflow agent_id '{}'.",
                                         registration->agent_id));
    }
    entries.push_back(std::move(*registration));
  }

  for (const std::string& text : startup.tasks_json) {
    auto task = read_workflow_task(text);
    if (!task) {
      return std::unexpected(
          fmt::format("Initialization error: Invalid workflow task JSON: {}", task.error()));
    }
    builder.with_task(std::move(*task));
  }
  for (const std::string& text : startup.workflows_json) {
    auto definition = read_workflow_definition(text);
    if (!definition) {
      return std::unexpected(fmt::format(
          "Initialization error: Invalid workflow definition JSON: {}", definition.error()));
    }
    builder.with_workflow(std::move(*definition));
  }

  // entries keeps the host's order for Resolve, while agents gives the lookup by id; both were
  // filled in the same loop, so each entry has its agent.
  builder.with_task_runner(
      std::make_shared<AgentTaskRunner>(std::move(entries), std::move(agents)));
  auto runtime = builder.build();
  if (!runtime) return std::unexpected(fmt::format("Initialization error: {}", runtime.error()));
  return runtime;
}

// The initialisation-error mode: every request, whatever it asks, gets the
// same error object; nothing else is read or touched.
void ReplyInitErrorUntilClosed(Receiver<WorkflowWorkerRequest>& requests,
                               std::string_view message) {
  const std::string reply = workflow_error_json(message);
  while (std::optional<WorkflowWorkerRequest> request = requests.Receive()) {
    request->reply.Send(reply);
  }
}

void WorkflowWorkerMain(Receiver<WorkflowWorkerRequest> receiver, WorkflowStartup startup) {
  // Declared before runtime, so it is destroyed after it, both on a normal return and when an
  // exception unwinds: the receiving end goes away only once the engine has been released.
  Receiver<WorkflowWorkerRequest> requests = std::move(receiver);
  auto runtime = StartRuntime(std::move(startup));
  if (!runtime) {
    ReplyInitErrorUntilClosed(requests, runtime.error());
    return;
  }
  const RequestHandler handler(*runtime);
  ServeUntilClosed(requests, [&](WorkflowWorkerRequest& request) {
    Reply reply = std::visit(handler, request.kind);
    request.reply.Send(reply ? std::move(*reply) : workflow_error_json(reply.error()));
  });
}

// The reply sender travels inside the request. If the worker destroys the request unanswered, the
// sender goes with it and the call ends with kWorkflowReplyDropped.
RequestCall<VeskWorkflowRuntime, WorkflowWorkerRequest, std::string> MakeCall(
    std::shared_ptr<VeskWorkflowRuntime> runtime, WorkflowRequestKind request) {
  auto [sender, receiver] = MakeOneshot<std::string>();
  return {std::move(runtime), WorkflowWorkerRequest{std::move(request), std::move(sender)},
          std::move(receiver), kWorkflowReplyDropped};
}

std::string ReplyText(std::expected<std::string, std::string_view> outcome) {
  if (!outcome) return workflow_error_json(outcome.error());
  return std::move(*outcome);
}

}  // namespace

std::string workflow_error_json(std::string_view message) {
  json::Writer writer;
  writer.BeginObject();
  writer.Key("error");
  // A message can echo an id the host gave as bytes that are not UTF-8.
  writer.String(lossy_utf8(message));
  writer.EndObject();
  return writer.Take();
}

std::expected<std::shared_ptr<VeskWorkflowRuntime>, std::string> VeskWorkflowRuntime::Spawn(
    WorkflowStartup startup) {
  // The channel exists before the thread, so requests sent while StartRuntime is still working
  // wait in it and are answered once start-up ends.
  auto [sender, receiver] = MakeChannel<WorkflowWorkerRequest>();
  // The lambda is mutable because it moves its captures out, which also means that it can run only
  // once.
  auto started = SpawnWorker(
      [receiver = std::move(receiver), startup = std::move(startup)]() mutable {
        WorkflowWorkerMain(std::move(receiver), std::move(startup));
      });
  if (!started) return std::unexpected(std::move(started.error()));
  return std::make_shared<VeskWorkflowRuntime>(std::move(sender));
}

VeskWorkflowRuntime::VeskWorkflowRuntime(Sender<WorkflowWorkerRequest> requests)
    : requests_(std::move(requests), kWorkflowWorkerStopped) {}

std::expected<void, std::string_view> VeskWorkflowRuntime::Send(WorkflowWorkerRequest request) {
  return requests_.Send(std::move(request));
}

WorkflowCall::WorkflowCall(std::shared_ptr<VeskWorkflowRuntime> runtime,
                           WorkflowRequestKind request)
    : call_(MakeCall(std::move(runtime), std::move(request))) {}

std::optional<std::string> WorkflowCall::Poll(WakeFn wake) {
  // An empty outcome means still waiting; a transport failure is an outcome too and ends the call
  // with an error object.
  auto outcome = call_.Poll(std::move(wake));
  if (!outcome) return std::nullopt;
  return ReplyText(std::move(*outcome));
}

std::string WorkflowCall::Wait() { return ReplyText(call_.Wait()); }

}  // namespace vesk::host
