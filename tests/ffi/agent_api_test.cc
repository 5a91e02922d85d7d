// The agent exports and the callback tables, driven as a C host drives them.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "ffi/api.h"
#include "ffi/codec.h"
#include "ffi/fatal.h"
#include "ffi/handlers.h"
#include "ffi/objects.h"
#include "host/agent.h"
#include "host/fake_handlers.h"
#include "support/temp_dir.h"
#include "ffi/fake_host.h"

namespace vesk::ffi {
namespace {

using testing::AgentWithModel;
using testing::CloneAgent;
using testing::DriveFuture;
using testing::Eventually;
using testing::FreeAgent;
using testing::HostBuffer;
using testing::HostObject;
using testing::NewStatus;
using testing::TakeBuffer;

// Fixture with a temporary home and the fake callback tables. A table belongs to the process and
// not to an object, so the fakes are registered before and again after each test: a test may
// unregister a table or install another, and the next one must not inherit that.
class AgentExports : public ::testing::Test {
 protected:
  void SetUp() override { testing::RegisterFakeHostTables(); }
  void TearDown() override { testing::RegisterFakeHostTables(); }

  // Release() gives up ownership of the bytes, so each result is for one call only and must not be
  // passed twice.
  ByteBuffer Home() { return LowerOptionalString(home_.path().string()).Release(); }

