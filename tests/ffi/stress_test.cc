// Many agents, workflow runtimes sharing them, and host threads, all through
// the exported functions at once. Each host thread picks at random: a run
// or a workflow start driven to its end, freed before its first poll,
// cancelled, completed early or freed while it waits; a loop handler
// swapped in or out; a listing or an inspection. Now and then a model
// fails, which ends its agent's worker while runs and workflow tasks still
// reach it. Every future must come to an end, every handler handle must
// come back exactly once when everything is freed, and nothing may hang.
//
// Two sizes: a few agents that every runtime and thread contend for, and
// many agents (64 on 8 host threads, 64 operations each; 32 agents and 16
// operations under ThreadSanitizer, so that CI runs it there in seconds).
// VESK_STRESS_AGENTS sets the number of agents of the second,
// VESK_STRESS_THREADS and VESK_STRESS_ROUNDS the threads and the operations
// per thread of both.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ffi/api.h"
#include "ffi/codec.h"
#include "ffi/fake_host.h"
#include "host/fake_handlers.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

namespace vesk::ffi {
namespace {

using testing::CloneAgent;
using testing::CloneRuntime;
using testing::DriveFuture;
using testing::FreeAgent;
using testing::FreeRuntime;
using testing::HostBuffer;
using testing::HostObject;
using testing::HostObjects;
using testing::NewStatus;
using testing::PollWaiter;
using testing::Setting;
using testing::TakeBuffer;

constexpr int kManyAgents = testing::kThreadSanitizer ? 32 : 64;
constexpr int kRounds = testing::kThreadSanitizer ? 16 : 64;

// The model: a failing status for a message that asks for it, a tool call
// for one that mentions the tool (until a tool result came back), else "ok".
HostObject::Reply Model(std::string_view, const std::vector<std::string>& args) {
  const std::string& messages = args.at(1);
  const size_t last = messages.rfind("{\"role\":\"");
  const std::string_view last_message = std::string_view(messages).substr(last);
  if (last_message.find("please fail") != std::string_view::npos) {
    return {2, "model failed", std::nullopt};
  }
  if (last_message.starts_with("{\"role\":\"User\"") &&
      last_message.find("use the tool") != std::string_view::npos) {
    return {0, std::nullopt, R"(Calling {"tool":"t","args":{"n":1}})"};
  }
  return {0, std::nullopt, "ok"};
}

bool IsRunReply(const std::string& reply) {
  return reply == "ok" || reply == "Max iterations reached." ||
         reply == "Worker error: agent worker has stopped" ||
         reply == "Worker error: agent worker dropped reply channel" ||
         reply.starts_with("Initialization error: ");
}

std::string Task(const std::string& id, const std::string& target) {
  return R"({"id":")" + id + R"(","target":)" + target + R"(,"prompt":"{{input.message}}"})";
}

// Runtime r: a task on agent 2r by id, then one on agent 2r+1 by its
// capability, joined with a third that no single agent matches (every agent
// holds "shared"), so that every run ends completed with failures.
std::string Workflow(int r, int agents) {
  const std::string a = std::to_string(2 * r % agents);
  const std::string b = std::to_string((2 * r + 1) % agents);
  const std::string nodes =
      R"([{"id":"a","kind":"task","task_id":"by-id-)" + a + R"("},)" +
      R"({"id":"b","kind":"task","task_id":"by-cap-)" + b + R"("},)" +
      R"({"id":"c","kind":"task","task_id":"shared"},{"id":"j","kind":"join"}])";
  return R"({"id":"flow","name":"F","retry_policy":{"max_attempts":2},)"
         R"("failure_policy":"continue_best_effort","nodes":)" +
         nodes +
         R"(,"edges":[{"from":"a","to":"b","transition":{"type":"always"}},)"
         R"({"from":"b","to":"j","transition":{"type":"always"}},)"
         R"({"from":"c","to":"j","transition":{"type":"always"}}]})";
}

struct StressSize {
  const char* name;
  int agents;
  int runtimes;
  const char* agents_setting;  // the variable that sets `agents`, if any
};

// How ctest and gtest show a size: its name, not the struct's bytes.
void PrintTo(const StressSize& size, std::ostream* out) {
  *out << size.name << " (" << size.agents << " agents, " << size.runtimes << " runtimes)";
}

// The agents (of the four constructors that take a model), the runtimes
// over all of them, and the operations the host threads pick from.
class StressHost {
 public:
  explicit StressHost(const StressSize& size) : size_(size) {}

