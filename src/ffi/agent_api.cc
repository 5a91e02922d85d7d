// The exported functions of VeskAgent and the callback-table registrations.
// Each export wraps its arguments into owning objects first, so that every
// argument is released (buffers freed, handler handles given back once)
// whatever happens, then hands the work to the host layer. Text arguments
// (name, system prompt, model, session id, user message, workflow agent id)
// are made valid UTF-8 as they are taken (TextArg), since they end up in
// file names, files and replies.
#include <fmt/format.h>

#include "ffi/api.h"
#include "ffi/buffer.h"
#include "ffi/codec.h"
#include "ffi/fatal.h"
#include "ffi/future.h"
#include "ffi/handlers.h"
#include "ffi/host_gate.h"
#include "ffi/objects.h"
#include "host/adapters.h"
#include "host/agent.h"

using vesk::AgentDefinition;
using vesk::AgentRunResult;
using vesk::StepCallback;
using vesk::ffi::CallBody;
using vesk::ffi::FutureWaker;
using vesk::ffi::GuardedCall;
using vesk::ffi::HandlerKind;
using vesk::ffi::HostHandle;
using vesk::ffi::LiftArg;
using vesk::ffi::Outcome;
using vesk::ffi::OwnedBuffer;
using vesk::ffi::TextArg;
using vesk::host::VeskAgent;

namespace {

// Every argument of an agent constructor, owned from the call on. The
// variant's lists are read only when it has the matching handler.
struct AgentArgs {
  // The parameters shadow the members of the same name; in each initialiser the outer name is the
  // member and the inner one the raw argument. Taking ownership cannot throw, so no argument is
  // left behind halfway.
  AgentArgs(ByteBuffer name, ByteBuffer system_prompt, ByteBuffer model, uint32_t max_iterations,
            ByteBuffer workspace_home) noexcept
      : name(name),
        system_prompt(system_prompt),
        model(model),
        max_iterations(max_iterations),
        workspace_home(workspace_home) {}

  // Takes the list and its handler together, because BuildAgent decides by the handler whether to
  // read the list. Returning *this lets a constructor chain the parts it has.
  AgentArgs& Tools(ByteBuffer list, uint64_t handler) noexcept {
    tools = OwnedBuffer(list);
    tool_handler.emplace(HandlerKind::kTool, handler);
    return *this;
  }
  AgentArgs& Memories(ByteBuffer list, uint64_t handler) noexcept {
    memories = OwnedBuffer(list);
    memory_handler.emplace(HandlerKind::kMemory, handler);
    return *this;
  }
  // The LLM handler comes without a list, so its presence alone is the whole setting.
  AgentArgs& Llm(uint64_t handler) noexcept {
    llm_handler.emplace(HandlerKind::kLlm, handler);
    return *this;
  }