  vesk::testing::TempDir home_;
};

// A constructor that fails returns handle 0, puts code 2 and the message in the status, and frees
// each handler handle it was passed exactly once, also those that come after the argument at
// fault.
TEST_F(AgentExports, FailedConstructorReleasesEveryArgumentAndGivesEachHandleBackOnce) {
  HostObject tool, memory, llm;
  struct Case {
    const char* name;
    // Kept as a function so that a row's buffers are made when the row runs and each goes to just
    // one call.
    std::function<uint64_t(CallStatus*)> construct;
    std::string message;
    std::vector<HostObject*> handles;
  };
  auto good = [] { return HostBuffer("x"); };
  // The fields are capacity, length and data. Such a buffer is malformed whatever it was meant to
  // hold, and the message for it names no argument, unlike the conversion errors.
  const ByteBuffer null_with_length{0, 3, nullptr};
  // A list starts with a four-byte big-endian count. FF FF FF FF is -1 as a signed number and
  // cannot be a size. 00 00 00 01 promises one entry, but no bytes are left for the four that the
  // entry starts with, hence 0 < 4. An optional value starts with a tag byte of 0 or 1, so 2 is
  // refused.
  const Case cases[] = {
      {"memories unreadable",
       [&](CallStatus* s) {
         return vesk_py_fn_constructor_veskagent_with_tools_and_memory(
             good(), good(), good(), 1, Home(), LowerToolList({}).Release(), tool.handle(),
             HostBuffer(std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}), memory.handle(), s);
       },
       "Failed to convert arg 'memories':\nout of range integral type conversion attempted", {&tool, &memory}},
      {"tools unreadable",
       [&](CallStatus* s) {
         return vesk_py_fn_constructor_veskagent_with_tools_memory_and_llm(
             good(), good(), good(), 1, Home(), HostBuffer(std::vector<uint8_t>{0, 0, 0, 1}), tool.handle(),
             LowerStringList({"m"}).Release(), memory.handle(), llm.handle(), s);
       },
       "Failed to convert arg 'tools':\nnot enough bytes remaining in buffer (0 < 4)", {&tool, &memory, &llm}},
      {"workspace home unreadable",
       [&](CallStatus* s) {
         return vesk_py_fn_constructor_veskagent_with_llm(good(), good(), good(), 1,
                                                          HostBuffer(std::vector<uint8_t>{2}), llm.handle(), s);
       },
       "Failed to convert arg 'workspace_home':\nunexpected tag byte for an optional value: 2", {&llm}},
      {"workspace home with a nul byte",  // cut at the nul, it would be the test's home
       [&](CallStatus* s) {
         // The explicit length 11 keeps the leading nul and the ten characters after it; without
         // it the string would end at the nul and be empty.
         return vesk_py_fn_constructor_veskagent_with_tools_memory_and_llm(
             good(), good(), good(), 1,
             LowerOptionalString(home_.path().string() + std::string("\0/elsewhere", 11)).Release(),
             LowerToolList({}).Release(), tool.handle(), LowerStringList({}).Release(), memory.handle(),
             llm.handle(), s);
       },
       "Failed to convert arg 'workspace_home':\nworkspace_home must not contain a nul byte",
       {&tool, &memory, &llm}},
      {"malformed name",
       [&](CallStatus* s) {
         return vesk_py_fn_constructor_veskagent_with_tools_memory_and_llm(
             null_with_length, good(), good(), 1, Home(), LowerToolList({}).Release(), tool.handle(),
             LowerStringList({}).Release(), memory.handle(), llm.handle(), s);
       },
       "buffer with a null data pointer had a non-zero length", {&tool, &memory, &llm}},
  };
  for (const Case& c : cases) {
    // The three hosts serve all rows, so the counts left by the previous row are cleared first.
    for (HostObject* h : {&tool, &memory, &llm}) h->frees = 0;
    CallStatus status = NewStatus();
    EXPECT_EQ(c.construct(&status), 0u) << c.name;
    EXPECT_EQ(status.code, 2) << c.name;
    EXPECT_EQ(TakeBuffer(status.error_buf), c.message) << c.name;
    // Only the handles that the row passed are looked at, since not every constructor takes all
    // three.
    for (HostObject* h : c.handles) EXPECT_EQ(h->frees, 1) << c.name;
    // The failure must come before anything is created in the home. The rows share that home, so a
    // directory left by one row would fail the later ones too.
    EXPECT_FALSE(std::filesystem::exists(home_ / ".brellowick")) << c.name;
  }
}

TEST_F(AgentExports, UnregisteredTableIsTheFailureReportedWhenAHandleCannotBeGivenBack) {
  HostObject memory;
  vesk_py_fn_init_callback_vtable_veskmemoryhandler(nullptr);
  CallStatus status = NewStatus();
  // Two bytes are too short for the list count, so the memories cannot be read and the memory
  // handle has to go back. That needs the table unregistered above, and this second failure is
  // reported in place of the conversion error. The handle stays unfreed.
  EXPECT_EQ(vesk_py_fn_constructor_veskagent_with_memory(HostBuffer("a"), HostBuffer("b"), HostBuffer("c"), 1,
                                                         Home(), HostBuffer(std::vector<uint8_t>{0, 0}),
                                                         memory.handle(), &status),
            0u);
  EXPECT_EQ(status.code, 2);
  EXPECT_EQ(TakeBuffer(status.error_buf), "the callback table of VeskMemoryHandler is not registered");
  EXPECT_EQ(memory.frees, 0);
}

// Follows the reference count through the life of a handle: 1 after construction, 3 after two
// clones, 2 once the run has used one up, and 0 after the two frees.
TEST_F(AgentExports, HandleIsClonedAndFreedAndEachMethodConsumesOneReference) {
  CallStatus status = NewStatus();
  const uint64_t agent = vesk_py_fn_constructor_veskagent_new(HostBuffer("Plain"), HostBuffer(""), HostBuffer("m"),
                                                              2, LowerOptionalString(std::nullopt).Release(), &status);
  ASSERT_EQ(status.code, 0);
  ASSERT_NE(agent, 0u);
  EXPECT_EQ(vesk_py_fn_clone_veskagent(agent, &status), agent);
  // The clone export of the workflow runtime works on an agent's handle as well, because it
  // touches only the count that handles have in common.
  EXPECT_EQ(vesk_py_fn_clone_veskworkflowruntime(agent, &status), agent);
  // A handle is the address of its HandleRefs, so the count can be read directly, but only while
  // at least one reference is left.
  auto* cell = reinterpret_cast<HandleRefs*>(agent);
  EXPECT_EQ(cell->refs.load(), 3u);
  // The run uses up the reference it is passed even though it cannot succeed. A missing model
  // provider is no failed call: the code is 0 and the reply text carries the error.
  const auto reply = DriveFuture(vesk_py_fn_method_veskagent_run(agent, HostBuffer("s"), HostBuffer("hi")));
  EXPECT_EQ(reply.code, 0);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(reply.bytes.rfind("Initialization error: No built-in LLM provider is available for model `m`.", 0), 0u);
  EXPECT_EQ(cell->refs.load(), 2u);
  FreeAgent(agent);
  FreeAgent(agent);  // the last reference: the agent goes, and its worker after it

  // Handle 0 names no object: clone and free leave it alone, a method fails.
  EXPECT_EQ(vesk_py_fn_clone_veskagent(0, &status), 0u);
  FreeAgent(0);
  vesk_py_fn_method_veskagent_clear_agent_loop_handler(0, &status);
  EXPECT_EQ(status.code, 2);
  EXPECT_EQ(TakeBuffer(status.error_buf), "handle 0 names no object");
}

TEST_F(AgentExports, RunMethodsGiveTheReplyOrTheTraceAndTheStepHandlerBackOnce) {
  HostObject llm, steps;
  const uint64_t agent = AgentWithModel(llm, "Hello.", "Agent", Home());
  const auto text = DriveFuture(vesk_py_fn_method_veskagent_run(CloneAgent(agent), HostBuffer("s1"), HostBuffer("hi")));
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.bytes, "Hello.");

