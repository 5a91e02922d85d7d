// The C interface of libvesk_py.so: the records that cross by value and the
// generic exported functions (buffers, futures, contract, logger set-up).
// Every name declared extern "C" here is listed in exports.map; nothing else
// leaves the shared library. No C++ exception leaves any of them. Most are
// noexcept, so that one that escaped would end the process instead of
// unwinding into the host. Those that may call into the host are not (the
// future operations, which call the host's callbacks and give back what a
// dropped call held, and the methods that take over handler handles): the
// host may end its thread inside such a call, which the system unwinds like
// an exception, and a noexcept frame would turn that into the end of the
// process.
#pragma once

#include <cstddef>
#include <cstdint>

#define VESK_EXPORT __attribute__((visibility("default")))

extern "C" {

// A run of bytes that crosses the boundary by value. The library's allocator
// owns the memory; capacity 0 means no memory (data is null or the
// placeholder address 1).
struct ByteBuffer {
  uint64_t capacity;
  uint64_t len;
  uint8_t* data;
};

// Bytes that the host lends for the duration of one call.
struct HostBytes {
  int32_t len;
  const uint8_t* data;
};

// Outcome of one call: 0 success, 1 declared error, 2 unexpected failure
// (error_buf holds a UTF-8 message), 3 cancelled.
struct CallStatus {
  int8_t code;
  ByteBuffer error_buf;
};

// The host's continuation for a future: (callback data, poll code).
typedef void (*FutureCallback)(uint64_t data, int8_t poll_code);

static_assert(sizeof(ByteBuffer) == 24);
static_assert(offsetof(ByteBuffer, capacity) == 0);
static_assert(offsetof(ByteBuffer, len) == 8);
static_assert(offsetof(ByteBuffer, data) == 16);
static_assert(sizeof(HostBytes) == 16);
static_assert(offsetof(HostBytes, len) == 0);
static_assert(offsetof(HostBytes, data) == 8);
static_assert(sizeof(CallStatus) == 32);
static_assert(offsetof(CallStatus, code) == 0);
static_assert(offsetof(CallStatus, error_buf) == 8);

// Buffers.
VESK_EXPORT ByteBuffer ffi_vesk_py_buffer_alloc(uint64_t size, CallStatus* status) noexcept;
VESK_EXPORT ByteBuffer ffi_vesk_py_buffer_from_bytes(HostBytes bytes, CallStatus* status) noexcept;
VESK_EXPORT void ffi_vesk_py_buffer_free(ByteBuffer buffer, CallStatus* status) noexcept;
VESK_EXPORT ByteBuffer ffi_vesk_py_buffer_reserve(ByteBuffer buffer, uint64_t additional,
                                                  CallStatus* status) noexcept;

// Futures: poll, cancel, complete and free for each of the twelve result types.
#define VESK_FUTURE_FAMILY(suffix, type)                                                      \
  VESK_EXPORT void ffi_vesk_py_future_poll_##suffix(uint64_t handle, FutureCallback callback, \
                                                    uint64_t callback_data);                  \
  VESK_EXPORT void ffi_vesk_py_future_cancel_##suffix(uint64_t handle);                       \
  VESK_EXPORT type ffi_vesk_py_future_complete_##suffix(uint64_t handle, CallStatus* status); \
  VESK_EXPORT void ffi_vesk_py_future_free_##suffix(uint64_t handle);
VESK_FUTURE_FAMILY(f32, float)
VESK_FUTURE_FAMILY(f64, double)
VESK_FUTURE_FAMILY(i8, int8_t)
VESK_FUTURE_FAMILY(i16, int16_t)
VESK_FUTURE_FAMILY(i32, int32_t)
VESK_FUTURE_FAMILY(i64, int64_t)
VESK_FUTURE_FAMILY(u8, uint8_t)
VESK_FUTURE_FAMILY(u16, uint16_t)
VESK_FUTURE_FAMILY(u32, uint32_t)
VESK_FUTURE_FAMILY(u64, uint64_t)
VESK_FUTURE_FAMILY(buffer, ByteBuffer)
VESK_FUTURE_FAMILY(void, void)
#undef VESK_FUTURE_FAMILY

// The number of buffers whose memory the library allocated and has not
// released, and of futures not yet destroyed, for a host's leak checks. Not
// part of the contract: no checksum.
VESK_EXPORT void ffi_vesk_py_live_counts(int64_t* buffers, int64_t* futures) noexcept;

// Hands the library the host's predicate that tells, when it returns
// nonzero, that the host takes no more calls from the library's worker
// threads (an interpreter finalising at exit); null for none. From then on a
// worker that comes to a call into the host stops there for good, and a
// future polled by the host that still waits for its worker is answered at
// once with an error (ffi/host_gate.h). Not part of the contract: no
// checksum; a host may do without it.
VESK_EXPORT void ffi_vesk_py_set_host_gate(int (*host_stopped)(void)) noexcept;