  OwnedBuffer name;
  OwnedBuffer system_prompt;
  OwnedBuffer model;
  uint32_t max_iterations;
  OwnedBuffer workspace_home;
  OwnedBuffer tools;
  // Empty means that the constructor variant has no such handler. While set, it owns the host's
  // handle; Adopt moves it out.
  std::optional<HostHandle> tool_handler;
  OwnedBuffer memories;
  std::optional<HostHandle> memory_handler;
  std::optional<HostHandle> llm_handler;
};

// Setting or clearing a loop handler waits for the agent's worker, which
// may be on its way to a call into the host: once the host has stopped
// taking those, the worker may never answer, so the host's own code (a
// finaliser) gets the error at once rather than waiting for ever.
void RefuseOnceTheHostStopped() {
  // Must run before the call that waits for the worker. Throwing inside the guarded call turns the
  // refusal into that call's error status.
  if (vesk::ffi::HostStopped()) {
    throw vesk::ffi::FatalError(std::string(vesk::ffi::kHostStoppedError));
  }
}

// Moves a handle into a newly allocated proxy, or returns null where the variant has none. If the
// allocation throws, nothing has been moved yet and the handle still belongs to the caller's
// AgentArgs.
template <typename Proxy>
std::unique_ptr<Proxy> Adopt(std::optional<HostHandle>& handle) {
  if (!handle) return nullptr;
  auto proxy = std::make_unique<Proxy>(std::move(*handle));
  // Moving out of the value leaves the optional set, with a moved-from handle inside; the reset
  // makes it read as absent.
  handle.reset();
  return proxy;
}

// A constructor's body. On failure every handler handle taken over, adopted
// or not, is given back by the guarded call; an unregistered table then is
// the failure reported, in place of the one that stopped the constructor.
uint64_t BuildAgent(AgentArgs& args) {
  // All arguments are converted before the agent is spawned, so a malformed one stops the
  // constructor without an agent having been started. With several bad arguments, the order of
  // these statements decides which is met first.
  std::string name = TextArg(args.name);
  std::string system_prompt = TextArg(args.system_prompt);
  std::string model = TextArg(args.model);
  auto home = LiftArg("workspace_home", vesk::ffi::LiftWorkspaceHome(std::move(args.workspace_home)));
  std::vector<vesk::host::VeskTool> tools;
  // For the plain constructor both handlers are absent: tools and memories stay empty vectors,
  // their buffers are never decoded, and Adopt yields null for all three proxies below.
  if (args.tool_handler) tools = LiftArg("tools", vesk::ffi::LiftToolList(std::move(args.tools)));
  std::vector<std::string> memories;
  if (args.memory_handler) {
    memories = LiftArg("memories", vesk::ffi::LiftStringList(std::move(args.memories)));
  }
  AgentDefinition definition{std::move(name), std::move(system_prompt), std::move(model), args.max_iterations};
  // Braced initialisers are evaluated from left to right, so the proxies are built in the order
  // tools, memory, LLM. If a later one throws, those already built are destroyed, while handles
  // not yet adopted remain in args.
  auto agent = VeskAgent::Spawn(vesk::host::AgentStartup{
      std::move(definition), std::move(home), std::move(tools),
      Adopt<vesk::ffi::ToolHandlerProxy>(args.tool_handler), std::move(memories),
      Adopt<vesk::ffi::MemoryHandlerProxy>(args.memory_handler),
      Adopt<vesk::ffi::LlmHandlerProxy>(args.llm_handler)});
  // Spawn reports failure through its return value; it is rethrown here so that it takes the same
  // way out to the guarded call as a bad argument.
  if (!agent) throw vesk::ffi::FatalError(std::move(agent.error()));
  return vesk::ffi::NewHandle(std::move(*agent));
}

// ---- Runs

// The run trace of a result: its output and steps.
vesk::ffi::VeskRunTrace ConvertStepsToFfi(AgentRunResult result) {
  return {std::move(result.content), std::move(result.steps)};
}

// The body of a run's future: the dispatch, then the reply text or the
// serialised trace.
class AgentRunBody final : public CallBody<OwnedBuffer> {
 public:
  // Both replies cross as a buffer, so one body class serves all three run methods and this value
  // only selects how the result is written.
  enum class Reply { kText, kTrace };
  AgentRunBody(Reply reply, vesk::host::AgentRunCall call) : reply_(reply), call_(std::move(call)) {}

  std::optional<Outcome<OwnedBuffer>> Poll(const FutureWaker& waker) override {
    // The waker is captured by value, since the callback may be called after this Poll has
    // returned and its reference parameter is gone.
    std::optional<AgentRunResult> result = call_.Poll([waker] { waker.Wake(); });
    // No result yet: the empty optional tells the future that it is still pending.
    if (!result) return std::nullopt;
    // The text reply sends the content alone and leaves the steps out; the trace reply moves the
    // whole result on, so result must not be read afterwards.
    if (reply_ == Reply::kText) return Outcome<OwnedBuffer>(OwnedBuffer::Copy(result->content));
    return Outcome<OwnedBuffer>(vesk::ffi::LowerRunTrace(ConvertStepsToFfi(std::move(*result))));
  }