  const auto traced = DriveFuture(
      vesk_py_fn_method_veskagent_run_with_events(CloneAgent(agent), HostBuffer("s2"), HostBuffer("hi"), steps.handle()));
  ASSERT_EQ(traced.code, 0);
  auto trace = LiftRunTrace(OwnedBuffer::Copy(traced.bytes));
  ASSERT_TRUE(trace);
  EXPECT_EQ(trace->output, "Hello.");
  ASSERT_EQ(trace->steps.size(), 3u);
  // The handler must have received the same steps as the trace, in the same order and byte for
  // byte. The expected calls are therefore made by encoding the lifted steps again.
  std::vector<std::string> expected;
  for (const VeskExecutionStep& s : trace->steps) {
    Writer w;
    WriteStep(w, s);
    OwnedBuffer encoded = std::move(w).Finish();
    expected.push_back("on_step:" + std::string(encoded.text()));
  }
  EXPECT_EQ(steps.Calls(), expected);
  // Read without waiting, so the handler must already be back when the future delivers its reply.
  EXPECT_EQ(steps.frees, 1);

  // Freed or completed before its first poll, or not started for want of an
  // agent: nothing is sent, the handler comes back at once.
  HostObject unused, completed, no_agent;
  // Noted so that the three runs below can be shown to reach no model: one ordinary run after them
  // must raise the count by exactly one.
  const size_t model_calls = llm.Calls().size();
  ffi_vesk_py_future_free_buffer(
      vesk_py_fn_method_veskagent_run_with_events(CloneAgent(agent), HostBuffer("s3"), HostBuffer("hi"), unused.handle()));
  const uint64_t early =
      vesk_py_fn_method_veskagent_run_with_events(CloneAgent(agent), HostBuffer("s3"), HostBuffer("hi"), completed.handle());
  CallStatus status = NewStatus();
  // Completing a future that was never polled gives code 3 and no value. The free that follows
  // must not give the handler back a second time.
  ffi_vesk_py_future_complete_buffer(early, &status);
  EXPECT_EQ(status.code, 3);
  ffi_vesk_py_future_free_buffer(early);
  // Handle 0 does not stop the export from returning a future; the error is delivered through that
  // future like any other outcome.
  const auto refused = DriveFuture(
      vesk_py_fn_method_veskagent_run_with_events(0, HostBuffer("s3"), HostBuffer("hi"), no_agent.handle()));
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.bytes, "handle 0 names no object");
  for (HostObject* handler : {&unused, &completed, &no_agent}) {
    EXPECT_EQ(handler->frees, 1);
    EXPECT_TRUE(handler->Calls().empty());
  }
  const auto after = DriveFuture(vesk_py_fn_method_veskagent_run_with_trace(CloneAgent(agent), HostBuffer("s1"), HostBuffer("again")));
  EXPECT_EQ(after.code, 0);
  EXPECT_EQ(llm.Calls().size(), model_calls + 1);

  // A malformed argument completes the call with code 2 and the check's message.
  const auto malformed = DriveFuture(
      vesk_py_fn_method_veskagent_run(CloneAgent(agent), ByteBuffer{5, 0, nullptr}, HostBuffer("hi")));
  EXPECT_EQ(malformed.code, 2);
  EXPECT_EQ(malformed.bytes, "buffer with a null data pointer had a non-zero capacity");

  // This is the last reference only if each call above used up its clone, including the runs that
  // never started. The model handle is given back from the worker, so its return has to be waited
  // for.
  FreeAgent(agent);
  EXPECT_TRUE(Eventually([&] { return llm.frees == 1; }));
}

