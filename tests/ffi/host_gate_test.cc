// The gate of the calls into the host. Once the host's predicate says it has
// stopped taking calls, a worker stops before each kind of call into the
// host (every method of every handler table, every table's give-back, a
// future's wake) without touching the host's table, and holds no lock that
// the host's own threads need; those threads still pass, and a future they
// poll is answered at once. A stopped worker never ends, so each row runs in
// a child process of its own (a death test).
#include "ffi/host_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/util/log.h"
#include "ffi/api.h"
#include "ffi/future.h"
#include "ffi/handlers.h"
#include "fake_host.h"
#include "host/worker_thread.h"

namespace {

using vesk::ffi::CallBody;
using vesk::ffi::FutureWaker;
using vesk::ffi::HandlerKind;
using vesk::ffi::HostHandle;
using vesk::ffi::Outcome;
using vesk::ffi::Unit;
using vesk::testing::HostObject;

std::atomic<bool> g_stopped{false};
int Stopped() { return g_stopped.load() ? 1 : 0; }

// The host's predicate, saying "stopped" for the scope's life.
class StoppedHost {
 public:
  StoppedHost() {
    g_stopped = true;
    ffi_vesk_py_set_host_gate(Stopped);
  }
  ~StoppedHost() {
    ffi_vesk_py_set_host_gate(nullptr);
    g_stopped = false;
  }
};

// A body that hands its first waker over and never answers.
class HeldBody final : public CallBody<Unit> {
 public:
  explicit HeldBody(std::promise<FutureWaker>& waker) : waker_(waker) {}
  std::optional<Outcome<Unit>> Poll(const FutureWaker& waker) override {
    if (!sent_) waker_.set_value(waker);
    sent_ = true;
    return std::nullopt;
  }

