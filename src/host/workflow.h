// The workflow runtime object the host holds, the requests its worker
// serves, and the dispatch of one request.
//
// A VeskWorkflowRuntime does none of the work. It holds only the sending end
// of its worker's request channel, behind a mutex with a poisoned flag. The
// worker thread, started by Spawn and never joined, owns everything else:
// the workflow engine (WorkflowRuntime) with its definitions, tasks and the
// two built-in transforms, and an AgentTaskRunner holding the agents it was
// given. It serves the requests one at a time, in the order they were sent,
// running the synchronous engine directly (there is no separate runtime
// that could fail to start). Each request gets exactly one reply: a compact
// JSON text, or the error object {"error":"..."} (workflow_error_json); no
// failure is ever reported otherwise.
//
// Start-up, on the worker, in this order: each agent's registration is
// copied once (a later configure_workflow does not reach this runtime); an
// id blank by Unicode White_Space or one given twice (byte for byte) fails;
// the task texts, then the workflow texts, are read whole (a later id
// replaces an earlier one); the engine is built, which creates the run store
// and validates every definition. The first failure puts the worker in its
// initialisation-error mode: it releases the agents and answers every
// request with the same error object, touching no file.
//
// When the VeskWorkflowRuntime and every call holding it are gone, the
// worker serves what is still queued, then releases the engine and the
// agents and ends. A fatal error while serving ends the worker: the request
// in hand gets "Worker error: workflow worker dropped reply channel", and
// every later call "Worker error: workflow worker has stopped".
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/agent.h"
#include "host/channel.h"
#include "host/request_channel.h"

namespace vesk::host {

inline constexpr std::string_view kWorkflowWorkerStopped = "Worker error: workflow worker has stopped";
inline constexpr std::string_view kWorkflowReplyDropped =
    "Worker error: workflow worker dropped reply channel";
inline constexpr std::string_view kRegistrationPoisoned =
    "Worker error: workflow registration mutex poisoned";

// The six requests, in the order the host numbers them.
struct ListWorkflowsRequest {};
struct ListRunsRequest {};
struct InspectRequest {
  std::string run_id;
};
struct StartRequest {
  std::string request_json;  // a WorkflowRequest, read on the worker
};
struct ResumeRequest {
  std::string run_id;
};
struct SubmitInterventionRequest {
  std::string run_id;
  std::string intervention_id;
  std::optional<std::string> response;
};
using WorkflowRequestKind = std::variant<ListWorkflowsRequest, ListRunsRequest, InspectRequest,
                                         StartRequest, ResumeRequest, SubmitInterventionRequest>;

// One request on the worker's channel and the sending end of its reply.
struct WorkflowWorkerRequest {
  WorkflowRequestKind kind;
  OneshotSender<std::string> reply;
};

// The compact error object {"error": message}, escaped by the JSON writer,
// each invalid UTF-8 sequence of the message replaced by U+FFFD.
std::string workflow_error_json(std::string_view message);

// What the constructor hands to the worker.
struct WorkflowStartup {
  std::vector<std::shared_ptr<VeskAgent>> agents;  // in the host's order
  std::vector<std::string> tasks_json;             // one TaskDefinition each
  std::vector<std::string> workflows_json;         // one WorkflowDefinition each
  std::optional<std::string> workspace_home;       // "." when absent
};

class VeskWorkflowRuntime {
 public:
  // Starts the worker and returns at once, without waiting for its
  // start-up. Fails only when the thread cannot be started ("failed to
  // spawn thread: {}"); everything in `startup` has been released then.
  static std::expected<std::shared_ptr<VeskWorkflowRuntime>, std::string> Spawn(
      WorkflowStartup startup);

  explicit VeskWorkflowRuntime(Sender<WorkflowWorkerRequest> requests);
  VeskWorkflowRuntime(const VeskWorkflowRuntime&) = delete;
  VeskWorkflowRuntime& operator=(const VeskWorkflowRuntime&) = delete;

  // Queues a request; the transport text when it cannot be sent (the
  // request was released then).
  std::expected<void, std::string_view> Send(WorkflowWorkerRequest request);

 private:
  RequestChannel<WorkflowWorkerRequest> requests_;
};

// One request to a workflow runtime's worker, as an operation that is
// polled (send_workflow_request). Nothing is sent until the first Poll; a
// transport failure becomes the error object of its text. Dropping the
// operation after the send does not withdraw the request: the worker still
// serves it and discards its reply.
class WorkflowCall {
 public:
  WorkflowCall(std::shared_ptr<VeskWorkflowRuntime> runtime, WorkflowRequestKind request);

  // The reply text once it is there; while waiting nullopt, and `wake` is
  // called (on the worker's thread) when the reply or its loss arrives.
  std::optional<std::string> Poll(WakeFn wake);

  // Blocks the calling thread until the reply text.
  std::string Wait();

 private:
  RequestCall<VeskWorkflowRuntime, WorkflowWorkerRequest, std::string> call_;
};

}  // namespace vesk::host