  void Build() {
    std::vector<std::string> tasks = {
        Task("shared", R"({"type":"capabilities","value":["shared"]})")};
    for (int i = 0; i < size_.agents; ++i) {
      const uint64_t agent = NewAgent(i);
      ASSERT_NE(agent, 0u);
      const std::string id = "agent-" + std::to_string(i);
      CallStatus status = NewStatus();
      vesk_py_fn_method_veskagent_configure_workflow(
          CloneAgent(agent), HostBuffer(id),
          LowerStringList({"cap-" + std::to_string(i), "shared"}).Release(), &status);
      ASSERT_EQ(status.code, 0);
      tasks.push_back(
          Task("by-id-" + std::to_string(i), R"({"type":"agent_id","value":")" + id + R"("})"));
      tasks.push_back(
          Task("by-cap-" + std::to_string(i),
               R"({"type":"capabilities","value":["cap-)" + std::to_string(i) + R"("]})"));
      agents_.push_back(agent);
    }
    for (int r = 0; r < size_.runtimes; ++r) {
      std::vector<uint64_t> listed;
      for (uint64_t agent : agents_) listed.push_back(CloneAgent(agent));
      CallStatus status = NewStatus();
      runtimes_.push_back(vesk_py_fn_constructor_veskworkflowruntime_new(
          LowerHandleList(listed).Release(), LowerStringList(tasks).Release(),
          LowerStringList({Workflow(r, size_.agents)}).Release(),
          LowerOptionalString(home_.path().string()).Release(), &status));
      ASSERT_EQ(status.code, 0);
    }
  }

  // One host thread's operations.
  void Thread(int index, int rounds) {
    std::mt19937 random(1234 + index);
    for (int round = 0; round < rounds; ++round) {
      const int pick = random() % 13;
      if (pick < 7) {
        AgentOperation(random, pick, agents_[random() % agents_.size()], index);
      } else {
        WorkflowOperation(random, pick - 7, runtimes_[random() % runtimes_.size()], round);
      }
      ++operations_;
    }
  }

  // Frees every object, then waits for every handler handle to come back.
  void Free() {
    for (uint64_t runtime : runtimes_) FreeRuntime(runtime);
    for (uint64_t agent : agents_) FreeAgent(agent);
    objects_.ExpectAllGivenBackOnce();
  }

  int operations() const { return operations_; }
  int runs_to_end() const { return runs_to_end_; }
  int starts_to_end() const { return starts_to_end_; }
  int futures_dropped() const { return futures_dropped_; }

