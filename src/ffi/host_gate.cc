#include "ffi/host_gate.h"

#include <unistd.h>

#include <atomic>

#include "core/util/log.h"
#include "host/worker_thread.h"

namespace vesk::ffi {
namespace {

std::atomic<bool> g_closed{false};

}  // namespace

void CloseHostGate() noexcept { g_closed.store(true); }

void PassHostGate(std::string_view call) {
  if (!g_closed.load() || !host::OnWorkerThread()) return;
  log::Emit(log::Level::kWarn, "vesk_next::host",
            "A worker came to a call into the host after the host's exit; it stops there",
            {{"call", std::string(call)}});
  for (;;) ::pause();
}

}  // namespace vesk::ffi
