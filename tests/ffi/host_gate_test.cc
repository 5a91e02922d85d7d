// The gate of the calls into the host, closed as a host's exit closes it.
// The case runs in a child process of its own (a death test): the close
// lasts for the rest of the process.
#include "ffi/host_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "core/util/log.h"
#include "ffi/api.h"
#include "host/worker_thread.h"

namespace {

// What the child checks, as its exit status: 0 when all holds.
int CloseThenCallFromAWorkerAndFromThisThread() {
  vesk::log::ScopedCapture capture;
  std::atomic<int> worker_calls{0};
  std::promise<void> closed;
  auto spawned = vesk::host::SpawnWorker([&worker_calls, after = closed.get_future()]() mutable {
    after.wait();
    vesk::ffi::PassHostGate("VeskLlmHandler.complete");
    ++worker_calls;  // never reached
  });
  if (!spawned) return 2;
  ffi_vesk_py_close_host_gate();
  vesk::ffi::PassHostGate("future wake");  // no worker: it calls from inside an export
  closed.set_value();
  std::vector<vesk::log::Event> events;
  while ((events = capture.sink().Events()).empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const vesk::log::Event& stopped = events.front();
  const bool as_expected =
      events.size() == 1 && stopped.level == vesk::log::Level::kWarn &&
      stopped.target == "vesk_next::host" && stopped.fields.size() == 1 &&
      stopped.fields[0].name == "call" && stopped.fields[0].value == "VeskLlmHandler.complete" &&
      worker_calls.load() == 0;
  return as_expected ? 0 : 1;
}

TEST(HostGate, OnceClosedAWorkerStopsBeforeItsCallWhileOtherThreadsStillCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(CloseThenCallFromAWorkerAndFromThisThread()), ::testing::ExitedWithCode(0),
              "");
}

}  // namespace