 private:
  uint64_t NewAgent(int i) {
    CallStatus status = NewStatus();
    const ByteBuffer name = HostBuffer("agent " + std::to_string(i));
    const ByteBuffer prompt = HostBuffer("Be brief.");
    const ByteBuffer model = HostBuffer("m");
    const ByteBuffer workspace = LowerOptionalString(home_.path().string()).Release();
    const uint64_t llm = objects_.New(Model).handle();
    uint64_t agent = 0;
    switch (i % 4) {
      case 0:
        agent = vesk_py_fn_constructor_veskagent_with_llm(name, prompt, model, 3, workspace, llm,
                                                          &status);
        break;
      case 1:
        agent = vesk_py_fn_constructor_veskagent_with_tools_and_llm(
            name, prompt, model, 3, workspace, LowerToolList({{"t", "a tool", "{}"}}).Release(),
            objects_.New().handle(), llm, &status);
        break;
      case 2:
        agent = vesk_py_fn_constructor_veskagent_with_memory_and_llm(
            name, prompt, model, 3, workspace, LowerStringList({"a", "b"}).Release(),
            objects_.New().handle(), llm, &status);
        break;
      default:
        agent = vesk_py_fn_constructor_veskagent_with_tools_memory_and_llm(
            name, prompt, model, 3, workspace, LowerToolList({{"t", "", "{}"}}).Release(),
            objects_.New().handle(), LowerStringList({"a"}).Release(), objects_.New().handle(), llm,
            &status);
    }
    EXPECT_EQ(status.code, 0);
    return agent;
  }

  // Ends a future without driving it: `how` 0 frees it before its first
  // poll (nothing is sent); 1 polls, cancels (the stored callback hears
  // Ready at once), completes and frees; 2 polls and completes before it is
  // ready; 3 polls and frees it while it waits. A complete gives code 3, or
  // code 0 with the value when the reply came first, which `check` judges.
  void DropFuture(int how, uint64_t future, const std::function<void(const std::string&)>& check) {
    ++futures_dropped_;
    if (how == 0) {
      ffi_vesk_py_future_free_buffer(future);
      return;
    }
    auto waiter = std::make_unique<PollWaiter>();
    ffi_vesk_py_future_poll_buffer(future, PollWaiter::Callback,
                                   reinterpret_cast<uint64_t>(waiter.get()));
    if (how == 3) {
      ffi_vesk_py_future_free_buffer(future);
      return;
    }
    if (how == 1) {
      ffi_vesk_py_future_cancel_buffer(future);
      std::lock_guard<std::mutex> lock(waiter->mu);
      EXPECT_TRUE(waiter->code.has_value()) << "cancel left the stored callback waiting";
    }
    CallStatus status = NewStatus();
    ByteBuffer value = ffi_vesk_py_future_complete_buffer(future, &status);
    EXPECT_TRUE(status.code == 0 || status.code == 3) << int{status.code};
    if (status.code == 0) {
      check(TakeBuffer(value));
    } else {
      TakeBuffer(status.error_buf);
    }
    ffi_vesk_py_future_free_buffer(future);
  }

  void AgentOperation(std::mt19937& random, int pick, uint64_t agent, int thread) {
    const std::string session = "s" + std::to_string(thread);
    const std::string message = random() % 100 == 0 ? "please fail"
                                : random() % 3 == 0 ? "use the tool"
                                                    : "hi";
    const bool traced = random() % 2 == 0;
    auto start = [&]() -> uint64_t {
      if (!traced) {
        return vesk_py_fn_method_veskagent_run(CloneAgent(agent), HostBuffer(session),
                                               HostBuffer(message));
      }
      return vesk_py_fn_method_veskagent_run_with_events(
          CloneAgent(agent), HostBuffer(session), HostBuffer(message), objects_.New().handle());
    };
    auto check_reply = [&](const std::string& bytes) {
      std::string reply = bytes;
      if (traced) {
        auto trace = LiftRunTrace(OwnedBuffer::Copy(bytes));
        ASSERT_TRUE(trace);
        reply = trace->output;
      }
      EXPECT_TRUE(IsRunReply(reply)) << reply;
    };
    switch (pick) {
      case 0:
      case 1: {  // to the end
        const auto outcome = DriveFuture(start());
        EXPECT_EQ(outcome.code, 0) << outcome.bytes;
        if (outcome.code == 0) check_reply(outcome.bytes);
        ++runs_to_end_;
        break;
      }
      case 2:
      case 3:
      case 4:
      case 5:
        DropFuture(pick - 2, start(), check_reply);
        break;
      default: {  // loop handler swapped in or out
        CallStatus status = NewStatus();
        if (random() % 2 == 0) {
          HostObject& loop = objects_.New([](std::string_view, const std::vector<std::string>&) {
            return HostObject::Reply{0, std::nullopt, "ok"};
          });
          vesk_py_fn_method_veskagent_set_agent_loop_handler(CloneAgent(agent), loop.handle(),
                                                             &status);
        } else {
          vesk_py_fn_method_veskagent_clear_agent_loop_handler(CloneAgent(agent), &status);
        }
        EXPECT_EQ(status.code, 0);
        break;
      }
    }
  }