// Contract: version, metadata records and per-function checksums.
VESK_EXPORT uint32_t ffi_vesk_py_contract_version(void) noexcept;
VESK_EXPORT extern const uint8_t META_NAMESPACE_VESK[14];
VESK_EXPORT extern const uint8_t META_INTERFACE_VESK[19];
#define VESK_CHECKSUM(stem, signature) VESK_EXPORT uint16_t vesk_py_checksum_##stem(void) noexcept;
#include "ffi/checksums.inc"
#undef VESK_CHECKSUM

// Logger set-up.
VESK_EXPORT void vesk_py_fn_func_init_logger(ByteBuffer filter, CallStatus* status) noexcept;

// ---- Callback tables. The host registers one table per interface; the
// library keeps only the pointer and reads the slot it needs at every call.
// Slot 0 gives a handle back, slot 1 belongs to the host, the methods follow.
// A method receives the handle, its arguments (buffers the host then owns
// and frees), out_return and the status (code 0 on entry; on failure the
// host sets code 2 and an error buffer from the library's allocator). A text
// or list result goes into out_return (zeroed on entry) as a buffer from the
// library's allocator; methods without a result get a scratch byte there.
typedef void (*VeskHandleFree)(uint64_t handle);

struct VeskLlmHandlerVTable {
  VeskHandleFree free;
  void* reserved;
  void (*complete)(uint64_t handle, ByteBuffer model, ByteBuffer messages_json, ByteBuffer tools_json,
                   ByteBuffer* out_return, CallStatus* status);
};

struct VeskToolHandlerVTable {
  VeskHandleFree free;
  void* reserved;
  void (*execute)(uint64_t handle, ByteBuffer name, ByteBuffer arguments_json, ByteBuffer agent_dir,
                  ByteBuffer workspace_dir, ByteBuffer sessions_dir, ByteBuffer* out_return,
                  CallStatus* status);
};

struct VeskMemoryHandlerVTable {
  VeskHandleFree free;
  void* reserved;
  void (*record)(uint64_t handle, ByteBuffer memory_name, ByteBuffer session_id, ByteBuffer user_message,
                 ByteBuffer assistant_reply, uint8_t* out_return, CallStatus* status);
  void (*recall)(uint64_t handle, ByteBuffer memory_name, ByteBuffer session_id, ByteBuffer query,
                 uint32_t limit, ByteBuffer* out_return, CallStatus* status);
  void (*flush)(uint64_t handle, ByteBuffer memory_name, ByteBuffer session_id, uint8_t* out_return,
                CallStatus* status);
  void (*consolidate)(uint64_t handle, ByteBuffer memory_name, ByteBuffer session_id, uint8_t* out_return,
                      CallStatus* status);
};

struct VeskStepHandlerVTable {
  VeskHandleFree free;
  void* reserved;
  void (*on_step)(uint64_t handle, ByteBuffer step, uint8_t* out_return, CallStatus* status);
};

struct VeskAgentLoopHandlerVTable {
  VeskHandleFree free;
  void* reserved;
  void (*run)(uint64_t handle, ByteBuffer request_json, ByteBuffer* out_return, CallStatus* status);
};

static_assert(offsetof(VeskLlmHandlerVTable, complete) == 16);
static_assert(offsetof(VeskMemoryHandlerVTable, consolidate) == 40);

VESK_EXPORT void vesk_py_fn_init_callback_vtable_veskagentloophandler(const VeskAgentLoopHandlerVTable* vtable) noexcept;
VESK_EXPORT void vesk_py_fn_init_callback_vtable_veskllmhandler(const VeskLlmHandlerVTable* vtable) noexcept;
VESK_EXPORT void vesk_py_fn_init_callback_vtable_veskmemoryhandler(const VeskMemoryHandlerVTable* vtable) noexcept;
VESK_EXPORT void vesk_py_fn_init_callback_vtable_veskstephandler(const VeskStepHandlerVTable* vtable) noexcept;
VESK_EXPORT void vesk_py_fn_init_callback_vtable_vesktoolhandler(const VeskToolHandlerVTable* vtable) noexcept;

// ---- VeskAgent. A handle carries one reference: constructors return one,
// clone adds one, free and every method consume one. Handler handles are
// taken over by the call and given back once through their table's free.
#define VESK_AGENT_ARGS ByteBuffer name, ByteBuffer system_prompt, ByteBuffer model, uint32_t max_iterations, \
                        ByteBuffer workspace_home
VESK_EXPORT uint64_t vesk_py_fn_constructor_veskagent_new(VESK_AGENT_ARGS, CallStatus* status);
VESK_EXPORT uint64_t vesk_py_fn_constructor_veskagent_with_llm(VESK_AGENT_ARGS, uint64_t llm_handler,
                                                               CallStatus* status);
VESK_EXPORT uint64_t vesk_py_fn_constructor_veskagent_with_memory(VESK_AGENT_ARGS, ByteBuffer memories,
                                                                  uint64_t memory_handler,
                                                                  CallStatus* status);
