// Workflow runtimes sharing agents, through the exported functions: runs
// started, listed and inspected from several host threads, futures freed
// before or after their first poll, while the same agents also serve direct
// runs and now and then lose their worker to a failing model. Every future
// must come to an end, nothing may hang, and every handler handle must come
// back exactly once when everything is freed. Sized to run in seconds, also
// under ThreadSanitizer; VESK_WF_STRESS_THREADS and VESK_WF_STRESS_ROUNDS
// make it larger.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "ffi/api.h"
#include "ffi/codec.h"
#include "host/fake_handlers.h"
#include "support/temp_dir.h"
#include "ffi/fake_host.h"

namespace vesk::ffi {
namespace {

using testing::DriveFuture;
using testing::Eventually;
using testing::HostBuffer;
using testing::HostObject;
using testing::HostObjects;
using testing::NewStatus;
using testing::PollWaiter;
using testing::Setting;

constexpr int kAgents = 8;
constexpr int kRuntimes = 4;

// "ok", or a failing status for a turn whose message asks for it (which
// ends that agent's worker).
HostObject::Reply Model(std::string_view, const std::vector<std::string>& args) {
  const std::string& messages = args.at(1);
  if (messages.find("please fail", messages.rfind("{\"role\":\"")) != std::string::npos) {
    return {2, "model failed", std::nullopt};
  }
  return {0, std::nullopt, "ok"};
}

std::string Task(const std::string& id, const std::string& target) {
  return R"({"id":")" + id + R"(","target":)" + target + R"(,"prompt":"{{input.message}}"})";
}

// Runtime r: a task on agent 2r by id, then one on agent 2r+1 by its
// capability, joined with a third that no single agent matches.
std::string Workflow(int r) {
  const std::string a = std::to_string(2 * r % kAgents);
  const std::string b = std::to_string((2 * r + 1) % kAgents);
  return R"({"id":"flow","name":"F","retry_policy":{"max_attempts":2},"failure_policy":"continue_best_effort",)"
         R"("nodes":[{"id":"a","kind":"task","task_id":"by-id-)" + a + R"("},)"
         R"({"id":"b","kind":"task","task_id":"by-cap-)" + b + R"("},)"
         R"({"id":"c","kind":"task","task_id":"shared"},{"id":"j","kind":"join"}],)"
         R"("edges":[{"from":"a","to":"b","transition":{"type":"always"}},)"
         R"({"from":"b","to":"j","transition":{"type":"always"}},{"from":"c","to":"j","transition":{"type":"always"}}]})";
}

TEST(WorkflowStress, RuntimesSharingAgentsEndEveryFutureAndGiveEveryHandlerBackOnce) {
  testing::RegisterFakeHostTables();
  const int thread_count = Setting("VESK_WF_STRESS_THREADS", 6);
  const int rounds = Setting("VESK_WF_STRESS_ROUNDS", 24);
  vesk::testing::TempDir home;
  HostObjects objects;
  auto clone_agent = [](uint64_t agent) {
    CallStatus status = NewStatus();
    return vesk_py_fn_clone_veskagent(agent, &status);
  };
  auto clone_runtime = [](uint64_t runtime) {
    CallStatus status = NewStatus();
    return vesk_py_fn_clone_veskworkflowruntime(runtime, &status);
  };

  std::vector<uint64_t> agents;
  std::vector<std::string> tasks = {Task("shared", R"({"type":"capabilities","value":["shared"]})")};
  for (int i = 0; i < kAgents; ++i) {
    CallStatus status = NewStatus();
    const uint64_t agent = vesk_py_fn_constructor_veskagent_with_llm(
        HostBuffer("agent " + std::to_string(i)), HostBuffer("Be brief."), HostBuffer("m"), 3,
        LowerOptionalString(home.path().string()).Release(), objects.New(Model).handle(), &status);
    ASSERT_EQ(status.code, 0);
    const std::string id = "agent-" + std::to_string(i);
    vesk_py_fn_method_veskagent_configure_workflow(
        clone_agent(agent), HostBuffer(id), LowerStringList({"cap-" + std::to_string(i), "shared"}).Release(),
        &status);
    ASSERT_EQ(status.code, 0);
    tasks.push_back(Task("by-id-" + std::to_string(i), R"({"type":"agent_id","value":")" + id + R"("})"));
    tasks.push_back(Task("by-cap-" + std::to_string(i),
                         R"({"type":"capabilities","value":["cap-)" + std::to_string(i) + R"("]})"));
    agents.push_back(agent);
  }
  std::vector<uint64_t> runtimes;
  for (int r = 0; r < kRuntimes; ++r) {
    std::vector<uint64_t> listed;
    for (uint64_t agent : agents) listed.push_back(clone_agent(agent));
    CallStatus status = NewStatus();
    runtimes.push_back(vesk_py_fn_constructor_veskworkflowruntime_new(
        LowerHandleList(listed).Release(), LowerStringList(tasks).Release(), LowerStringList({Workflow(r)}).Release(),
        LowerOptionalString(home.path().string()).Release(), &status));
    ASSERT_EQ(status.code, 0);
  }

  std::atomic<int> finished{0};
  auto workflow_thread = [&](int index) {
    std::mt19937 random(4321 + index);
    for (int round = 0; round < rounds; ++round) {
      const uint64_t runtime = runtimes[random() % runtimes.size()];
      const std::string message = random() % 40 == 0 ? "please fail" : "go " + std::to_string(round);
      auto start = [&] {
        return vesk_py_fn_method_veskworkflowruntime_start_json(
            clone_runtime(runtime), HostBuffer(R"({"workflow_id":"flow","input":{"message":")" + message + "\"}}"));
      };
      switch (random() % 6) {
        case 0:
        case 1: {
          const auto reply = DriveFuture(start());
          EXPECT_EQ(reply.code, 0);
          EXPECT_TRUE(reply.bytes.starts_with(R"({"workflow_id":"flow","run_id":"wf-)")) << reply.bytes;
          EXPECT_NE(reply.bytes.find(R"("status":"completed_with_failures")"), std::string::npos) << reply.bytes;
          break;
        }
        case 2: {
          const auto listed = DriveFuture(vesk_py_fn_method_veskworkflowruntime_list_runs_json(clone_runtime(runtime)));
          EXPECT_EQ(listed.code, 0);
          EXPECT_TRUE(listed.bytes.starts_with("[")) << listed.bytes;
          break;
        }
        case 3: {
          const auto inspected = DriveFuture(
              vesk_py_fn_method_veskworkflowruntime_inspect_json(clone_runtime(runtime), HostBuffer("wf-0")));
          EXPECT_TRUE(inspected.bytes.starts_with(R"({"error":"Failed to read workflow file: )")) << inspected.bytes;
          break;
        }
        case 4:  // freed before its first poll: never sent
          ffi_vesk_py_future_free_buffer(start());
          break;
        default: {  // polled once, then freed while it waits
          const uint64_t future = start();
          auto waiter = std::make_unique<PollWaiter>();
          ffi_vesk_py_future_poll_buffer(future, PollWaiter::Callback, reinterpret_cast<uint64_t>(waiter.get()));
          ffi_vesk_py_future_free_buffer(future);
          break;
        }
      }
      ++finished;
    }
  };
  auto agent_thread = [&](int index) {
    std::mt19937 random(8765 + index);
    for (int round = 0; round < rounds; ++round) {
      const uint64_t agent = agents[random() % agents.size()];
      const uint64_t future = vesk_py_fn_method_veskagent_run_with_events(
          clone_agent(agent), HostBuffer("direct-" + std::to_string(index)), HostBuffer("hello"),
          objects.New().handle());
      if (random() % 3 == 0) {
        ffi_vesk_py_future_free_buffer(future);
      } else {
        EXPECT_EQ(DriveFuture(future).code, 0);
      }
      ++finished;
    }
  };

  ::testing::internal::CaptureStderr();  // the failing models' worker messages
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) threads.emplace_back(workflow_thread, t);
  for (int t = 0; t < 2; ++t) threads.emplace_back(agent_thread, t);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(finished.load(), (thread_count + 2) * rounds);

  for (uint64_t runtime : runtimes) {
    CallStatus status = NewStatus();
    vesk_py_fn_free_veskworkflowruntime(runtime, &status);
    EXPECT_EQ(status.code, 0);
  }
  for (uint64_t agent : agents) {
    CallStatus status = NewStatus();
    vesk_py_fn_free_veskagent(agent, &status);
    EXPECT_EQ(status.code, 0);
  }
  objects.ExpectAllGivenBackOnce();
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace vesk::ffi
