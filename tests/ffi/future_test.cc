#include "ffi/future.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ffi/api.h"
#include "ffi/fatal.h"

namespace vesk::ffi {
namespace {

// What a fake body sees and does; shared between the test and the body.
struct Gate {
  std::mutex mu;
  std::optional<std::string> value;  // answer once set
  bool fail = false;                 // throw a FatalError at the next poll
  bool wake_self = false;            // wake its own waker while pending
  FutureWaker waker;
  int polls = 0;
  bool destroyed = false;
  std::function<void()> on_destroy;

  void Open(std::string text) {
    FutureWaker taken;
    {
      std::lock_guard<std::mutex> lock(mu);
      value = std::move(text);
      taken = std::move(waker);
    }
    taken.Wake();
  }
  void WakeOnly() {
    FutureWaker copy;
    {
      std::lock_guard<std::mutex> lock(mu);
      copy = waker;
    }
    copy.Wake();
  }
  bool HasWaker() {
    std::lock_guard<std::mutex> lock(mu);
    return static_cast<bool>(waker);
  }
};

class GateBody : public CallBody<OwnedBuffer> {
 public:
  explicit GateBody(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  ~GateBody() override {
    gate_->destroyed = true;
    if (gate_->on_destroy) gate_->on_destroy();
  }

  std::optional<Outcome<OwnedBuffer>> Poll(const FutureWaker& waker) override {
    std::unique_lock<std::mutex> lock(gate_->mu);
    ++gate_->polls;
    if (gate_->fail) throw FatalError("body failed: 42");
    if (gate_->value) return Outcome<OwnedBuffer>(OwnedBuffer::Copy(*gate_->value));
    gate_->waker = waker;
    if (gate_->wake_self) {
      lock.unlock();
      waker.Wake();
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<Gate> gate_;
};

// Records every callback call as "<name>:<Ready|Wake>".
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::function<void(int8_t)> also;  // runs inside the callback
};

struct Callback {
  Recorder* recorder;
  std::string name;
};

void RecordCall(uint64_t data, int8_t code) {
  auto* callback = reinterpret_cast<Callback*>(data);
  {
    std::lock_guard<std::mutex> lock(callback->recorder->mu);
    callback->recorder->calls.push_back(callback->name + (code == 0 ? ":Ready" : ":Wake"));
  }
  callback->recorder->cv.notify_all();
  if (callback->recorder->also) callback->recorder->also(code);
}

struct Completion {
  int code;
  std::string text;
  bool operator==(const Completion&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Completion& c) {
  return out << "{" << c.code << ", \"" << c.text << "\"}";
}

Completion CompleteBuffer(uint64_t handle) {
  CallStatus status{0, {0, 0, nullptr}};
  ByteBuffer value = ffi_vesk_py_future_complete_buffer(handle, &status);
  OwnedBuffer owned(status.code == 0 ? value : status.error_buf);
  if (status.code != 0) {
    EXPECT_EQ(value.data, nullptr);
    EXPECT_EQ(value.capacity, 0u);
  }
  return {status.code, std::string(owned.text())};
}

// A script over one buffer future: steps are letters run in order.
//   P<x>  poll with callback x     O  open the gate ("v") and wake
//   W     wake without a value     C  cancel
//   K     complete (recorded)      F  free
struct ScriptCase {
  const char* name;
  const char* script;
  bool preset_value;
  std::vector<std::string> calls;
  std::vector<Completion> completions;
  int polls;
  bool body_destroyed;
};

// How ctest and gtest show a case: its script, not a dump of the struct's
// bytes.
void PrintTo(const ScriptCase& c, std::ostream* out) { *out << "script " << c.script; }

class FutureScript : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(FutureScript, FollowsTheSchedulerTable) {
  const ScriptCase& c = GetParam();
  auto gate = std::make_shared<Gate>();
  if (c.preset_value) gate->value = "v";
  uint64_t handle = StartFuture<OwnedBuffer>(std::make_unique<GateBody>(gate));
  ASSERT_NE(handle, 0u);
  Recorder recorder;
  std::vector<std::unique_ptr<Callback>> callbacks;
  std::vector<Completion> completions;
  bool freed = false;
  for (const char* step = c.script; *step != '\0'; ++step) {
    switch (*step) {
      case 'P': {
        ++step;
        callbacks.push_back(std::make_unique<Callback>(Callback{&recorder, std::string(1, *step)}));
        ffi_vesk_py_future_poll_buffer(handle, RecordCall, reinterpret_cast<uint64_t>(callbacks.back().get()));
        break;
      }
      case 'O': gate->Open("v"); break;
      case 'W': gate->WakeOnly(); break;
      case 'C': ffi_vesk_py_future_cancel_buffer(handle); break;
      case 'K': completions.push_back(CompleteBuffer(handle)); break;
      case 'F':
        ffi_vesk_py_future_free_buffer(handle);
        freed = true;
        break;
      default: FAIL() << "bad script step " << *step;
    }
  }
  EXPECT_EQ(recorder.calls, c.calls);
  EXPECT_EQ(completions, c.completions);
  EXPECT_EQ(gate->polls, c.polls);
  EXPECT_EQ(gate->destroyed, c.body_destroyed);
  if (!freed) ffi_vesk_py_future_free_buffer(handle);
  gate->waker = FutureWaker();  // the last reference may be the gate's
}

INSTANTIATE_TEST_SUITE_P(
    Transitions, FutureScript,
    ::testing::Values(
        ScriptCase{"ReadyAtFirstPoll", "PaKF", true, {"a:Ready"}, {{0, "v"}}, 1, true},
        ScriptCase{"PendingThenWakeThenReady", "PaOPbK", false, {"a:Wake", "b:Ready"}, {{0, "v"}}, 2, true},
        // The second wake finds no stored callback (Woken); the next pending
        // poll answers its new callback with Wake at once.
        ScriptCase{"WakeBeforePollLeavesWoken", "PaWWPb", false, {"a:Wake", "b:Wake"}, {}, 2, false},
        ScriptCase{"CancelWithStoredCallback", "PaCKPb", false, {"a:Ready", "b:Ready"}, {{3, ""}}, 1, true},
        ScriptCase{"CancelTwiceCallsNobodyAgain", "PaCC", false, {"a:Ready"}, {}, 1, false},
        ScriptCase{"WakeAfterCancelCallsNobody", "PaCO", false, {"a:Ready"}, {}, 1, false},
        ScriptCase{"CancelThenPollSkipsTheBody", "CPaK", false, {"a:Ready"}, {{3, ""}}, 0, true},
        ScriptCase{"CancelKeepsAStoredResult", "PaCK", true, {"a:Ready"}, {{0, "v"}}, 1, true},
        ScriptCase{"CompleteBeforeReady", "PaKPbK", false, {"b:Ready"}, {{3, ""}, {3, ""}}, 1, true},
        ScriptCase{"FreeBeforeFirstPoll", "F", false, {}, {}, 0, true},
        ScriptCase{"TwoPollsBeforeTheFirstCallback", "PaPbO", false, {"a:Ready", "b:Wake"}, {}, 2, false},
        ScriptCase{"PollAfterReadyWithoutComplete", "PaPbKK", true, {"a:Ready", "b:Ready"}, {{0, "v"}, {3, ""}}, 1,
                   true},
        ScriptCase{"FreeWhileCallbackStored", "PaF", false, {"a:Ready"}, {}, 1, true},
        ScriptCase{"FreeOfAReadyCallWithoutComplete", "PaF", true, {"a:Ready"}, {}, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Future, FatalErrorInBodyCompletesWithCode2AndItsMessage) {
  auto gate = std::make_shared<Gate>();
  gate->fail = true;
  uint64_t handle = StartFuture<OwnedBuffer>(std::make_unique<GateBody>(gate));
  Recorder recorder;
  Callback a{&recorder, "a"};
  ffi_vesk_py_future_poll_buffer(handle, RecordCall, reinterpret_cast<uint64_t>(&a));
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"a:Ready"});
  EXPECT_EQ(CompleteBuffer(handle), (Completion{2, "body failed: 42"}));
  ffi_vesk_py_future_free_buffer(handle);
}

// A body that throws something other than a FatalError with text.
class ThrowingBody : public CallBody<int32_t> {
 public:
  std::optional<Outcome<int32_t>> Poll(const FutureWaker&) override { throw FatalError(); }
};

class ValueBody : public CallBody<int32_t> {
 public:
  std::optional<Outcome<int32_t>> Poll(const FutureWaker&) override { return Outcome<int32_t>(-7); }
};

void IgnoreCall(uint64_t, int8_t) {}

TEST(Future, ScalarFamiliesReturnValueOrDefault) {
  uint64_t ok = StartFuture<int32_t>(std::make_unique<ValueBody>());
  ffi_vesk_py_future_poll_i32(ok, IgnoreCall, 0);
  CallStatus status{0, {0, 0, nullptr}};
  EXPECT_EQ(ffi_vesk_py_future_complete_i32(ok, &status), -7);
  EXPECT_EQ(status.code, 0);
  ffi_vesk_py_future_free_i32(ok);

  uint64_t failing = StartFuture<int32_t>(std::make_unique<ThrowingBody>());
  ffi_vesk_py_future_poll_i32(failing, IgnoreCall, 0);
  EXPECT_EQ(ffi_vesk_py_future_complete_i32(failing, &status), 0);
  EXPECT_EQ(status.code, 2);
  EXPECT_EQ(OwnedBuffer(status.error_buf).text(), kUnknownFailureText);
  ffi_vesk_py_future_free_i32(failing);

  uint64_t failed = StartFuture<Unit>(std::make_unique<FailedBody<Unit>>("Failed to convert arg 'x':\nshort"));
  ffi_vesk_py_future_poll_void(failed, IgnoreCall, 0);
  status = CallStatus{0, {0, 0, nullptr}};
  ffi_vesk_py_future_complete_void(failed, &status);
  EXPECT_EQ(status.code, 2);
  EXPECT_EQ(OwnedBuffer(status.error_buf).text(), "Failed to convert arg 'x':\nshort");
  ffi_vesk_py_future_free_void(failed);
}

// A body that wakes its own waker while pending, with a callback stored by
// an earlier poll that completes the same handle from inside the callback
// (which the protocol allows). Running that callback under the future lock
// would deadlock; the wake must wait until the poll has released it.
TEST(Future, SelfWakeDuringPollRunsAfterTheFutureLockIsReleased) {
  auto gate = std::make_shared<Gate>();
  uint64_t handle = StartFuture<OwnedBuffer>(std::make_unique<GateBody>(gate));
  Recorder recorder;
  Callback a{&recorder, "a"};
  Callback b{&recorder, "b"};
  std::vector<Completion> inside;
  ffi_vesk_py_future_poll_buffer(handle, RecordCall, reinterpret_cast<uint64_t>(&a));
  gate->wake_self = true;
  recorder.also = [&](int8_t code) {
    if (code == 1) inside.push_back(CompleteBuffer(handle));
  };
  ffi_vesk_py_future_poll_buffer(handle, RecordCall, reinterpret_cast<uint64_t>(&b));
  // The self-wake reaches the callback stored by the first poll; complete
  // inside it finds no result yet. Then b is stored.
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"a:Wake"});
  EXPECT_EQ(inside, (std::vector<Completion>{{3, ""}}));
  ffi_vesk_py_future_free_buffer(handle);
  gate->waker = FutureWaker();
}

// Destroying a body can call back into the host, which may use the same
// future; so a body is destroyed only once the future lock is released.
TEST(Future, BodyIsDestroyedOutsideTheFutureLock) {
  for (const char* path : {"answered", "completed early", "freed"}) {
    SCOPED_TRACE(path);
    auto gate = std::make_shared<Gate>();
    if (std::string(path) == "answered") gate->value = "v";
    uint64_t handle = StartFuture<OwnedBuffer>(std::make_unique<GateBody>(gate));
    Recorder recorder;
    Callback outer{&recorder, "outer"};
    Callback inner{&recorder, "inner"};
    gate->on_destroy = [&] {
      ffi_vesk_py_future_poll_buffer(handle, RecordCall, reinterpret_cast<uint64_t>(&inner));
    };
    ffi_vesk_py_future_poll_buffer(handle, RecordCall, reinterpret_cast<uint64_t>(&outer));
    if (std::string(path) == "completed early") CompleteBuffer(handle);
    gate->waker = FutureWaker();
    ffi_vesk_py_future_free_buffer(handle);
    EXPECT_TRUE(gate->destroyed);
    EXPECT_EQ(std::count(recorder.calls.begin(), recorder.calls.end(), "inner:Ready"), 1);
  }
}

// The worker side: another thread wakes the future while the host waits on
// its callback, racing with the poll that stores the callback.
TEST(Future, WakeFromAnotherThreadReachesTheHost) {
  for (int round = 0; round < 200; ++round) {
    auto gate = std::make_shared<Gate>();
    uint64_t handle = StartFuture<OwnedBuffer>(std::make_unique<GateBody>(gate));
    Recorder recorder;
    std::vector<std::unique_ptr<Callback>> callbacks;
    std::thread worker([&] {
      while (!gate->HasWaker()) std::this_thread::yield();
      gate->Open("reply " + std::to_string(round));
    });
    for (;;) {
      callbacks.push_back(std::make_unique<Callback>(Callback{&recorder, "p"}));
      ffi_vesk_py_future_poll_buffer(handle, RecordCall, reinterpret_cast<uint64_t>(callbacks.back().get()));
      std::unique_lock<std::mutex> lock(recorder.mu);
      recorder.cv.wait(lock, [&] { return recorder.calls.size() == callbacks.size(); });
      if (recorder.calls.back() == "p:Ready") break;
    }
    worker.join();
    EXPECT_EQ(CompleteBuffer(handle), (Completion{0, "reply " + std::to_string(round)}));
    ffi_vesk_py_future_free_buffer(handle);
  }
}

// Free on the host thread while the worker still holds the waker: the
// future lives until the worker lets go, and a late wake calls nobody.
TEST(Future, FreedFutureOutlivesItsWakerAndIgnoresLateWake) {
  auto gate = std::make_shared<Gate>();
  uint64_t handle = StartFuture<OwnedBuffer>(std::make_unique<GateBody>(gate));
  Recorder recorder;
  Callback a{&recorder, "a"};
  ffi_vesk_py_future_poll_buffer(handle, RecordCall, reinterpret_cast<uint64_t>(&a));
  FutureWaker kept = gate->waker;
  ffi_vesk_py_future_free_buffer(handle);
  std::thread worker([kept = std::move(kept)]() mutable {
    kept.Wake();
    kept = FutureWaker();
  });
  worker.join();
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"a:Ready"});
  gate->waker = FutureWaker();
}

// The live counts follow every buffer the library allocates and every
// future it makes until each is released or destroyed, whoever does it.
TEST(Future, LiveCountsFollowBuffersAndFuturesToTheirEnd) {
  auto counts = [] {
    int64_t buffers = 0;
    int64_t futures = 0;
    ffi_vesk_py_live_counts(&buffers, &futures);
    return std::pair{buffers, futures};
  };
  const auto [buffers, futures] = counts();
  CallStatus status{};
  ByteBuffer grown = ffi_vesk_py_buffer_alloc(0, &status);  // empty: no memory
  EXPECT_EQ(counts(), std::pair(buffers, futures));
  grown = ffi_vesk_py_buffer_reserve(grown, 10, &status);
  ByteBuffer copied = ffi_vesk_py_buffer_from_bytes(HostBytes{3, reinterpret_cast<const uint8_t*>("abc")}, &status);
  grown = ffi_vesk_py_buffer_reserve(grown, 100, &status);  // reallocated: still one
  EXPECT_EQ(counts(), std::pair(buffers + 2, futures));
  ffi_vesk_py_buffer_free(grown, &status);
  ffi_vesk_py_buffer_free(copied, &status);
  EXPECT_EQ(counts(), std::pair(buffers, futures));

  // A completed result is the host's until it frees it; one never collected
  // goes with the future.
  for (bool collect : {true, false}) {
    auto gate = std::make_shared<Gate>();
    gate->value = "reply";
    uint64_t handle = StartFuture<OwnedBuffer>(std::make_unique<GateBody>(gate));
    Recorder recorder;
    Callback a{&recorder, "a"};
    ffi_vesk_py_future_poll_buffer(handle, RecordCall, reinterpret_cast<uint64_t>(&a));
    EXPECT_EQ(counts(), std::pair(buffers + 1, futures + 1));
    if (collect) {
      ByteBuffer result = ffi_vesk_py_future_complete_buffer(handle, &status);
      ffi_vesk_py_future_free_buffer(handle);
      EXPECT_EQ(counts(), std::pair(buffers + 1, futures));
      ffi_vesk_py_buffer_free(result, &status);
    } else {
      ffi_vesk_py_future_free_buffer(handle);
    }
    EXPECT_EQ(counts(), std::pair(buffers, futures));
  }
}

}  // namespace
}  // namespace vesk::ffi
