// The gate of every call from the library's worker threads into the host.
//
// A host whose runtime ends before its process does (an interpreter
// finalises, then the process runs its C exit handlers and ends) can take no
// call from another thread once that runtime has begun to end: such a call
// crashes the process. So such a host hands the library a predicate
// (SetHostGate, exported as ffi_vesk_py_set_host_gate) that tells whether it
// has stopped taking calls; an interpreter passes its own "is finalising"
// flag, which turns once its exit hooks have all run and stays so until the
// process ends. Only the host knows that moment, and asking it at each pass
// leaves nothing to close at the right time: code that runs after the
// host's own exit work (other exit hooks, say) still gets its calls made
// and answered.
//
// Every call into the host passes PassHostGate first: a handler method, a
// handler's give-back (its table's free) and a future's wake. Once the
// predicate says the host has stopped, a worker thread that comes to the
// gate stops there for good: it makes no further call and releases
// nothing, and its request is never answered. It waits until the process
// ends.
//
// Only the threads that SpawnDetached started stop. Any other thread calls
// into the host from inside an export, that is from the host's own code,
// which the host can still take (an interpreter releasing objects while it
// finalises, say), so it passes whatever the predicate says. The host's own
// code that still waits for a worker then would wait for ever, so a future
// polled while the host has stopped is answered at once, with an error
// (HostStopped below).
//
// Without a predicate (a host that never set one, or set it back to null)
// the host never stops.
#pragma once

#include <string_view>

namespace vesk::ffi {

// Nonzero once the host takes no more calls from other threads.
using HostStoppedFn = int (*)();

// Sets the host's predicate (null: none). Any thread, any time.
void SetHostGate(HostStoppedFn host_stopped) noexcept;

// Whether the host's predicate says it has stopped taking calls.
bool HostStopped() noexcept;

// The error of a call that the host's own code waits for while the host
// has stopped: its worker could no longer answer it.
inline constexpr std::string_view kHostStoppedError =
    "Host error: the host is shutting down and takes no more calls from the library's workers, "
    "so this call can no longer be answered";

// Returns at once off the worker threads and while the host takes calls; on
// a worker thread once the host has stopped, logs `call` (what it was about
// to call: "VeskLlmHandler.complete", "future wake", ...) at warn level and
// never returns.
void PassHostGate(std::string_view call);

}  // namespace vesk::ffi