TEST_F(AgentExports, ConfigureWorkflowReplacesTheRegistrationOnlyWhenTheListReads) {
  HostObject llm;
  const uint64_t agent = AgentWithModel(llm, "x", "Agent", Home());
  // Reads the C++ object behind the handle. The handle is the address of the HandleRefs base, so
  // the cast goes to that base first and from there to the cell, whose type must be the one it was
  // made with.
  auto registration = [&] {
    return static_cast<HandleCell<host::VeskAgent>*>(reinterpret_cast<HandleRefs*>(agent))->object->registration();
  };
  CallStatus status = NewStatus();
  // The list announces one item of 5 bytes, but only the byte 'a' follows, hence 1 < 5. The id
  // "id" reads well and must still not be stored: the registration keeps the agent's name and no
  // capabilities.
  vesk_py_fn_method_veskagent_configure_workflow(CloneAgent(agent), HostBuffer("id"),
                                                 HostBuffer(std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 5, 'a'}), &status);
  EXPECT_EQ(status.code, 2);
  EXPECT_EQ(TakeBuffer(status.error_buf), "Failed to convert arg 'capabilities':\nnot enough bytes remaining in buffer (1 < 5)");
  EXPECT_EQ(registration(), (host::AgentRegistration{"Agent", {}}));

  status = NewStatus();
  vesk_py_fn_method_veskagent_configure_workflow(CloneAgent(agent), HostBuffer(""), LowerStringList({"b", "a", "b"}).Release(),
                                                 &status);
  EXPECT_EQ(status.code, 0);
  // The values are stored as given: an empty id replaces the name, and the capabilities keep their
  // order and the repeated "b".
  EXPECT_EQ(registration(), (host::AgentRegistration{"", {"b", "a", "b"}}));
  FreeAgent(agent);
  EXPECT_TRUE(Eventually([&] { return llm.frees == 1; }));  // before `llm` goes out of scope
}

TEST_F(AgentExports, OneToolHandlerBehindThreeToolsIsGivenBackOnceWhenTheWorkerEnds) {
  HostObject tool, llm;
  llm.respond = [](std::string_view, const std::vector<std::string>&) {
    return HostObject::Reply{0, std::nullopt, "done"};
  };
  CallStatus status = NewStatus();
  // The three tool definitions share the one handle passed after the list. Were it owned once per
  // tool, it would be freed three times.
  const uint64_t agent = vesk_py_fn_constructor_veskagent_with_tools_and_llm(
      HostBuffer("A"), HostBuffer("p"), HostBuffer("m"), 3, Home(),
      LowerToolList({{"a", "", "{}"}, {"b", "", "{}"}, {"c", "", "{}"}}).Release(), tool.handle(), llm.handle(),
      &status);
  ASSERT_EQ(status.code, 0);
  EXPECT_EQ(DriveFuture(vesk_py_fn_method_veskagent_run(CloneAgent(agent), HostBuffer("s"), HostBuffer("hi"))).bytes, "done");
  FreeAgent(agent);
  EXPECT_TRUE(Eventually([&] { return tool.frees == 1 && llm.frees == 1; }));
  // Waiting for a count of 1 cannot reveal a further free that comes later, so some time is
  // allowed to pass before the count is read again.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(tool.frees, 1);
}

// A handle that cannot be freed because its table is gone is a fatal error for the worker. It
// stops, later runs are told so, and the handle stays unfreed.
TEST_F(AgentExports, HandleThatCannotBeGivenBackForWantOfATableEndsTheWorker) {
  struct Case {
    const char* name;
    bool with_model;  // else the agent of `new`, which answers with its initialisation error
    // Unregisters a table, then makes the worker let go of `handler`;
    // returns the reply of the run in hand, if any.
    std::function<std::string(uint64_t agent, HostObject& handler)> provoke;
    const char* interface;
  };
  const Case cases[] = {
      {"loop handler replaced by a clear", true,
       [](uint64_t agent, HostObject& handler) {
         CallStatus status = NewStatus();
         vesk_py_fn_method_veskagent_set_agent_loop_handler(CloneAgent(agent), handler.handle(), &status);
         // Unregistered only after the handler has been set, so that the clear is the step that
         // makes the worker release the handler without a table to do it through.
         vesk_py_fn_init_callback_vtable_veskagentloophandler(nullptr);
         vesk_py_fn_method_veskagent_clear_agent_loop_handler(CloneAgent(agent), &status);
         EXPECT_EQ(status.code, 0);  // returns when its request is dropped
         return std::string();
       },
       "VeskAgentLoopHandler"},
      {"step handler released unused by the initialisation-error worker", false,
       [](uint64_t agent, HostObject& handler) {
         // Gone before the run starts, so the release fails while the run is still waiting for its
         // reply.
         vesk_py_fn_init_callback_vtable_veskstephandler(nullptr);
         const auto reply = DriveFuture(vesk_py_fn_method_veskagent_run_with_events(
             CloneAgent(agent), HostBuffer("s"), HostBuffer("hi"), handler.handle()));
         auto trace = LiftRunTrace(OwnedBuffer::Copy(reply.bytes));
         return trace ? trace->output : "<no trace>";
       },
       "VeskStepHandler"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostObject llm, handler;
    CallStatus status = NewStatus();
    const uint64_t agent =
        c.with_model ? AgentWithModel(llm, "Hello.", "Agent", Home())
                     : vesk_py_fn_constructor_veskagent_new(HostBuffer("Plain"), HostBuffer(""), HostBuffer("m"), 2,
                                                            Home(), &status);
    ::testing::internal::CaptureStderr();
    const std::string in_hand = c.provoke(agent, handler);
    // The clear has no reply text to lose. The run in the second row does, and what its future
    // finds is a reply channel dropped by the ending worker.
    EXPECT_EQ(in_hand, c.with_model ? "" : "Worker error: agent worker dropped reply channel");
    EXPECT_EQ(DriveFuture(vesk_py_fn_method_veskagent_run(CloneAgent(agent), HostBuffer("s"), HostBuffer("hi"))).bytes,
              "Worker error: agent worker has stopped");
    FreeAgent(agent);
    if (c.with_model) {
      // The worker still gives back what it can as it ends, after it wrote
      // why it ended.
      EXPECT_TRUE(Eventually([&] { return llm.frees == 1; }));
      EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                    std::string("the callback table of ") + c.interface + " is not registered"),
                std::string::npos);
    } else {
      ::testing::internal::GetCapturedStderr();
    }
    // Checked before the table is registered again, when the worker has already ended.
    EXPECT_EQ(handler.frees, 0);
    // The next row builds its agent and handlers anew and needs the full set of tables again.
    testing::RegisterFakeHostTables();
  }
}

