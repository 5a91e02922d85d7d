// Many agents and host threads through the exported functions at once:
// runs driven to their end, futures cancelled, completed early or freed at
// any point, loop handlers swapped, and some workers ended by a failing
// model. Every future must come to an end, every handler handle must come
// back exactly once, and nothing may hang. Sized to run in seconds, also
// under ThreadSanitizer; VESK_STRESS_AGENTS, VESK_STRESS_THREADS and
// VESK_STRESS_ROUNDS make it larger.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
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
using testing::NewStatus;
using testing::PollWaiter;
using testing::TakeBuffer;

int Setting(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

// Every handler object handed to the library, kept until the end.
class Objects {
 public:
  HostObject& New(std::function<HostObject::Reply(std::string_view, const std::vector<std::string>&)> respond = {}) {
    auto object = std::make_unique<HostObject>();
    object->respond = std::move(respond);
    std::lock_guard<std::mutex> lock(mu_);
    all_.push_back(std::move(object));
    return *all_.back();
  }
  bool AllGivenBackOnce() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& o : all_) {
      if (o->frees != 1) return false;
    }
    return true;
  }
  int GivenBackTwice() {
    std::lock_guard<std::mutex> lock(mu_);
    int count = 0;
    for (auto& o : all_) count += o->frees > 1;
    return count;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mu_);
    return all_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<HostObject>> all_;
};

// The model: a failing status for a message that asks for it, a tool call
// for one that mentions the tool (until a tool result came back), else "ok".
HostObject::Reply Model(std::string_view, const std::vector<std::string>& args) {
  const std::string& messages = args.at(1);
  const size_t last = messages.rfind("{\"role\":\"");
  const std::string_view last_message = std::string_view(messages).substr(last);
  if (last_message.find("please fail") != std::string_view::npos) return {2, "model failed", std::nullopt};
  if (last_message.rfind("{\"role\":\"User\"", 0) == 0 && last_message.find("use the tool") != std::string_view::npos) {
    return {0, std::nullopt, R"({"tool":"t","args":{"n":1}})"};
  }
  return {0, std::nullopt, "ok"};
}

bool IsRunReply(const std::string& reply) {
  return reply == "ok" || reply == "Max iterations reached." || reply == "Worker error: agent worker has stopped" ||
         reply == "Worker error: agent worker dropped reply channel" ||
         reply.rfind("Initialization error: ", 0) == 0;
}

