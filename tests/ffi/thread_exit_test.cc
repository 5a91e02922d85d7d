// The host ends the calling thread inside a call into it, as an interpreter
// does with foreign threads once it shuts down (pthread_exit, which glibc
// runs as an unwinding of the thread). Wherever that happens on a worker (a
// handler method, a handle given back, a future woken), the thread must end
// quietly: no terminate, nothing more called on it, what it had not given
// back left unreleased, and the process goes on. The object it served then
// answers like one whose worker stopped. A cancellation the host asks for
// inside a handler ends the thread at its next cancellation point, which
// with the logger on is the write of the next log line.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "ffi/api.h"
#include "ffi/codec.h"
#include "ffi/fake_host.h"
#include "ffi/future.h"
#include "host/fake_handlers.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

namespace vesk::ffi {
namespace {

using testing::AgentWithModel;
using testing::CloneAgent;
using testing::CloneRuntime;
using testing::DriveFuture;
using testing::Eventually;
using testing::FreeAgent;
using testing::FreeRuntime;
using testing::Gate;
using testing::HostBuffer;
using testing::HostObject;
using testing::NewStatus;

// Ends threads the way the host does, and tells when they are gone: a
// thread-specific value's destructor runs once the thread has unwound.
class ThreadEnds {
 public:
  ThreadEnds() { pthread_key_create(&key_, &ThreadEnds::Gone); }
  ~ThreadEnds() { pthread_key_delete(key_); }

  [[noreturn]] void Now() {
    pthread_setspecific(key_, this);
    pthread_exit(nullptr);
  }

  // Asks for the calling thread's cancellation, which acts at its next
  // cancellation point (a write, a wait).
  void CancelSoon() {
    pthread_setspecific(key_, this);
    pthread_cancel(pthread_self());
  }

  // Ends the calling thread when the code is `Wake`: a future callback
  // whose data is a ThreadEnds.
  static void EndOnWake(uint64_t data, int8_t code) {
    if (code == static_cast<int8_t>(PollCode::kWake)) reinterpret_cast<ThreadEnds*>(data)->Now();
  }

  bool AwaitEnded() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return ended_; });
  }

 private:
  static void Gone(void* self) {
    auto* ends = static_cast<ThreadEnds*>(self);
    std::lock_guard<std::mutex> lock(ends->mu_);
    ends->ended_ = true;
    ends->cv_.notify_all();
  }

  pthread_key_t key_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

void IgnorePoll(uint64_t, int8_t) {}

// The reply of a run future, a text or a trace whose output is taken.
std::string RunReply(uint64_t future, bool traced) {
  const auto outcome = DriveFuture(future);
  EXPECT_EQ(outcome.code, 0) << outcome.bytes;
  if (!traced) return outcome.bytes;
  auto trace = LiftRunTrace(OwnedBuffer::Copy(outcome.bytes));
  return trace ? trace->output : "<no trace>";
}

class ThreadExit : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(_LIBCPP_VERSION)
    // libc++abi over LLVM's unwinder cannot take glibc's thread-exit
    // unwinding at all: there pthread_exit crashes any program with C++
    // frames to unwind, whatever they do.
    GTEST_SKIP() << "pthread_exit does not unwind C++ frames with this runtime";
#endif
    testing::RegisterFakeHostTables();
  }

  ByteBuffer Home() { return LowerOptionalString(home_.path().string()).Release(); }

  vesk::testing::TempDir home_;
};