 private:
  Reply reply_;
  vesk::host::AgentRunCall call_;
};

uint64_t StartRun(AgentRunBody::Reply reply, uint64_t agent, ByteBuffer session_id,
                  ByteBuffer user_message, std::optional<uint64_t> step_handler) {
  // The raw buffers get owners before anything can fail. The lambda below borrows them by
  // reference, so it has to run before StartRun returns.
  OwnedBuffer session(session_id);
  OwnedBuffer message(user_message);
  // The return type is spelled out because the lambda creates an AgentRunBody, while the future
  // expects a pointer to the base class.
  return vesk::ffi::StartMethodFuture<OwnedBuffer>([&]() -> std::unique_ptr<CallBody<OwnedBuffer>> {
    // Taken over first, so that every failure below gives it back.
    std::optional<HostHandle> step;
    if (step_handler) step.emplace(HandlerKind::kStep, *step_handler);
    // Uses up the reference that the caller's handle carries, and does so before the texts are
    // converted, so a bad text does not leave the reference behind.
    std::shared_ptr<VeskAgent> object = vesk::ffi::TakeObject<VeskAgent>(agent);
    std::string session_text = TextArg(session);
    std::string message_text = TextArg(message);
    StepCallback on_step;
    // Without a step handler on_step stays empty, which is how run and run_with_trace go through
    // the same code.
    if (step) {
      on_step = vesk::host::StepHandlerSink::Make(
          std::make_shared<vesk::ffi::StepHandlerProxy>(std::move(*step)));
    }
    // The call receives the agent pointer and its own copies of the texts, so nothing in the body
    // refers to the two buffers that end with StartRun.
    return std::make_unique<AgentRunBody>(
        reply, vesk::host::AgentRunCall(std::move(object), std::move(session_text), std::move(message_text),
                                        std::nullopt, std::nullopt, std::move(on_step)));
  });
}

}  // namespace

// ---- Callback tables

void vesk_py_fn_init_callback_vtable_veskagentloophandler(const VeskAgentLoopHandlerVTable* vtable) noexcept {
  // Only the pointer is kept, so the host must keep the table in place for as long as calls may go
  // through it. The kind has to match the table's type, as it selects the handles that use this
  // table.
  vesk::ffi::RegisterTable(HandlerKind::kAgentLoop, vtable);
}
void vesk_py_fn_init_callback_vtable_veskllmhandler(const VeskLlmHandlerVTable* vtable) noexcept {
  vesk::ffi::RegisterTable(HandlerKind::kLlm, vtable);
}
void vesk_py_fn_init_callback_vtable_veskmemoryhandler(const VeskMemoryHandlerVTable* vtable) noexcept {
  vesk::ffi::RegisterTable(HandlerKind::kMemory, vtable);
}
void vesk_py_fn_init_callback_vtable_veskstephandler(const VeskStepHandlerVTable* vtable) noexcept {
  vesk::ffi::RegisterTable(HandlerKind::kStep, vtable);
}
void vesk_py_fn_init_callback_vtable_vesktoolhandler(const VeskToolHandlerVTable* vtable) noexcept {
  vesk::ffi::RegisterTable(HandlerKind::kTool, vtable);
}

// ---- Constructors

#define VESK_AGENT_PARAMS \
  ByteBuffer name, ByteBuffer system_prompt, ByteBuffer model, uint32_t max_iterations, ByteBuffer workspace_home
// Must list the names of VESK_AGENT_PARAMS in the order of AgentArgs's constructor. Four of the
// five are ByteBuffers, so swapping two of them would still compile.
#define VESK_AGENT_ARGS name, system_prompt, model, max_iterations, workspace_home

