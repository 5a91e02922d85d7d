// The exported functions of VeskWorkflowRuntime. Each export wraps its
// buffers into owning objects first, so that every argument is released
// whatever happens, then hands the work to the host layer. Run and
// intervention ids are made valid UTF-8 as they are taken (TextArg), since
// replies echo them; the start request keeps its bytes for the JSON reader,
// whose errors tell what is wrong with it.
#include "ffi/api.h"
#include "ffi/buffer.h"
#include "ffi/codec.h"
#include "ffi/fatal.h"
#include "ffi/future.h"
#include "ffi/objects.h"
#include "host/agent.h"
#include "host/workflow.h"

using vesk::ffi::CallBody;
using vesk::ffi::FutureWaker;
using vesk::ffi::GuardedCall;
using vesk::ffi::LiftArg;
using vesk::ffi::Outcome;
using vesk::ffi::OwnedBuffer;
using vesk::ffi::TextArg;
using vesk::host::VeskAgent;
using vesk::host::VeskWorkflowRuntime;

namespace {

// Reads the agent list, taking over each handle's reference as it is read.
// When the list turns out unreadable, the references taken so far are
// dropped with the conversion failure.
std::vector<std::shared_ptr<VeskAgent>> AdoptAgents(OwnedBuffer buffer) {
  std::vector<std::shared_ptr<VeskAgent>> agents;
  auto read = vesk::ffi::Lift(std::move(buffer), [&](vesk::ffi::Reader& reader) {
    const size_t count = reader.Size();
    for (size_t i = 0; i < count; ++i) agents.push_back(vesk::ffi::TakeObject<VeskAgent>(reader.U64()));
    return count;
  });
  if (!read) throw vesk::ffi::ConversionFailure("agents", read.error());
  return agents;
}

// The body of every method's future: the request, then its reply text.
class WorkflowCallBody final : public CallBody<OwnedBuffer> {
 public:
  explicit WorkflowCallBody(vesk::host::WorkflowCall call) : call_(std::move(call)) {}

  std::optional<Outcome<OwnedBuffer>> Poll(const FutureWaker& waker) override {
    std::optional<std::string> reply = call_.Poll([waker] { waker.Wake(); });
    if (!reply) return std::nullopt;
    return Outcome<OwnedBuffer>(OwnedBuffer::Copy(*reply));
  }

 private:
  vesk::host::WorkflowCall call_;
};

// `make_request` converts the method's arguments after the object reference
// was taken over.
template <typename MakeRequest>
uint64_t StartWorkflowCall(uint64_t runtime, MakeRequest make_request) noexcept {
  return vesk::ffi::StartMethodFuture<OwnedBuffer>([&]() -> std::unique_ptr<CallBody<OwnedBuffer>> {
    std::shared_ptr<VeskWorkflowRuntime> object = vesk::ffi::TakeObject<VeskWorkflowRuntime>(runtime);
    return std::make_unique<WorkflowCallBody>(vesk::host::WorkflowCall(std::move(object), make_request()));
  });
}

}  // namespace

uint64_t vesk_py_fn_constructor_veskworkflowruntime_new(ByteBuffer agents, ByteBuffer tasks_json,
                                                        ByteBuffer workflows_json, ByteBuffer workspace_home,
                                                        CallStatus* status) noexcept {
  return GuardedCall(status, [&] {
    OwnedBuffer agent_list(agents);
    OwnedBuffer tasks(tasks_json);
    OwnedBuffer workflows(workflows_json);
    OwnedBuffer home(workspace_home);
    vesk::host::WorkflowStartup startup;
    startup.agents = AdoptAgents(std::move(agent_list));
    startup.tasks_json = LiftArg("tasks_json", vesk::ffi::LiftStringList(std::move(tasks)));
    startup.workflows_json = LiftArg("workflows_json", vesk::ffi::LiftStringList(std::move(workflows)));
    startup.workspace_home = LiftArg("workspace_home", vesk::ffi::LiftWorkspaceHome(std::move(home)));
    auto runtime = VeskWorkflowRuntime::Spawn(std::move(startup));
    if (!runtime) throw vesk::ffi::FatalError(std::move(runtime.error()));
    return vesk::ffi::NewHandle(std::move(*runtime));
  });
}

uint64_t vesk_py_fn_clone_veskworkflowruntime(uint64_t handle, CallStatus*) noexcept {
  return vesk::ffi::CloneHandle(handle);
}

void vesk_py_fn_free_veskworkflowruntime(uint64_t handle, CallStatus* status) noexcept {
  GuardedCall(status, [&] { vesk::ffi::ReleaseHandle<VeskWorkflowRuntime>(handle); });
}

uint64_t vesk_py_fn_method_veskworkflowruntime_list_workflows_json(uint64_t runtime) noexcept {
  return StartWorkflowCall(runtime, [] { return vesk::host::ListWorkflowsRequest{}; });
}

uint64_t vesk_py_fn_method_veskworkflowruntime_list_runs_json(uint64_t runtime) noexcept {
  return StartWorkflowCall(runtime, [] { return vesk::host::ListRunsRequest{}; });
}

uint64_t vesk_py_fn_method_veskworkflowruntime_inspect_json(uint64_t runtime, ByteBuffer run_id) noexcept {
  OwnedBuffer id(run_id);
  return StartWorkflowCall(runtime, [&] { return vesk::host::InspectRequest{TextArg(id)}; });
}

uint64_t vesk_py_fn_method_veskworkflowruntime_start_json(uint64_t runtime, ByteBuffer request_json) noexcept {
  OwnedBuffer request(request_json);
  return StartWorkflowCall(runtime,
                           [&] { return vesk::host::StartRequest{std::string(request.Checked().text())}; });
}

uint64_t vesk_py_fn_method_veskworkflowruntime_resume_json(uint64_t runtime, ByteBuffer run_id) noexcept {
  OwnedBuffer id(run_id);
  return StartWorkflowCall(runtime, [&] { return vesk::host::ResumeRequest{TextArg(id)}; });
}

uint64_t vesk_py_fn_method_veskworkflowruntime_submit_intervention_json(uint64_t runtime, ByteBuffer run_id,
                                                                         ByteBuffer intervention_id,
                                                                         ByteBuffer response) noexcept {
  OwnedBuffer run(run_id);
  OwnedBuffer intervention(intervention_id);
  OwnedBuffer reply(response);
  return StartWorkflowCall(runtime, [&] {
    std::string run_text = TextArg(run);
    std::string intervention_text = TextArg(intervention);
    return vesk::host::SubmitInterventionRequest{
        std::move(run_text), std::move(intervention_text),
        LiftArg("response", vesk::ffi::LiftOptionalString(std::move(reply)))};
  });
}