// An agent whose worker has stopped: its model fails the first run, a
// fatal error that ends the worker.
uint64_t StoppedAgent(HostObject& llm, ByteBuffer home) {
  const uint64_t agent = AgentWithModel(llm, "", "Agent", home);
  // Set after AgentWithModel, which is given a reply text of its own for the model, so that this
  // failing reply is the one in force.
  llm.respond = [](std::string_view, const std::vector<std::string>&) {
    return HostObject::Reply{2, "model down", std::nullopt};
  };
  ::testing::internal::CaptureStderr();  // the worker's last words
  EXPECT_EQ(DriveFuture(vesk_py_fn_method_veskagent_run(CloneAgent(agent), HostBuffer("s"), HostBuffer("hi"))).bytes,
            "Worker error: agent worker dropped reply channel");
  ::testing::internal::GetCapturedStderr();
  // The run used up its clone, so the caller receives the one reference left and must free it.
  return agent;
}

// The output of a run_with_events reply, or what went wrong.
std::string TraceOutput(const testing::FutureOutcome& outcome) {
  // Turns every outcome into one comparable string: a call that failed with code 2 becomes "code
  // 2: " and its message, and a reply that cannot be read as a trace becomes "<no trace>".
  if (outcome.code != 0) return "code " + std::to_string(outcome.code) + ": " + outcome.bytes;
  auto trace = LiftRunTrace(OwnedBuffer::Copy(outcome.bytes));
  return trace ? trace->output : "<no trace>";
}

