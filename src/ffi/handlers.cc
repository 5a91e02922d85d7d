/*
 * Carries calls on the host's handlers through registered C callback tables and turns the answers
 * into C++ values or a FatalError. A proxy method loads its table, encodes its arguments into
 * buffers, then goes through a CallFor helper, which passes the host gate, makes the call and lets
 * Judge settle the status. The order matters: an unregistered table throws before any buffer
 * exists, and buffers leave the library's ownership only in the lambda that makes the call. The
 * table slots are process-wide, while each proxy holds its own HostHandle.
 */
#include "ffi/handlers.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <utility>

#include "core/json/value.h"
#include "ffi/buffer.h"
#include "ffi/codec.h"
#include "ffi/fatal.h"
#include "ffi/host_gate.h"
#include "host/deferred_calls.h"

namespace vesk::ffi {
namespace {

// Indexed by HandlerKind, so the order must follow the enumerators: kMemory is 2 and picks
// VeskMemoryHandler. A new kind needs an entry here and a slot in g_tables.
constexpr std::array<std::string_view, 5> kInterfaceNames = {
    "VeskLlmHandler", "VeskToolHandler", "VeskMemoryHandler", "VeskStepHandler",
    "VeskAgentLoopHandler"};

std::array<std::atomic<const void*>, 5> g_tables{};

size_t Index(HandlerKind kind) { return static_cast<size_t>(kind); }

// The registered table, read once for the call; a fatal error when the
// interface has none.
const void* LoadTable(HandlerKind kind) {
  // Acquire pairs with the release store in RegisterTable, so whatever the registering thread
  // wrote into the table beforehand is visible to this call.
  const void* table = g_tables[Index(kind)].load(std::memory_order_acquire);
  if (table == nullptr) {
    throw FatalError(fmt::format("the callback table of {} is not registered",
                                 kInterfaceNames[Index(kind)]));
  }
  return table;
}

// The cast is unchecked: Table must be the struct registered for this kind, since the slot keeps
// only an untyped pointer.
template <typename Table>
const Table& TableOf(HandlerKind kind) {
  return *static_cast<const Table*>(LoadTable(kind));
}

// The texts of one call as new buffers, each handed to the host with Take.
// Buffers not handed over (a failure before the call) are released.
template <size_t N>
class TextArgs {
 public:
  explicit TextArgs(const std::array<std::string_view, N>& texts) {
    for (size_t i = 0; i < N; ++i) buffers_[i] = OwnedBuffer::Copy(texts[i]);
  }
  ByteBuffer Take(size_t i) { return buffers_[i].Release(); }