TEST_F(ThreadExit, InsideACallWhileServingTheAgentWorkerEndsQuietly) {
  enum class Where { kModelCall, kStepHandlerGivenBack, kRunWoken, kLoopHandlerReplaced };
  struct Case {
    const char* name;
    Where where;
    std::string pending;  // the reply of the run in hand, polled again
  };
  const Case cases[] = {
      {"model call", Where::kModelCall, "Worker error: agent worker dropped reply channel"},
      {"step handler given back after its run", Where::kStepHandlerGivenBack,
       "Worker error: agent worker dropped reply channel"},
      {"the run's future woken", Where::kRunWoken, "Hello."},
      {"loop handler given back when replaced", Where::kLoopHandlerReplaced, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vesk::testing::TempDir home;
    ThreadEnds ends;
    HostObject llm, steps, first_loop, second_loop;
    const uint64_t agent =
        AgentWithModel(llm, "Hello.", "Agent", LowerOptionalString(home.path().string()).Release());
    // The model waits until the test has polled, so that the wake comes from
    // the worker.
    Gate polled;
    llm.respond = [&](std::string_view, const std::vector<std::string>&) -> HostObject::Reply {
      polled.Enter();
      if (c.where == Where::kModelCall) ends.Now();
      return {0, std::nullopt, "Hello."};
    };
    steps.on_free = [&] {
      if (c.where == Where::kStepHandlerGivenBack) ends.Now();
    };
    first_loop.on_free = [&] { ends.Now(); };

    const bool traced = c.where == Where::kStepHandlerGivenBack;
    uint64_t run = 0;
    if (c.where == Where::kLoopHandlerReplaced) {
      for (HostObject* loop : {&first_loop, &second_loop}) {
        CallStatus status = NewStatus();
        vesk_py_fn_method_veskagent_set_agent_loop_handler(CloneAgent(agent), loop->handle(), &status);
        EXPECT_EQ(status.code, 0);  // the second returns when its request is dropped
      }
    } else {
      run = traced ? vesk_py_fn_method_veskagent_run_with_events(CloneAgent(agent), HostBuffer("s"),
                                                                  HostBuffer("hi"), steps.handle())
                   : vesk_py_fn_method_veskagent_run(CloneAgent(agent), HostBuffer("s"), HostBuffer("hi"));
      if (c.where == Where::kRunWoken) {
        ffi_vesk_py_future_poll_buffer(run, ThreadEnds::EndOnWake, reinterpret_cast<uint64_t>(&ends));
      } else {
        ffi_vesk_py_future_poll_buffer(run, IgnorePoll, 0);
      }
      polled.AwaitEntered();
      polled.Open();
    }
    ASSERT_TRUE(ends.AwaitEnded());

    if (run != 0) {
      EXPECT_EQ(RunReply(run, traced), c.pending);
    }
    EXPECT_EQ(RunReply(vesk_py_fn_method_veskagent_run(CloneAgent(agent), HostBuffer("s"), HostBuffer("again")),
                       false),
              "Worker error: agent worker has stopped");
    FreeAgent(agent);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Nothing more reached the host from that thread: the model handler (and
    // the loop handler that was never installed) stay unreleased.
    EXPECT_EQ(llm.frees, 0);
    EXPECT_EQ(second_loop.frees, 0);
    EXPECT_EQ(llm.Calls().size(), c.where == Where::kLoopHandlerReplaced ? 0u : 1u);
  }
}

TEST_F(ThreadExit, GivingTheHandlersBackAtTheWorkersEndTheFirstThatEndsItLeavesTheRest) {
  ThreadEnds ends;
  HostObject tool, memory, llm;
  for (HostObject* handler : {&tool, &memory, &llm}) handler->on_free = [&] { ends.Now(); };
  llm.respond = [](std::string_view, const std::vector<std::string>&) {
    return HostObject::Reply{0, std::nullopt, "Hello."};
  };
  CallStatus status = NewStatus();
  const uint64_t agent = vesk_py_fn_constructor_veskagent_with_tools_memory_and_llm(
      HostBuffer("A"), HostBuffer("p"), HostBuffer("m"), 2, Home(), LowerToolList({{"t", "", "{}"}}).Release(),
      tool.handle(), LowerStringList({"notes"}).Release(), memory.handle(), llm.handle(), &status);
  ASSERT_EQ(status.code, 0);
  EXPECT_EQ(RunReply(vesk_py_fn_method_veskagent_run(CloneAgent(agent), HostBuffer("s"), HostBuffer("hi")), false),
            "Hello.");
  FreeAgent(agent);
  ASSERT_TRUE(ends.AwaitEnded());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(tool.frees + memory.frees + llm.frees, 1);
}

TEST_F(ThreadExit, WorkflowWorkerEndedInAWakeReleasesItsAgents) {
  ThreadEnds ends;
  HostObject llm;
  const uint64_t agent = AgentWithModel(llm, "written", "writer", Home());
  Gate polled;
  llm.respond = [&](std::string_view, const std::vector<std::string>&) {
    polled.Enter();
    return HostObject::Reply{0, std::nullopt, "written"};
  };
  CallStatus status = NewStatus();
  const uint64_t runtime = vesk_py_fn_constructor_veskworkflowruntime_new(
      LowerHandleList({agent}).Release(),  // the agent's only reference goes to the runtime
      LowerStringList({R"({"id":"t","target":{"type":"agent_id","value":"writer"},"prompt":"Go"})"}).Release(),
      LowerStringList({R"({"id":"w","name":"W","nodes":[{"id":"a","kind":"task","task_id":"t"}],"edges":[]})"})
          .Release(),
      Home(), &status);
  ASSERT_EQ(status.code, 0);

  const uint64_t start =
      vesk_py_fn_method_veskworkflowruntime_start_json(CloneRuntime(runtime), HostBuffer(R"({"workflow_id":"w"})"));
  ffi_vesk_py_future_poll_buffer(start, ThreadEnds::EndOnWake, reinterpret_cast<uint64_t>(&ends));
  polled.AwaitEntered();
  polled.Open();
  ASSERT_TRUE(ends.AwaitEnded());

  const auto reply = DriveFuture(start);  // sent before the wake
  EXPECT_NE(reply.bytes.find(R"("status":"completed")"), std::string::npos) << reply.bytes;
  EXPECT_EQ(DriveFuture(vesk_py_fn_method_veskworkflowruntime_list_workflows_json(CloneRuntime(runtime))).bytes,
            R"({"error":"Worker error: workflow worker has stopped"})");
  // The agent went with the workflow worker's unwinding; its own worker
  // ended normally and gave the model handler back.
  EXPECT_TRUE(Eventually([&] { return llm.frees == 1; }));
  FreeRuntime(runtime);
}

// A check in the child process of the test below: a failed one ends it
// with its message on standard error and exit code 3.
void Check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "check failed: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(3);
}

// With the logger on, the host ends an agent's worker inside a handler:
// cancelled in a step handler or in a model call (the cancellation acts at
// the next log line's write, or where the worker reports the handler's
// failure), or exited in a model call. Each worker ends quietly and calls
// nothing more; a later agent still logs and answers. Exits 0 when every
// check holds.
[[noreturn]] void EndWorkersWithTheLoggerOn(const std::filesystem::path& home) {
  alarm(60);  // a hang (a stream left locked) fails instead of waiting forever
  CallStatus status = NewStatus();
  vesk_py_fn_func_init_logger(HostBuffer("info"), &status);
  Check(status.code == 0, "init_logger");
  auto home_buffer = [&] { return LowerOptionalString(home.string()).Release(); };

  enum class How { kCancelInStepHandler, kCancelInModelCall, kExitInModelCall, kCancelInFailingModelCall };
  const std::pair<How, const char*> cases[] = {
      {How::kCancelInStepHandler, "cancelled in a step handler"},
      {How::kCancelInModelCall, "cancelled in a model call"},
      {How::kExitInModelCall, "exited in a model call"},
      // The cancellation acts as the worker writes why it ends.
      {How::kCancelInFailingModelCall, "cancelled in a model call that fails"},
  };
  for (const auto& [how, name] : cases) {
    // A cancellation acting inside the C library's write (here as the
    // worker writes why it ends) leaves the stack poison of the frame that
    // called it in place, as the address sanitizer does not see that
    // unwinding begin; its own checks then trip over it further up.
    if (how == How::kCancelInFailingModelCall && testing::kAddressSanitizer) continue;
    const std::string in = std::string(name) + ": ";
    ThreadEnds ends;
    HostObject llm, steps;
    const uint64_t agent = AgentWithModel(llm, "Hello.", "Agent", home_buffer());
    llm.respond = [&, how = how](std::string_view, const std::vector<std::string>&) {
      if (how == How::kCancelInModelCall || how == How::kCancelInFailingModelCall) ends.CancelSoon();
      if (how == How::kExitInModelCall) ends.Now();
      if (how == How::kCancelInFailingModelCall) return HostObject::Reply{2, "model down", std::nullopt};
      return HostObject::Reply{0, std::nullopt, "Hello."};
    };
    steps.respond = [&, how = how](std::string_view, const std::vector<std::string>&) {
      if (how == How::kCancelInStepHandler) ends.CancelSoon();
      return HostObject::Reply{};
    };
    const uint64_t run =
        vesk_py_fn_method_veskagent_run_with_events(CloneAgent(agent), HostBuffer("s"), HostBuffer("hi"), steps.handle());
    ffi_vesk_py_future_poll_buffer(run, IgnorePoll, 0);
    Check(ends.AwaitEnded(), in + "the worker did not end");
    // A thread that ended inside a log line's write let go of the stream.
    // (Checked from another thread: a new worker may take over the ended
    // one's identity, and with it a lock the stream still counts as held.)
    Check(ftrylockfile(stdout) == 0, in + "standard output was left locked");
    funlockfile(stdout);
    const auto reply = DriveFuture(run);
    auto trace = LiftRunTrace(OwnedBuffer::Copy(reply.bytes));
    Check(reply.code == 0 && trace && trace->output == "Worker error: agent worker dropped reply channel",
          in + "the run in hand answered " + reply.bytes);
    Check(DriveFuture(vesk_py_fn_method_veskagent_run(CloneAgent(agent), HostBuffer("s"), HostBuffer("again")))
                  .bytes == "Worker error: agent worker has stopped",
          in + "a later run");
    FreeAgent(agent);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Check(llm.frees == 0 && steps.frees == 0, in + "a handler was given back from the ended thread");
    // The cancellation in the first step comes before the model call.
    Check(llm.Calls().size() == (how == How::kCancelInStepHandler ? 0u : 1u),
          in + "model calls: " + std::to_string(llm.Calls().size()));
    // Before the model call: the start and the first iteration.
    Check(steps.Calls().size() == (how == How::kCancelInStepHandler ? 1u : 2u),
          in + "step calls: " + std::to_string(steps.Calls().size()));
  }

  HostObject llm;
  const uint64_t agent = AgentWithModel(llm, "Hello.", "Agent", home_buffer());
  Check(DriveFuture(vesk_py_fn_method_veskagent_run(CloneAgent(agent), HostBuffer("s2"), HostBuffer("hi"))).bytes ==
            "Hello.",
        "a later agent's run");
  FreeAgent(agent);
  Check(Eventually([&] { return llm.frees == 1; }), "a later agent's model handler was not given back");
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);  // the child ends without destructors
  std::fprintf(stderr, "every check held\n");
  std::fflush(stderr);
  std::_Exit(0);
}

TEST_F(ThreadExit, WithTheLoggerOnTheWorkerEndedInsideAHandlerEndsQuietly) {
  // The logger stays on for the rest of a process, so this runs in a child
  // process of its own; "threadsafe" starts it afresh rather than forking a
  // process that other tests' workers may still run in.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(EndWorkersWithTheLoggerOn(home_.path()), ::testing::ExitedWithCode(0), "every check held");
}

}  // namespace
}  // namespace vesk::ffi