// Runs `call` on a thread of its own; false when it has not returned within
// a long bound (a deadlock: the thread is left behind).
bool ReturnsInTime(std::function<void()> call) {
  // Shared with the thread because after a timeout this function returns and drops its own
  // pointer, while the thread may still get as far as set_value().
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> returned = done->get_future();
  // Detached because joining a deadlocked thread would hang the test, which is the very thing to
  // be reported.
  std::thread([call = std::move(call), done] {
    call();
    done->set_value();
  }).detach();
  return returned.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

// The first poll of a run_with_events finds the worker stopped: the step
// handler goes back to the host from inside that poll, with no lock held,
// so its free may complete, poll or free the same future. A give-back that
// fails is the call's outcome.
TEST_F(AgentExports, StepHandlerGivenBackByAPollThatCannotSendMayUseTheSameFuture) {
  // What happens while the step handler is given back: its free callback leaves the future alone,
  // uses it in one of three ways, or cannot be reached because the table is gone.
  enum class Inside { kNothing, kComplete, kPoll, kFree, kNoTable };
  const std::pair<Inside, const char*> cases[] = {
      {Inside::kNothing, "free does nothing"},
      {Inside::kComplete, "free completes the future"},
      {Inside::kPoll, "free polls the future"},
      {Inside::kFree, "free frees the future"},
      {Inside::kNoTable, "the step table is unregistered"},
  };
  const std::string stopped = "Worker error: agent worker has stopped";
  for (const auto& [inside, name] : cases) {
    SCOPED_TRACE(name);
    HostObject llm, steps;
    const uint64_t agent = StoppedAgent(llm, Home());
    const uint64_t future =
        vesk_py_fn_method_veskagent_run_with_events(CloneAgent(agent), HostBuffer("s"), HostBuffer("hi"), steps.handle());
    std::optional<testing::FutureOutcome> completed_inside;
    std::optional<int8_t> polled_inside;
    // Runs while the poll below is still in progress. It captures by reference, so `future` and
    // the two results have to live until that poll has returned.
    steps.on_free = [&] {
      if (inside == Inside::kComplete) {
        CallStatus status = NewStatus();
        const ByteBuffer value = ffi_vesk_py_future_complete_buffer(future, &status);
        // The value is in the returned buffer when the code is 0 and in error_buf otherwise, so
        // only the buffer that matches the code is read.
        completed_inside = testing::FutureOutcome{
            status.code, status.code == 0 ? TakeBuffer(value) : TakeBuffer(status.error_buf)};
      } else if (inside == Inside::kPoll) {
        testing::PollWaiter waiter;
        polled_inside = waiter.Poll(future);
      } else if (inside == Inside::kFree) {
        ffi_vesk_py_future_free_buffer(future);
      }
    };
    if (inside == Inside::kNoTable) vesk_py_fn_init_callback_vtable_veskstephandler(nullptr);

    // Neither 0 for ready nor 1 for poll again, so a result that was never written shows up as a
    // wrong value below.
    int8_t polled = -1;
    // A poll that held a lock across the free would deadlock once the free used the same future,
    // and the separate thread turns that hang into a failure. It is an assertion because the
    // checks that follow use the same future and would hang too.
    ASSERT_TRUE(ReturnsInTime([&] {
      testing::PollWaiter waiter;
      polled = waiter.Poll(future);
    }));
    // Ready in all five cases, even when the callback has freed the future: the outer poll still
    // owes its caller an answer.
    EXPECT_EQ(polled, 0);
    switch (inside) {
      case Inside::kNothing:
        EXPECT_EQ(TraceOutput(DriveFuture(future)), stopped);
        break;
      case Inside::kComplete: {
        ASSERT_TRUE(completed_inside);
        EXPECT_EQ(TraceOutput(*completed_inside), stopped);
        CallStatus status = NewStatus();
        ffi_vesk_py_future_complete_buffer(future, &status);
        EXPECT_EQ(status.code, 3);  // taken already
        // Taking the value does not free the future, so that remains to be done here.
        ffi_vesk_py_future_free_buffer(future);
        break;
      }
      case Inside::kPoll:
        // The nested poll already finds the future ready, which means that the outcome is in place
        // before the handler is given back.
        EXPECT_EQ(polled_inside, std::optional<int8_t>(0));
        EXPECT_EQ(TraceOutput(DriveFuture(future)), stopped);
        break;
      // The callback has freed the future, so it must not be used again and there is no outcome
      // left to collect.
      case Inside::kFree:
        break;
      case Inside::kNoTable:
        EXPECT_EQ(TraceOutput(DriveFuture(future)), "code 2: the callback table of VeskStepHandler is not registered");
        testing::RegisterFakeHostTables();
        break;
    }
    EXPECT_EQ(steps.frees, inside == Inside::kNoTable ? 0 : 1);
    EXPECT_TRUE(steps.Calls().empty());
    FreeAgent(agent);
    EXPECT_TRUE(Eventually([&] { return llm.frees == 1; }));
  }
}

// A run queued behind a run whose handler fails is dropped unserved: its
// step handler goes back before its future is woken, as for a run served.
TEST_F(AgentExports, RunDroppedBehindAFatalErrorGivesItsStepHandlerBackBeforeItsWake) {
  HostObject llm, steps;
  const uint64_t agent = AgentWithModel(llm, "", "Agent", Home());
  // Holds the worker inside the first run's model call, so that the second run is certain to be
  // still waiting in the queue when the model fails.
  testing::Gate in_model;
  llm.respond = [&](std::string_view, const std::vector<std::string>&) {
    in_model.Enter();
    return HostObject::Reply{2, "model down", std::nullopt};
  };
  const uint64_t failing = vesk_py_fn_method_veskagent_run(CloneAgent(agent), HostBuffer("s"), HostBuffer("hi"));
  // The first poll is what sends the run. Its callback does nothing, because the outcome is
  // collected by DriveFuture further down.
  ffi_vesk_py_future_poll_buffer(failing, [](uint64_t, int8_t) {}, 0);  // sent
  in_model.AwaitEntered();  // the model holds the worker

  // The give-back and the wake are noted in one list, which makes their order visible; two
  // separate counts would show only that both happened.
  testing::Record order;
  steps.on_free = [&] { order.Add("step handler given back"); };
  // A poll callback is a plain function and cannot capture, so the address of `order` travels in
  // the 64-bit value that is handed back to it. Code 1 asks for another poll, which is how a
  // pending future is woken.
  auto record_wake = [](uint64_t data, int8_t code) {
    reinterpret_cast<testing::Record*>(data)->Add(code == 1 ? "future woken" : "future ready");
  };
  const uint64_t queued =
      vesk_py_fn_method_veskagent_run_with_events(CloneAgent(agent), HostBuffer("s"), HostBuffer("again"), steps.handle());
  ffi_vesk_py_future_poll_buffer(queued, record_wake, reinterpret_cast<uint64_t>(&order));  // queued, pending

  ::testing::internal::CaptureStderr();
  // Opened only once stderr is being captured, since the model's failure makes the worker write
  // its reason.
  in_model.Open();
  EXPECT_TRUE(Eventually([&] { return order.Calls().size() == 2; }));
  EXPECT_EQ(order.Calls(), (std::vector<std::string>{"step handler given back", "future woken"}));
  // The wake only says that polling is worthwhile again; the outcome is fetched here.
  EXPECT_EQ(TraceOutput(DriveFuture(queued)), "Worker error: agent worker dropped reply channel");
  EXPECT_EQ(DriveFuture(failing).bytes, "Worker error: agent worker dropped reply channel");
  EXPECT_TRUE(steps.Calls().empty());
  FreeAgent(agent);
  EXPECT_TRUE(Eventually([&] { return llm.frees == 1; }));
  // Read last, when the model handle is back and the worker has therefore written its reason.
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("model down"), std::string::npos);
}

