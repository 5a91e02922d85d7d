/*
 * Keeps the host's stop predicate in one process-wide atomic and parks a worker thread that is
 * about to call a stopped host.
 */
#include "ffi/host_gate.h"

#include <unistd.h>

#include <atomic>

#include "core/util/log.h"
#include "host/worker_thread.h"

namespace vesk::ffi {
namespace {

std::atomic<HostStoppedFn> g_host_stopped{nullptr};

}  // namespace

void SetHostGate(HostStoppedFn host_stopped) noexcept { g_host_stopped.store(host_stopped); }

bool HostStopped() noexcept {
  const HostStoppedFn host_stopped = g_host_stopped.load();
  return host_stopped != nullptr && host_stopped() != 0;
}

void PassHostGate(std::string_view call) {
  if (!host::OnWorkerThread() || !HostStopped()) return;
  log::Emit(log::Level::kWarn, "vesk_next::host",
            "A worker came to a call into the host after the host's exit; it stops there",
            {{"call", std::string(call)}});
  // pause returns after a handled signal, so the loop puts the thread back to sleep.
  for (;;) ::pause();
}

}  // namespace vesk::ffi