 private:
  std::promise<FutureWaker>& waker_;
  bool sent_ = false;
};

// What the host's callback was called with, if it was.
struct Callback {
  std::atomic<int> code{-1};
  static void Call(uint64_t data, int8_t code) { reinterpret_cast<Callback*>(data)->code = code; }
  uint64_t data() { return reinterpret_cast<uint64_t>(this); }
};

// A call into the host, as a worker makes it with a handler object of the
// fake host, or ("future wake") wakes a future that the host polls.
struct GateRow {
  const char* call;
  std::function<void(HostObject&)> make;
};

void PrintTo(const GateRow& row, std::ostream* out) { *out << row.call; }

std::string RowName(const ::testing::TestParamInfo<GateRow>& info) {
  std::string name;
  for (const char* c = info.param.call; *c != '\0'; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

HostHandle Handle(HandlerKind kind, HostObject& object) { return HostHandle(kind, object.handle()); }

// Each handler's give-back: a handle dropped on the worker, which gives it
// back as its body ends.
GateRow GiveBack(const char* call, HandlerKind kind) {
  return {call, [kind](HostObject& object) { HostHandle dropped = Handle(kind, object); }};
}

const GateRow kRows[] = {
    {"VeskLlmHandler.complete",
     [](HostObject& o) { vesk::ffi::LlmHandlerProxy(Handle(HandlerKind::kLlm, o)).complete("m", "[]", "[]"); }},
    {"VeskToolHandler.execute",
     [](HostObject& o) {
       vesk::ffi::ToolHandlerProxy(Handle(HandlerKind::kTool, o)).execute("t", "{}", "a", "w", "s");
     }},
    {"VeskMemoryHandler.record",
     [](HostObject& o) { vesk::ffi::MemoryHandlerProxy(Handle(HandlerKind::kMemory, o)).record("n", "s", "u", "r"); }},
    {"VeskMemoryHandler.recall",
     [](HostObject& o) { vesk::ffi::MemoryHandlerProxy(Handle(HandlerKind::kMemory, o)).recall("n", "s", "q", 6); }},
    {"VeskMemoryHandler.flush",
     [](HostObject& o) { vesk::ffi::MemoryHandlerProxy(Handle(HandlerKind::kMemory, o)).flush("n", "s"); }},
    {"VeskMemoryHandler.consolidate",
     [](HostObject& o) { vesk::ffi::MemoryHandlerProxy(Handle(HandlerKind::kMemory, o)).consolidate("n", "s"); }},
    {"VeskStepHandler.on_step",
     [](HostObject& o) {
       vesk::ffi::StepHandlerProxy(Handle(HandlerKind::kStep, o)).on_step({1, "understand", "start", "go"});
     }},
    {"VeskAgentLoopHandler.run",
     [](HostObject& o) { vesk::ffi::AgentLoopHandlerProxy(Handle(HandlerKind::kAgentLoop, o)).run("{}"); }},
    GiveBack("VeskLlmHandler.free", HandlerKind::kLlm),
    GiveBack("VeskToolHandler.free", HandlerKind::kTool),
    GiveBack("VeskMemoryHandler.free", HandlerKind::kMemory),
    GiveBack("VeskStepHandler.free", HandlerKind::kStep),
    GiveBack("VeskAgentLoopHandler.free", HandlerKind::kAgentLoop),
    {"future wake", nullptr},
};

// Whether `done` came true within a bound (a hang is a failure, not a wait).
bool Within(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The row's child: 0 when the worker stopped at the gate, logged its call
// and touched nothing of the host's; otherwise what went wrong, on
// standard error.
int StopsBeforeTheCall(const GateRow& row) {
  vesk::testing::RegisterFakeHostTables();
  vesk::log::ScopedCapture capture;
  HostObject object;
  Callback woken;
  std::promise<FutureWaker> waker;
  uint64_t future = 0;
  if (row.make == nullptr) {
    // Polled while the host takes calls: its callback is stored, for the
    // worker's wake to call.
    future = vesk::ffi::StartFuture<Unit>(std::make_unique<HeldBody>(waker));
    ffi_vesk_py_future_poll_void(future, Callback::Call, woken.data());
  }
  StoppedHost stopped;
  vesk::ffi::PassHostGate("an export");  // the host's own thread passes
  auto spawned = vesk::host::SpawnWorker([&row, &object, woken_by = waker.get_future()]() mutable {
    if (row.make == nullptr) {
      woken_by.get().Wake();
    } else {
      row.make(object);
    }
  });
  if (!spawned) return 2;
  std::vector<vesk::log::Event> events;
  const bool ended = Within([&] {
    events = capture.sink().Events();
    return !events.empty() || !object.Calls().empty() || object.frees > 0 || woken.code != -1;
  });
  std::string wrong;
  if (!ended) wrong += "the worker neither stopped nor called; ";
  if (!object.Calls().empty()) wrong += "the host's method was called: " + object.Calls().front() + "; ";
  if (object.frees > 0) wrong += "the handler was given back; ";
  if (woken.code != -1) wrong += "the future's callback was called; ";
  if (events.size() != 1 || events[0].level != vesk::log::Level::kWarn ||
      events[0].target != "vesk_next::host" || events[0].fields.size() != 1 ||
      events[0].fields[0].name != "call" || events[0].fields[0].value != row.call) {
    wrong += "not the one warn line naming the call; ";
  }
  if (future != 0) {
    // The stopped worker holds no lock of the future: the host still frees
    // it (its stored callback is answered "ready" by the free itself).
    auto freed = std::async(std::launch::async, [future] { ffi_vesk_py_future_free_void(future); });
    if (freed.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      std::fprintf(stderr, "the future could not be freed: the stopped worker holds its lock\n");
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
  if (wrong.empty()) return 0;
  std::fprintf(stderr, "%s: %s\n", row.call, wrong.c_str());
  return 1;
}

class HostGate : public ::testing::TestWithParam<GateRow> {};

TEST_P(HostGate, OnceTheHostStoppedAWorkerStopsBeforeTheCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(StopsBeforeTheCall(GetParam())), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(EveryCallIntoTheHost, HostGate, ::testing::ValuesIn(kRows), RowName);

// The host's own code that polls a future once the host has stopped gets
// the error at once: nothing could wake it any more. Polled before, it
// waits as always.
TEST(HostGateRefusal, AFuturePolledOnceTheHostStoppedIsAnsweredAtOnceWithTheReason) {
  std::promise<FutureWaker> waker;
  const uint64_t future = vesk::ffi::StartFuture<Unit>(std::make_unique<HeldBody>(waker));
  Callback first;
  ffi_vesk_py_future_poll_void(future, Callback::Call, first.data());
  EXPECT_EQ(first.code, -1);  // stored: the host has not stopped
  {
    StoppedHost stopped;
    Callback second;
    ffi_vesk_py_future_poll_void(future, Callback::Call, second.data());
    EXPECT_EQ(second.code, 0);  // ready, during the poll
  }
  CallStatus status = vesk::testing::NewStatus();
  ffi_vesk_py_future_complete_void(future, &status);
  EXPECT_EQ(status.code, 2);
  EXPECT_EQ(vesk::testing::TakeBuffer(status.error_buf), vesk::ffi::kHostStoppedError);
  ffi_vesk_py_future_free_void(future);
}

}  // namespace