// ---- Calls through the tables

class HandlerProxies : public AgentExports {};

// Code 0 gives the result as text, and a result that the host never wrote counts as empty. Code 1
// gives a fixed message and ignores both buffers. The other codes tried, a negative one among
// them, are callback failures that quote the error text.
TEST_F(HandlerProxies, StatusOfATextMethodIsJudgedByItsCode) {
  struct Case {
    const char* name;
    HostObject::Reply reply;
    std::optional<std::string> result;  // or the fatal error's message
    std::string failure;
  };
  const ByteBuffer malformed{0, 2, nullptr};
  (void)malformed;
  const Case cases[] = {
      {"success", {0, std::nullopt, "text"}, "text", ""},
      {"success, result left untouched", {0, std::nullopt, std::nullopt}, "", ""},
      {"code 1 with an error buffer and a result", {1, "declared", "unused"}, std::nullopt,
       "Callback interface method returned unexpected error"},
      {"code 2", {2, "bad \"thing\"\n\\ \x01", "unused"}, std::nullopt,
       "Callback interface failure: CallbackError { reason: \"bad \\\"thing\\\"\\n\\\\ \\u{1}\" }"},
      {"code 3 like code 2", {3, "cancelled", std::nullopt}, std::nullopt,
       "Callback interface failure: CallbackError { reason: \"cancelled\" }"},
      {"code 2, empty message", {2, "", std::nullopt}, std::nullopt,
       "Callback interface failure: CallbackError { reason: \"\" }"},
      {"negative code", {-1, "odd", std::nullopt}, std::nullopt,
       "Callback interface failure: CallbackError { reason: \"odd\" }"},
  };
  for (const Case& c : cases) {
    HostObject host;
    host.respond = [&](std::string_view, const std::vector<std::string>&) { return c.reply; };
    {
      // The proxy owns the handle and gives it back when destroyed, after a fatal error as well,
      // so the count is read only once this scope has closed.
      LlmHandlerProxy proxy(HostHandle(HandlerKind::kLlm, host.handle()));
      try {
        // A row that expects an error has no result and compares with "<fatal>", so a call that
        // returns where it should throw fails here. The opposite mistake is caught in the handler
        // below.
        EXPECT_EQ(proxy.complete("m", "[]", "[]"), c.result.value_or("<fatal>")) << c.name;
      } catch (const FatalError& error) {
        EXPECT_FALSE(c.result) << c.name;
        EXPECT_EQ(error.what(), c.failure) << c.name;
      }
      EXPECT_EQ(host.Calls(), std::vector<std::string>{"complete:m|[]|[]"}) << c.name;
    }
    EXPECT_EQ(host.frees, 1) << c.name;
  }
}