// Builds an agent with no host handlers. As in each constructor below, args lives inside the
// guarded lambda, so whatever it still owns is released before GuardedCall returns to the host.
uint64_t vesk_py_fn_constructor_veskagent_new(VESK_AGENT_PARAMS, CallStatus* status) {
  return GuardedCall(status, [&] {
    AgentArgs args(VESK_AGENT_ARGS);
    return BuildAgent(args);
  });
}

uint64_t vesk_py_fn_constructor_veskagent_with_llm(VESK_AGENT_PARAMS, uint64_t llm_handler,
                                                   CallStatus* status) {
  return GuardedCall(status, [&] {
    AgentArgs args(VESK_AGENT_ARGS);
    // Llm runs before BuildAgent's body, so the handler is already owned when the first text is
    // converted and a failure there still gives it back.
    return BuildAgent(args.Llm(llm_handler));
  });
}

uint64_t vesk_py_fn_constructor_veskagent_with_memory(VESK_AGENT_PARAMS, ByteBuffer memories,
                                                      uint64_t memory_handler, CallStatus* status) {
  return GuardedCall(status, [&] {
    AgentArgs args(VESK_AGENT_ARGS);
    return BuildAgent(args.Memories(memories, memory_handler));
  });
}

uint64_t vesk_py_fn_constructor_veskagent_with_memory_and_llm(VESK_AGENT_PARAMS, ByteBuffer memories,
                                                              uint64_t memory_handler, uint64_t llm_handler,
                                                              CallStatus* status) {
  return GuardedCall(status, [&] {
    AgentArgs args(VESK_AGENT_ARGS);
    // The chained calls only store what they are given; the memory list is decoded later in
    // BuildAgent, once both handlers are owned.
    return BuildAgent(args.Memories(memories, memory_handler).Llm(llm_handler));
  });
}

uint64_t vesk_py_fn_constructor_veskagent_with_tools(VESK_AGENT_PARAMS, ByteBuffer tools, uint64_t tool_handler,
                                                     CallStatus* status) {
  return GuardedCall(status, [&] {
    AgentArgs args(VESK_AGENT_ARGS);
    return BuildAgent(args.Tools(tools, tool_handler));
  });
}

uint64_t vesk_py_fn_constructor_veskagent_with_tools_and_llm(VESK_AGENT_PARAMS, ByteBuffer tools,
                                                             uint64_t tool_handler, uint64_t llm_handler,
                                                             CallStatus* status) {
  return GuardedCall(status, [&] {
    AgentArgs args(VESK_AGENT_ARGS);
    return BuildAgent(args.Tools(tools, tool_handler).Llm(llm_handler));
  });
}

uint64_t vesk_py_fn_constructor_veskagent_with_tools_and_memory(VESK_AGENT_PARAMS, ByteBuffer tools,
                                                                uint64_t tool_handler, ByteBuffer memories,
                                                                uint64_t memory_handler,
                                                                CallStatus* status) {
  return GuardedCall(status, [&] {
    AgentArgs args(VESK_AGENT_ARGS);
    return BuildAgent(args.Tools(tools, tool_handler).Memories(memories, memory_handler));
  });
}

uint64_t vesk_py_fn_constructor_veskagent_with_tools_memory_and_llm(VESK_AGENT_PARAMS, ByteBuffer tools,
                                                                    uint64_t tool_handler, ByteBuffer memories,
                                                                    uint64_t memory_handler, uint64_t llm_handler,
                                                                    CallStatus* status) {
  return GuardedCall(status, [&] {
    AgentArgs args(VESK_AGENT_ARGS);
    // With every part present, BuildAgent decodes tools before memories, so when both lists are
    // malformed the tools one stops it first.
    return BuildAgent(
        args.Tools(tools, tool_handler).Memories(memories, memory_handler).Llm(llm_handler));
  });
}

#undef VESK_AGENT_PARAMS
#undef VESK_AGENT_ARGS