 private:
  std::array<OwnedBuffer, N> buffers_;
};

// Fatal unless the host reported success. Buffers from the library's
// allocator that the host left in out_return or in the status belong to the
// library, so they are released here rather than lost.
void Judge(CallStatus& status, ByteBuffer* out_return) {
  if (status.code == 0) return;
  if (out_return != nullptr) ReleaseBuffer(std::exchange(*out_return, ByteBuffer{0, 0, nullptr}));
  // Code 1 gets a fixed message and its error buffer is dropped unread; for other nonzero codes
  // the buffer's text is quoted in the message.
  if (static_cast<uint8_t>(status.code) == 1) {
    ReleaseBuffer(status.error_buf);
    throw FatalError("Callback interface method returned unexpected error");
  }
  // The owner outlives the formatting of the message, which copies the text, and releases the
  // buffer as the exception leaves.
  OwnedBuffer error(status.error_buf);
  error.Checked();
  throw FatalError(CallbackFailureText(error.text()));
}

CallStatus FreshStatus() { return CallStatus{0, EmptyBuffer()}; }

// Calls the method `name` with a buffer result; `call` gets out_return and
// the status.
template <typename Call>
OwnedBuffer CallForBuffer(std::string_view name, Call&& call) {
  ByteBuffer out{0, 0, nullptr};
  CallStatus status = FreshStatus();
  // A worker stopped here never returns, so the buffers its caller prepared are neither handed
  // over nor released.
  PassHostGate(name);
  call(&out, &status);
  Judge(status, &out);
  // Ownership starts only after Judge returns, because on failure Judge releases this buffer
  // itself.
  return OwnedBuffer(out);
}

// Calls a method with a text result, as CallForBuffer; invalid UTF-8 in
// the host's text becomes U+FFFD.
template <typename Call>
std::string CallForText(std::string_view name, Call&& call) {
  OwnedBuffer result = CallForBuffer(name, std::forward<Call>(call));
  return TextArg(result);
}

// Calls a method without a result; out_return is a scratch byte.
template <typename Call>
void CallForNothing(std::string_view name, Call&& call) {
  uint8_t scratch = 0;
  CallStatus status = FreshStatus();
  PassHostGate(name);
  call(&scratch, &status);
  Judge(status, nullptr);
}

}  // namespace

// A later registration replaces the pointer for calls that start afterwards, while a call under
// way keeps the table it already read. The earlier table must therefore stay readable until such
// calls are done.
void RegisterTable(HandlerKind kind, const void* table) noexcept {
  g_tables[Index(kind)].store(table, std::memory_order_release);
}

// Clearing the source's flag leaves one holder, so a handle moved into a proxy is not given back a
// second time by the moved-from object.
HostHandle::HostHandle(HostHandle&& other) noexcept
    : kind_(other.kind_), handle_(other.handle_), held_(std::exchange(other.held_, false)) {}

HostHandle::~HostHandle() {
  if (!held_) return;
  // Captures copies of the kind and the handle because the call may run after this object is gone.
  // The table is looked up only when the call runs.
  host::DeferredCalls::Call give_back = [kind = kind_, handle = handle_] {
    // Reads the table's first word as the free function, so every table type must start with that
    // slot.
    const auto free = *static_cast<const VeskHandleFree*>(LoadTable(kind));
    PassHostGate(fmt::format("{}.free", kInterfaceNames[Index(kind)]));
    free(handle);
  };
  if (host::DeferredCalls::Defer(give_back)) return;
  try {
    give_back();
  } catch (const std::exception& error) {
    ReportGiveBackFailure(error.what());
  }
}

// Doubled braces are fmt's form of literal ones: the message disk full gives Callback interface
// failure: CallbackError { reason: "disk full" }.
std::string CallbackFailureText(std::string_view message) {
  return fmt::format("Callback interface failure: CallbackError {{ reason: {} }}",
                     json::DebugQuoted(message));
}

std::string LlmHandlerProxy::complete(std::string_view model, std::string_view messages_json,
                                      std::string_view tools_json) {
  const auto& table = TableOf<VeskLlmHandlerVTable>(handle_.kind());
  TextArgs<3> args({model, messages_json, tools_json});
  return CallForText("VeskLlmHandler.complete", [&](ByteBuffer* out, CallStatus* status) {
    // C++ leaves the evaluation order of arguments open; naming each buffer by index keeps every
    // text in its own parameter. The proxy keeps its reference to the handle.
    table.complete(handle_.value(), args.Take(0), args.Take(1), args.Take(2), out, status);
  });
}

std::string ToolHandlerProxy::execute(std::string_view name, std::string_view arguments_json,
                                      std::string_view agent_dir, std::string_view workspace_dir,
                                      std::string_view sessions_dir) {
  const auto& table = TableOf<VeskToolHandlerVTable>(handle_.kind());
  TextArgs<5> args({name, arguments_json, agent_dir, workspace_dir, sessions_dir});
  return CallForText("VeskToolHandler.execute", [&](ByteBuffer* out, CallStatus* status) {
    table.execute(handle_.value(), args.Take(0), args.Take(1), args.Take(2), args.Take(3),
                  args.Take(4), out, status);
  });
}

void MemoryHandlerProxy::record(std::string_view memory_name, std::string_view session_id,
                                std::string_view user_message, std::string_view assistant_reply) {
  const auto& table = TableOf<VeskMemoryHandlerVTable>(handle_.kind());
  TextArgs<4> args({memory_name, session_id, user_message, assistant_reply});
  CallForNothing("VeskMemoryHandler.record", [&](uint8_t* out, CallStatus* status) {
    table.record(handle_.value(), args.Take(0), args.Take(1), args.Take(2), args.Take(3), out,
                 status);
  });
}

std::vector<host::VeskMemoryEntry> MemoryHandlerProxy::recall(std::string_view memory_name,
                                                              std::string_view session_id,
                                                              std::string_view query,
                                                              uint32_t limit) {
  const auto& table = TableOf<VeskMemoryHandlerVTable>(handle_.kind());
  TextArgs<3> args({memory_name, session_id, query});
  OwnedBuffer recalled =
      CallForBuffer("VeskMemoryHandler.recall", [&](ByteBuffer* out, CallStatus* status) {
        table.recall(handle_.value(), args.Take(0), args.Take(1), args.Take(2), limit, out, status);
      });
  auto entries = LiftMemoryEntryList(std::move(recalled));
  // An undecodable list is reported with the same wording as a failure the host signalled itself.
  if (!entries) throw FatalError(CallbackFailureText(entries.error()));
  return std::move(*entries);
}

void MemoryHandlerProxy::flush(std::string_view memory_name, std::string_view session_id) {
  const auto& table = TableOf<VeskMemoryHandlerVTable>(handle_.kind());
  TextArgs<2> args({memory_name, session_id});
  CallForNothing("VeskMemoryHandler.flush", [&](uint8_t* out, CallStatus* status) {
    table.flush(handle_.value(), args.Take(0), args.Take(1), out, status);
  });
}

void MemoryHandlerProxy::consolidate(std::string_view memory_name, std::string_view session_id) {
  const auto& table = TableOf<VeskMemoryHandlerVTable>(handle_.kind());
  TextArgs<2> args({memory_name, session_id});
  CallForNothing("VeskMemoryHandler.consolidate", [&](uint8_t* out, CallStatus* status) {
    table.consolidate(handle_.value(), args.Take(0), args.Take(1), out, status);
  });
}

// The step travels as one encoded buffer instead of separate texts. It is encoded before the gate
// and released to the host only when the call is made.
void StepHandlerProxy::on_step(const ExecutionStep& step) {
  const auto& table = TableOf<VeskStepHandlerVTable>(handle_.kind());
  OwnedBuffer encoded = LowerStep(step);
  CallForNothing("VeskStepHandler.on_step", [&](uint8_t* out, CallStatus* status) {
    table.on_step(handle_.value(), encoded.Release(), out, status);
  });
}

std::string AgentLoopHandlerProxy::run(std::string_view request_json) {
  const auto& table = TableOf<VeskAgentLoopHandlerVTable>(handle_.kind());
  TextArgs<1> args({request_json});
  return CallForText("VeskAgentLoopHandler.run", [&](ByteBuffer* out, CallStatus* status) {
    table.run(handle_.value(), args.Take(0), out, status);
  });
}

}  // namespace vesk::ffi