TEST(AgentStress, FuturesEndHandlesComeBackOnceAndNothingHangs) {
  testing::RegisterFakeHostTables();
  const int agent_count = Setting("VESK_STRESS_AGENTS", 32);
  const int thread_count = Setting("VESK_STRESS_THREADS", 8);
  const int rounds = Setting("VESK_STRESS_ROUNDS", 24);
  vesk::testing::TempDir home;
  Objects objects;

  std::vector<uint64_t> agents;
  for (int i = 0; i < agent_count; ++i) {
    CallStatus status = NewStatus();
    auto base = [&] {
      return std::make_tuple(HostBuffer("agent " + std::to_string(i)), HostBuffer("Be brief."), HostBuffer("m"),
                             uint32_t{3}, LowerOptionalString(home.path().string()).Release());
    };
    auto [name, prompt, model, iterations, workspace] = base();
    const uint64_t llm = objects.New(Model).handle();
    uint64_t agent = 0;
    switch (i % 4) {
      case 0:
        agent = vesk_py_fn_constructor_veskagent_with_llm(name, prompt, model, iterations, workspace, llm, &status);
        break;
      case 1:
        agent = vesk_py_fn_constructor_veskagent_with_tools_and_llm(
            name, prompt, model, iterations, workspace, LowerToolList({{"t", "a tool", "{}"}}).Release(),
            objects.New().handle(), llm, &status);
        break;
      case 2:
        agent = vesk_py_fn_constructor_veskagent_with_memory_and_llm(
            name, prompt, model, iterations, workspace, LowerStringList({"a", "b"}).Release(),
            objects.New().handle(), llm, &status);
        break;
      default:
        agent = vesk_py_fn_constructor_veskagent_with_tools_memory_and_llm(
            name, prompt, model, iterations, workspace, LowerToolList({{"t", "", "{}"}}).Release(),
            objects.New().handle(), LowerStringList({"a"}).Release(), objects.New().handle(), llm, &status);
    }
    ASSERT_EQ(status.code, 0);
    agents.push_back(agent);
  }

  std::atomic<int> completed{0}, cancelled{0}, freed_early{0};
  auto worker = [&](int thread_index) {
    std::mt19937 random(1234 + thread_index);
    auto clone = [&](uint64_t agent) {
      CallStatus status = NewStatus();
      return vesk_py_fn_clone_veskagent(agent, &status);
    };
    for (int round = 0; round < rounds; ++round) {
      const uint64_t agent = agents[random() % agents.size()];
      const std::string session = "s" + std::to_string(thread_index);
      const std::string message = random() % 40 == 0 ? "please fail" : random() % 3 == 0 ? "use the tool" : "hi";
      const bool traced = random() % 2 == 0;
      auto start = [&]() -> uint64_t {
        if (!traced) return vesk_py_fn_method_veskagent_run(clone(agent), HostBuffer(session), HostBuffer(message));
        return vesk_py_fn_method_veskagent_run_with_events(clone(agent), HostBuffer(session), HostBuffer(message),
                                                           objects.New().handle());
      };
      switch (random() % 7) {
        case 0:
        case 1: {  // to the end
          const auto outcome = DriveFuture(start());
          EXPECT_EQ(outcome.code, 0);
          std::string reply = outcome.bytes;
          if (traced) {
            auto trace = LiftRunTrace(OwnedBuffer::Copy(outcome.bytes));
            ASSERT_TRUE(trace);
            reply = trace->output;
          }
          EXPECT_TRUE(IsRunReply(reply)) << reply;
          ++completed;
          break;
        }
        case 2:  // freed before its first poll: never sent
          ffi_vesk_py_future_free_buffer(start());
          ++freed_early;
          break;
        case 3: {  // polled, then cancelled; complete gives the value or code 3
          const uint64_t future = start();
          auto waiter = std::make_unique<PollWaiter>();
          ffi_vesk_py_future_poll_buffer(future, PollWaiter::Callback, reinterpret_cast<uint64_t>(waiter.get()));
          ffi_vesk_py_future_cancel_buffer(future);
          CallStatus status = NewStatus();
          ByteBuffer value = ffi_vesk_py_future_complete_buffer(future, &status);
          EXPECT_TRUE(status.code == 0 || status.code == 3);
          TakeBuffer(status.code == 0 ? value : status.error_buf);
          ffi_vesk_py_future_free_buffer(future);
          ++cancelled;
          break;
        }
        case 4: {  // polled once, then freed while waiting
          const uint64_t future = start();
          auto waiter = std::make_unique<PollWaiter>();
          ffi_vesk_py_future_poll_buffer(future, PollWaiter::Callback, reinterpret_cast<uint64_t>(waiter.get()));
          ffi_vesk_py_future_free_buffer(future);
          ++freed_early;
          break;
        }
        case 5: {  // loop handler swapped in and out
          CallStatus status = NewStatus();
          if (random() % 2 == 0) {
            HostObject& loop = objects.New([](std::string_view, const std::vector<std::string>&) {
              return HostObject::Reply{0, std::nullopt, "ok"};
            });
            vesk_py_fn_method_veskagent_set_agent_loop_handler(clone(agent), loop.handle(), &status);
          } else {
            vesk_py_fn_method_veskagent_clear_agent_loop_handler(clone(agent), &status);
          }
          EXPECT_EQ(status.code, 0);
          break;
        }
        default: {  // completed before it is ready
          const uint64_t future = start();
          auto waiter = std::make_unique<PollWaiter>();
          ffi_vesk_py_future_poll_buffer(future, PollWaiter::Callback, reinterpret_cast<uint64_t>(waiter.get()));
          CallStatus status = NewStatus();
          ByteBuffer value = ffi_vesk_py_future_complete_buffer(future, &status);
          TakeBuffer(status.code == 0 ? value : status.error_buf);
          ffi_vesk_py_future_free_buffer(future);
          break;
        }
      }
    }
  };
  ::testing::internal::CaptureStderr();  // the failing models' worker messages
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) threads.emplace_back(worker, t);
  for (std::thread& t : threads) t.join();

  for (uint64_t agent : agents) {
    CallStatus status = NewStatus();
    vesk_py_fn_free_veskagent(agent, &status);
    EXPECT_EQ(status.code, 0);
  }
  EXPECT_TRUE(Eventually([&] { return objects.AllGivenBackOnce(); }))
      << objects.GivenBackTwice() << " of " << objects.size() << " given back twice";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(objects.GivenBackTwice(), 0);
  ::testing::internal::GetCapturedStderr();
  EXPECT_GT(completed + cancelled + freed_early, 0);
}

}  // namespace
}  // namespace vesk::ffi