// ---- Clone and free

uint64_t vesk_py_fn_clone_veskagent(uint64_t handle, CallStatus*) noexcept {
  // The status is neither read nor written, so the host sees in it whatever it put there before
  // the call.
  return vesk::ffi::CloneHandle(handle);
}

void vesk_py_fn_free_veskagent(uint64_t handle, CallStatus* status) noexcept {
  // Gives up one reference only; clones of the handle keep the agent alive. The release is guarded
  // because it may end the agent, whose clean-up then runs inside this call.
  GuardedCall(status, [&] { vesk::ffi::ReleaseHandle<VeskAgent>(handle); });
}

// ---- Methods

uint64_t vesk_py_fn_method_veskagent_run(uint64_t agent, ByteBuffer session_id, ByteBuffer user_message) noexcept {
  // There is no CallStatus parameter: the host gets just a future handle and collects the reply
  // text through the buffer family of future functions.
  return StartRun(AgentRunBody::Reply::kText, agent, session_id, user_message, std::nullopt);
}

uint64_t vesk_py_fn_method_veskagent_run_with_trace(uint64_t agent, ByteBuffer session_id,
                                                    ByteBuffer user_message) noexcept {
  return StartRun(AgentRunBody::Reply::kTrace, agent, session_id, user_message, std::nullopt);
}

uint64_t vesk_py_fn_method_veskagent_run_with_events(uint64_t agent, ByteBuffer session_id, ByteBuffer user_message,
                                                     uint64_t step_handler) {
  // Returns the same trace as run_with_trace and also passes each step to the handler. The
  // handler's handle is owned by the call even when the run cannot be started.
  return StartRun(AgentRunBody::Reply::kTrace, agent, session_id, user_message, step_handler);
}

void vesk_py_fn_method_veskagent_configure_workflow(uint64_t agent, ByteBuffer agent_id, ByteBuffer capabilities,
                                                    CallStatus* status) noexcept {
  GuardedCall(status, [&] {
    // Both buffers get owners before the agent is taken, so they are freed even if that or a
    // conversion throws.
    OwnedBuffer id(agent_id);
    OwnedBuffer list(capabilities);
    std::shared_ptr<VeskAgent> object = vesk::ffi::TakeObject<VeskAgent>(agent);
    std::string new_id = TextArg(id);
    auto new_capabilities = LiftArg("capabilities", vesk::ffi::LiftStringList(std::move(list)));
    // Reached only when the id and the list have both been converted, so a bad argument leaves the
    // agent's present configuration as it was.
    object->configure_workflow({std::move(new_id), std::move(new_capabilities)});
  });
}

void vesk_py_fn_method_veskagent_set_agent_loop_handler(uint64_t agent, uint64_t handler,
                                                        CallStatus* status) {
  GuardedCall(status, [&] {
    // The handler comes first, so that a bad agent handle or a refusal below still gives it back.
    HostHandle loop_handler(HandlerKind::kAgentLoop, handler);
    std::shared_ptr<VeskAgent> object = vesk::ffi::TakeObject<VeskAgent>(agent);
    // Checked after the agent has been taken, so a refused call uses up its reference like a
    // successful one.
    RefuseOnceTheHostStopped();
    object->set_agent_loop_handler(std::make_shared<vesk::ffi::AgentLoopHandlerProxy>(std::move(loop_handler)));
  });
}

void vesk_py_fn_method_veskagent_clear_agent_loop_handler(uint64_t agent, CallStatus* status) noexcept {
  GuardedCall(status, [&] {
    // No handler handle is passed in here, so the agent's reference is the one thing this call has
    // to consume, and it does so before it may refuse.
    std::shared_ptr<VeskAgent> object = vesk::ffi::TakeObject<VeskAgent>(agent);
    RefuseOnceTheHostStopped();
    object->clear_agent_loop_handler();
  });
}