TEST_F(HandlerProxies, RecallResultIsReadAsAListOfEntries) {
  // The lengths are given explicitly because the strings hold nul bytes. This part is the list
  // count 1, followed by the key "k" and the content "c", each behind its own four-byte length.
  const std::string entry = std::string("\0\0\0\1", 4) + std::string("\0\0\0\1k", 5) + std::string("\0\0\0\1c", 5);
  // The number that follows the kind is a big-endian float: 3F C0 00 00 is 1.5. The eight bytes of
  // 01 after it read as 0x0101010101010101, which is the same in either byte order.
  const std::string rest = std::string("\x3f\xc0\0\0", 4) + std::string(8, '\x01');
  struct Case {
    const char* name;
    std::optional<std::string> bytes;
    std::string failure;  // empty: success
    size_t entries;
  };
  // Even an empty list needs its four-byte count, so a result that the host never wrote fails with
  // 0 < 4. Kind 3 is kEntity, while 5 names no kind. The list must use up the whole buffer: after
  // a count of 0, the bytes "xy" are two too many.
  const Case cases[] = {
      {"empty list", std::string(4, '\0'), "", 0},
      {"one entry", entry + std::string("\0\0\0\3", 4) + rest, "", 1},
      {"untouched result", std::nullopt, "not enough bytes remaining in buffer (0 < 4)", 0},
      {"kind 5", entry + std::string("\0\0\0\5", 4) + rest, "Invalid VeskMemoryKind enum value: 5", 0},
      {"two spare bytes", std::string(4, '\0') + "xy", "junk data left in buffer after lifting (count: 2)", 0},
  };
  for (const Case& c : cases) {
    HostObject host;
    host.respond = [&](std::string_view, const std::vector<std::string>&) {
      return HostObject::Reply{0, std::nullopt, c.bytes};
    };
    // Declared after `host`, so it is destroyed first and its free finds the host object still
    // alive.
    MemoryHandlerProxy proxy(HostHandle(HandlerKind::kMemory, host.handle()));
    try {
      auto entries = proxy.recall("notes", "s", "q", 6);
      // Reached only when the call returned, so a row that expects a failure fails here.
      EXPECT_TRUE(c.failure.empty()) << c.name;
      EXPECT_EQ(entries.size(), c.entries) << c.name;
      if (c.entries == 1) {
        EXPECT_EQ(entries[0], (host::VeskMemoryEntry{"k", "c", host::VeskMemoryKind::kEntity, 1.5f, 0x0101010101010101}));
      }
    } catch (const FatalError& error) {
      EXPECT_EQ(error.what(), "Callback interface failure: CallbackError { reason: \"" + c.failure + "\" }") << c.name;
    }
    EXPECT_EQ(host.Calls(), std::vector<std::string>{"recall:notes|s|q|6"}) << c.name;
  }
}

TEST_F(HandlerProxies, EveryCallAndGiveBackReadsTheTableRegisteredAtThatMoment) {
  HostObject host;
  {
    // Made while the fake table is registered. That gives it no claim to that table: it keeps the
    // handle and looks the table up for each call and for the final free.
    AgentLoopHandlerProxy proxy(HostHandle(HandlerKind::kAgentLoop, host.handle()));
    vesk_py_fn_init_callback_vtable_veskagentloophandler(nullptr);
    // EXPECT_THROW checks only the type, so the statement catches the error itself to compare its
    // text and then throws it on.
    EXPECT_THROW(
        {
          try {
            proxy.run("{}");
          } catch (const FatalError& error) {
            EXPECT_STREQ(error.what(), "the callback table of VeskAgentLoopHandler is not registered");
            throw;
          }
        },
        FatalError);
    EXPECT_TRUE(host.Calls().empty());

    // A second table serves the handles taken over before it.
    static std::atomic<int> second_table_calls{0};
    // The table holds plain function pointers, so its lambdas cannot capture and reach the counter
    // because it is static. The table is static too, since it is registered by address and stays
    // in use after this scope. Its free adds 10 so that it cannot be mistaken for a fake one that
    // counts single frees.
    static const VeskAgentLoopHandlerVTable second{
        [](uint64_t handle) { HostObject::From(handle)->frees += 10; }, nullptr,
        [](uint64_t, ByteBuffer request, ByteBuffer* out, CallStatus*) {
          // The request buffer belongs to the callback, so it is taken even though its text is not
          // needed.
          TakeBuffer(request);
          ++second_table_calls;
          *out = HostBuffer("second");
        }};
    // The counter is static and would keep its old value if the test were repeated in the same
    // process.
    second_table_calls = 0;
    vesk_py_fn_init_callback_vtable_veskagentloophandler(&second);
    EXPECT_EQ(proxy.run("{}"), "second");
    EXPECT_EQ(second_table_calls, 1);
  }
  // The handle was freed once and through the second table, although it was taken over under the
  // first; a further free through the fake table would show in the count.
  EXPECT_EQ(host.frees, 10);
}

}  // namespace
}  // namespace vesk::ffi