  void WorkflowOperation(std::mt19937& random, int pick, uint64_t runtime, int round) {
    const std::string message = random() % 100 == 0 ? "please fail" : "go " + std::to_string(round);
    auto start = [&] {
      return vesk_py_fn_method_veskworkflowruntime_start_json(
          CloneRuntime(runtime),
          HostBuffer(R"({"workflow_id":"flow","input":{"message":")" + message + "\"}}"));
    };
    auto check_start = [](const std::string& reply) {
      EXPECT_TRUE(reply.starts_with(R"({"workflow_id":"flow","run_id":"wf-)")) << reply;
      EXPECT_NE(reply.find(R"("status":"completed_with_failures")"), std::string::npos) << reply;
    };
    switch (pick) {
      case 0: {
        const auto reply = DriveFuture(start());
        EXPECT_EQ(reply.code, 0) << reply.bytes;
        check_start(reply.bytes);
        ++starts_to_end_;
        break;
      }
      case 1: {
        if (random() % 2 == 0) {
          const auto listed = DriveFuture(
              vesk_py_fn_method_veskworkflowruntime_list_runs_json(CloneRuntime(runtime)));
          EXPECT_EQ(listed.code, 0);
          EXPECT_TRUE(listed.bytes.starts_with("[")) << listed.bytes;
        } else {
          const auto inspected = DriveFuture(vesk_py_fn_method_veskworkflowruntime_inspect_json(
              CloneRuntime(runtime), HostBuffer("wf-0")));
          EXPECT_TRUE(inspected.bytes.starts_with(R"({"error":"Failed to read workflow file: )"))
              << inspected.bytes;
        }
        break;
      }
      default:
        DropFuture(pick - 2, start(), check_start);
        break;
    }
  }

  const StressSize size_;
  vesk::testing::TempDir home_;
  HostObjects objects_;
  std::vector<uint64_t> agents_;
  std::vector<uint64_t> runtimes_;
  std::atomic<int> operations_{0}, runs_to_end_{0}, starts_to_end_{0}, futures_dropped_{0};
};

class Stress : public ::testing::TestWithParam<StressSize> {};

TEST_P(Stress, FuturesEndHandlesComeBackOnceAndNothingHangs) {
  testing::RegisterFakeHostTables();
  StressSize size = GetParam();
  if (size.agents_setting != nullptr) size.agents = Setting(size.agents_setting, size.agents);
  const int thread_count = Setting("VESK_STRESS_THREADS", 8);
  const int rounds = Setting("VESK_STRESS_ROUNDS", kRounds);
  StressHost host(size);
  ASSERT_NO_FATAL_FAILURE(host.Build());

  ::testing::internal::CaptureStderr();  // the failing models' worker messages
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&host, t, rounds] { host.Thread(t, rounds); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(host.operations(), thread_count * rounds);
  host.Free();
  ::testing::internal::GetCapturedStderr();
  EXPECT_GT(host.runs_to_end(), 0);
  EXPECT_GT(host.starts_to_end(), 0);
  EXPECT_GT(host.futures_dropped(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Stress,
    ::testing::Values(StressSize{"SharedAgents", 8, 4, nullptr},
                      StressSize{"ManyAgents", kManyAgents, 8, "VESK_STRESS_AGENTS"}),
    [](const ::testing::TestParamInfo<StressSize>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk::ffi