VESK_EXPORT uint64_t vesk_py_fn_constructor_veskagent_with_memory_and_llm(VESK_AGENT_ARGS, ByteBuffer memories,
                                                                          uint64_t memory_handler,
                                                                          uint64_t llm_handler,
                                                                          CallStatus* status);
VESK_EXPORT uint64_t vesk_py_fn_constructor_veskagent_with_tools(VESK_AGENT_ARGS, ByteBuffer tools,
                                                                 uint64_t tool_handler,
                                                                 CallStatus* status);
VESK_EXPORT uint64_t vesk_py_fn_constructor_veskagent_with_tools_and_llm(VESK_AGENT_ARGS, ByteBuffer tools,
                                                                         uint64_t tool_handler,
                                                                         uint64_t llm_handler,
                                                                         CallStatus* status);
VESK_EXPORT uint64_t vesk_py_fn_constructor_veskagent_with_tools_and_memory(VESK_AGENT_ARGS, ByteBuffer tools,
                                                                            uint64_t tool_handler,
                                                                            ByteBuffer memories,
                                                                            uint64_t memory_handler,
                                                                            CallStatus* status);
VESK_EXPORT uint64_t vesk_py_fn_constructor_veskagent_with_tools_memory_and_llm(
    VESK_AGENT_ARGS, ByteBuffer tools, uint64_t tool_handler, ByteBuffer memories, uint64_t memory_handler,
    uint64_t llm_handler, CallStatus* status);
#undef VESK_AGENT_ARGS

// Clone adds a reference and returns the handle (the same body for both
// kinds of host object).
VESK_EXPORT uint64_t vesk_py_fn_clone_veskagent(uint64_t handle, CallStatus* status) noexcept;
VESK_EXPORT uint64_t vesk_py_fn_clone_veskworkflowruntime(uint64_t handle, CallStatus* status) noexcept;
VESK_EXPORT void vesk_py_fn_free_veskagent(uint64_t handle, CallStatus* status) noexcept;

// The run methods return futures of the buffer family: the reply text, or
// the serialised run trace.
VESK_EXPORT uint64_t vesk_py_fn_method_veskagent_run(uint64_t agent, ByteBuffer session_id,
                                                     ByteBuffer user_message) noexcept;
VESK_EXPORT uint64_t vesk_py_fn_method_veskagent_run_with_trace(uint64_t agent, ByteBuffer session_id,
                                                                ByteBuffer user_message) noexcept;
VESK_EXPORT uint64_t vesk_py_fn_method_veskagent_run_with_events(uint64_t agent, ByteBuffer session_id,
                                                                 ByteBuffer user_message,
                                                                 uint64_t step_handler);
VESK_EXPORT void vesk_py_fn_method_veskagent_configure_workflow(uint64_t agent, ByteBuffer agent_id,
                                                                ByteBuffer capabilities,
                                                                CallStatus* status) noexcept;
VESK_EXPORT void vesk_py_fn_method_veskagent_set_agent_loop_handler(uint64_t agent, uint64_t handler,
                                                                    CallStatus* status);
VESK_EXPORT void vesk_py_fn_method_veskagent_clear_agent_loop_handler(uint64_t agent,
                                                                      CallStatus* status) noexcept;

// ---- VeskWorkflowRuntime. The constructor takes over one reference of
// every agent handle listed in `agents` (serialised list of handles), the
// task and workflow texts (lists of strings) and the optional home. The six
// methods consume one reference of the object and return futures of the
// buffer family, whose value is the worker's reply text (JSON; failures are
// the error object {"error":"..."}).
VESK_EXPORT uint64_t vesk_py_fn_constructor_veskworkflowruntime_new(ByteBuffer agents, ByteBuffer tasks_json,
                                                                    ByteBuffer workflows_json,
                                                                    ByteBuffer workspace_home,
                                                                    CallStatus* status) noexcept;
VESK_EXPORT void vesk_py_fn_free_veskworkflowruntime(uint64_t handle, CallStatus* status) noexcept;
VESK_EXPORT uint64_t vesk_py_fn_method_veskworkflowruntime_list_workflows_json(uint64_t runtime) noexcept;
VESK_EXPORT uint64_t vesk_py_fn_method_veskworkflowruntime_list_runs_json(uint64_t runtime) noexcept;
VESK_EXPORT uint64_t vesk_py_fn_method_veskworkflowruntime_inspect_json(uint64_t runtime,
                                                                        ByteBuffer run_id) noexcept;
VESK_EXPORT uint64_t vesk_py_fn_method_veskworkflowruntime_start_json(uint64_t runtime,
                                                                      ByteBuffer request_json) noexcept;
VESK_EXPORT uint64_t vesk_py_fn_method_veskworkflowruntime_resume_json(uint64_t runtime,
                                                                       ByteBuffer run_id) noexcept;
VESK_EXPORT uint64_t vesk_py_fn_method_veskworkflowruntime_submit_intervention_json(uint64_t runtime,
                                                                                    ByteBuffer run_id,
                                                                                    ByteBuffer intervention_id,
                                                                                    ByteBuffer response) noexcept;

}  // extern "C"
