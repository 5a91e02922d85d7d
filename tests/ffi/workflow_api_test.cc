// The workflow runtime exports, driven as a C host drives them: what the
// constructor takes over and gives back, how the methods treat arguments
// they cannot read, and the references each call holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "ffi/api.h"
#include "ffi/codec.h"
#include "ffi/objects.h"
#include "host/fake_handlers.h"
#include "support/temp_dir.h"
#include "ffi/fake_host.h"

namespace vesk::ffi {
namespace {

using testing::AgentWithModel;
using testing::CloneAgent;
using testing::CloneRuntime;
using testing::DriveFuture;
using testing::Eventually;
using testing::FreeAgent;
using testing::FreeRuntime;
using testing::HostBuffer;
using testing::HostObject;
using testing::NewStatus;
using testing::TakeBuffer;

constexpr const char* kTask =
    R"({"id":"t","target":{"type":"agent_id","value":"writer"},"prompt":"Write {{input.topic}}"})";
constexpr const char* kWorkflow =
    R"({"id":"w","name":"W","nodes":[{"id":"a","kind":"task","task_id":"t"}],"edges":[]})";

std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> bytes) { return bytes; }

std::vector<uint8_t> HandleListBytes(int32_t count, const std::vector<uint64_t>& handles) {
  std::vector<uint8_t> out;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(count >> shift));
  for (uint64_t h : handles) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(h >> shift));
  }
  return out;
}

class WorkflowExports : public ::testing::Test {
 protected:
  void SetUp() override { testing::RegisterFakeHostTables(); }

  ByteBuffer Home() { return LowerOptionalString(home_.path().string()).Release(); }

  // A runtime over `agents` (each listed handle hands one reference over).
  uint64_t Runtime(const std::vector<uint64_t>& agents) {
    CallStatus status = NewStatus();
    const uint64_t runtime = vesk_py_fn_constructor_veskworkflowruntime_new(
        LowerHandleList(agents).Release(), LowerStringList({kTask}).Release(),
        LowerStringList({kWorkflow}).Release(), Home(), &status);
    EXPECT_EQ(status.code, 0);
    return runtime;
  }

  static uint64_t Refs(uint64_t handle) { return reinterpret_cast<HandleRefs*>(handle)->refs.load(); }

  std::filesystem::path RunsDir() const { return home_ / ".brellowick/workflows/runs"; }

  vesk::testing::TempDir home_;
};

TEST_F(WorkflowExports, FailedConstructorReleasesEveryAgentReferenceItTookOver) {
  const ByteBuffer null_with_length{0, 3, nullptr};
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>(uint64_t agent)> agents;  // the list, from one reference
    std::function<ByteBuffer()> tasks;
    std::function<ByteBuffer()> workflows;
    std::function<ByteBuffer()> home;
    std::string message;
  };
  auto tasks = [] { return LowerStringList({kTask}).Release(); };
  auto workflows = [] { return LowerStringList({kWorkflow}).Release(); };
  auto home = [this] { return Home(); };
  auto listed = [](uint64_t agent) { return HandleListBytes(1, {agent}); };
  const Case cases[] = {
      {"a handle missing", [](uint64_t agent) { return HandleListBytes(2, {agent}); }, tasks, workflows, home,
       "Failed to convert arg 'agents':\nnot enough bytes remaining in buffer (0 < 8)"},
      {"bytes after the last handle",
       [](uint64_t agent) {
         auto bytes = HandleListBytes(1, {agent});
         bytes.insert(bytes.end(), {7, 7});
         return bytes;
       },
       tasks, workflows, home, "Failed to convert arg 'agents':\njunk data left in buffer after lifting (count: 2)"},
      {"tasks unreadable", listed, [] { return HostBuffer(Bytes({0, 0, 0, 1})); }, workflows, home,
       "Failed to convert arg 'tasks_json':\nnot enough bytes remaining in buffer (0 < 4)"},
      {"tasks malformed", listed, [&] { return null_with_length; }, workflows, home,
       "buffer with a null data pointer had a non-zero length"},
      {"workflows unreadable", listed, tasks, [] { return HostBuffer(Bytes({0xFF, 0xFF, 0xFF, 0xFF})); }, home,
       "Failed to convert arg 'workflows_json':\nout of range integral type conversion attempted"},
      {"home unreadable", listed, tasks, workflows, [] { return HostBuffer(Bytes({2})); },
       "Failed to convert arg 'workspace_home':\nunexpected tag byte for an optional value: 2"},
      {"home with a nul byte", listed, tasks, workflows,  // cut at the nul, it would be the test's home
       [this] { return LowerOptionalString(home_.path().string() + std::string("\0/elsewhere", 11)).Release(); },
       "Failed to convert arg 'workspace_home':\nworkspace_home must not contain a nul byte"},
  };
  for (const Case& c : cases) {
    // The list carries the test's only reference: the failure must drop it,
    // which destroys the agent and gives its model handler back.
    HostObject llm;
    const uint64_t agent = AgentWithModel(llm, "written", "writer", Home());
    CallStatus status = NewStatus();
    EXPECT_EQ(vesk_py_fn_constructor_veskworkflowruntime_new(HostBuffer(c.agents(agent)), c.tasks(), c.workflows(),
                                                             c.home(), &status),
              0u)
        << c.name;
    EXPECT_EQ(status.code, 2) << c.name;
    EXPECT_EQ(TakeBuffer(status.error_buf), c.message) << c.name;
    EXPECT_TRUE(Eventually([&] { return llm.frees == 1; })) << c.name;
    EXPECT_FALSE(std::filesystem::exists(home_ / ".brellowick/workflows")) << c.name;
  }
}

