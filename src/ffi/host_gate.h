// The gate of every call from the library's worker threads into the host.
//
// A host whose runtime ends before its process does (an interpreter
// finalises, then the process runs its C exit handlers and ends) can take no
// call from another thread once that runtime is gone: such a call crashes
// the process. So such a host closes the gate (CloseHostGate, exported as
// ffi_vesk_py_close_host_gate) once it has given up on the work still
// running and before its runtime ends. Every call into the host passes
// PassHostGate first: a handler method, a handler's give-back (its table's
// free) and a future's wake. From the close on, a worker thread that comes
// to the gate stops there for good: it makes no further call and releases
// nothing, and its request is never answered. It waits until the process
// ends.
//
// Only the threads that SpawnDetached started stop. Any other thread calls
// into the host from inside an export, that is from the host's own code,
// which the host can still take (an interpreter releasing objects while it
// finalises, say), so it passes whether or not the gate is closed.
#pragma once

#include <string_view>

namespace vesk::ffi {

// Closes the gate for the rest of the process. Idempotent.
void CloseHostGate() noexcept;

// Returns at once while the gate is open or off the worker threads; on a
// worker thread after the close, logs `call` (what it was about to call:
// "VeskLlmHandler.complete", "future wake", ...) at warn level and never
// returns.
void PassHostGate(std::string_view call);

}  // namespace vesk::ffi