TEST_F(WorkflowExports, MethodsWithUnreadableArgumentsCompleteWithCodeTwoAndSendNothing) {
  HostObject llm;
  const uint64_t agent = AgentWithModel(llm, "written", "writer", Home());
  const uint64_t runtime = Runtime({CloneAgent(agent)});
  const ByteBuffer malformed{4, 9, reinterpret_cast<uint8_t*>(uintptr_t{8})};  // never read
  const std::string shape = "buffer length 9 exceeds its capacity 4";
  struct Case {
    const char* name;
    std::function<uint64_t()> call;
    std::string message;
  };
  const Case cases[] = {
      {"inspect", [&] { return vesk_py_fn_method_veskworkflowruntime_inspect_json(CloneRuntime(runtime), malformed); },
       shape},
      {"start", [&] { return vesk_py_fn_method_veskworkflowruntime_start_json(CloneRuntime(runtime), malformed); }, shape},
      {"resume", [&] { return vesk_py_fn_method_veskworkflowruntime_resume_json(CloneRuntime(runtime), malformed); },
       shape},
      {"submit, run id",
       [&] {
         return vesk_py_fn_method_veskworkflowruntime_submit_intervention_json(
             CloneRuntime(runtime), malformed, HostBuffer("int-1"), LowerOptionalString(std::nullopt).Release());
       },
       shape},
      {"submit, intervention id",
       [&] {
         return vesk_py_fn_method_veskworkflowruntime_submit_intervention_json(
             CloneRuntime(runtime), HostBuffer("wf-1"), malformed, LowerOptionalString(std::nullopt).Release());
       },
       shape},
      {"submit, response malformed",
       [&] {
         return vesk_py_fn_method_veskworkflowruntime_submit_intervention_json(CloneRuntime(runtime), HostBuffer("wf-1"),
                                                                               HostBuffer("int-1"), malformed);
       },
       shape},
      {"submit, response tag",
       [&] {
         return vesk_py_fn_method_veskworkflowruntime_submit_intervention_json(
             CloneRuntime(runtime), HostBuffer("wf-1"), HostBuffer("int-1"), HostBuffer(Bytes({2})));
       },
       "Failed to convert arg 'response':\nunexpected tag byte for an optional value: 2"},
      {"handle 0", [&] { return vesk_py_fn_method_veskworkflowruntime_start_json(0, HostBuffer("{}")); },
       "handle 0 names no object"},
      // The agent's run methods treat a malformed buffer the same way.
      {"agent run", [&] { return vesk_py_fn_method_veskagent_run(CloneAgent(agent), HostBuffer("s"), malformed); },
       shape},
  };
  for (const Case& c : cases) {
    const auto outcome = DriveFuture(c.call());
    EXPECT_EQ(outcome.code, 2) << c.name;
    EXPECT_EQ(outcome.bytes, c.message) << c.name;
  }
  // Every reference the calls took was given back; nothing reached the
  // worker, whose store is still empty, nor the agent's model.
  EXPECT_EQ(Refs(runtime), 1u);
  EXPECT_EQ(Refs(agent), 1u);
  const auto runs = DriveFuture(vesk_py_fn_method_veskworkflowruntime_list_runs_json(CloneRuntime(runtime)));
  EXPECT_EQ(runs.bytes, "[]");
  EXPECT_TRUE(llm.Calls().empty());
  FreeRuntime(runtime);
  FreeAgent(agent);
  EXPECT_TRUE(Eventually([&] { return llm.frees == 1; }));
}

TEST_F(WorkflowExports, CallsHoldTheirReferenceUntilTheyEnd) {
  auto gate = std::make_shared<testing::Gate>();
  HostObject llm;
  const uint64_t agent = AgentWithModel(llm, "written", "writer", Home());
  // The model waits at the gate before it answers (set before any request
  // is sent, so before the worker calls it).
  llm.respond = [gate](std::string_view, const std::vector<std::string>&) {
    gate->Enter();
    return HostObject::Reply{0, std::nullopt, "written"};
  };
  const uint64_t runtime = Runtime({agent});  // the agent's only reference goes to the runtime

  // Freed before its first poll: nothing is sent, the reference comes back.
  ffi_vesk_py_future_free_buffer(
      vesk_py_fn_method_veskworkflowruntime_start_json(CloneRuntime(runtime), HostBuffer(R"({"workflow_id":"w"})")));
  EXPECT_EQ(Refs(runtime), 1u);

  // The host lets go of the runtime while a start waits on the agent: the
  // call still gets its reply, then the worker and the agent end.
  const uint64_t start =
      vesk_py_fn_method_veskworkflowruntime_start_json(CloneRuntime(runtime), HostBuffer(R"({"workflow_id":"w"})"));
  testing::PollWaiter first_poll;  // sends the request; answered when the reply is there
  ffi_vesk_py_future_poll_buffer(start, testing::PollWaiter::Callback, reinterpret_cast<uint64_t>(&first_poll));
  gate->AwaitEntered();
  FreeRuntime(runtime);
  gate->Open();
  const auto reply = DriveFuture(start);
  EXPECT_EQ(reply.code, 0);
  EXPECT_NE(reply.bytes.find(R"("status":"completed")"), std::string::npos) << reply.bytes;
  EXPECT_EQ(llm.Calls().size(), 1u);  // only the start that was polled ran
  EXPECT_TRUE(Eventually([&] { return llm.frees == 1; }));
  ASSERT_TRUE(std::filesystem::is_directory(RunsDir()));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(RunsDir()), {}), 1);
}

}  // namespace
}  // namespace vesk::ffi
