// Host handlers for tests: scripted answers, a log of the calls, and a count
// of how often each object was released (given back).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/handlers.h"

namespace vesk::testing {

// Waits until `done` holds; fails the test after a long bound (a hang, not a
// measure of speed). Worker threads end on their own after their agent is
// gone, so what they give back arrives a little later.
inline bool Eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Thread-safe call log and release count shared between a test and the
// handlers it gave away.
struct Record {
  std::mutex mu;
  std::vector<std::string> calls;
  std::atomic<int> released{0};

  void Add(std::string call) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
};

// A one-time gate a handler can wait on inside a call.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;

  void Enter() {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void AwaitEntered() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

struct HostFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Answers model calls with `replies` in turn (the last one repeats). A reply
// "THROW" fails the call; a gate, when set, holds the first call.
class FakeLlm : public host::VeskLlmHandler {
 public:
  FakeLlm(std::shared_ptr<Record> record, std::vector<std::string> replies,
          std::shared_ptr<Gate> gate = nullptr)
      : record_(std::move(record)), replies_(std::move(replies)), gate_(std::move(gate)) {}
  ~FakeLlm() override { ++record_->released; }

  std::string complete(std::string_view model, std::string_view messages_json,
                       std::string_view tools_json) override {
    record_->Add("complete:" + std::string(model) + "|" + std::string(messages_json) + "|" +
                 std::string(tools_json));
    if (gate_ && calls_ == 0) gate_->Enter();
    const std::string& reply = replies_[std::min(calls_++, replies_.size() - 1)];
    if (reply == "THROW") throw HostFailure("model failed");
    return reply;
  }

 private:
  std::shared_ptr<Record> record_;
  std::vector<std::string> replies_;
  std::shared_ptr<Gate> gate_;
  size_t calls_ = 0;
};

class FakeTool : public host::VeskToolHandler {
 public:
  explicit FakeTool(std::shared_ptr<Record> record, bool fail = false)
      : record_(std::move(record)), fail_(fail) {}
  ~FakeTool() override { ++record_->released; }
  std::string execute(std::string_view name, std::string_view arguments_json, std::string_view,
                      std::string_view, std::string_view) override {
    record_->Add("execute:" + std::string(name) + ":" + std::string(arguments_json));
    if (fail_) throw HostFailure("tool failed");
    return "host output of " + std::string(name);
  }

 private:
  std::shared_ptr<Record> record_;
  bool fail_;
};

class FakeMemory : public host::VeskMemoryHandler {
 public:
  FakeMemory(std::shared_ptr<Record> record, std::vector<host::VeskMemoryEntry> entries = {},
             bool fail = false)
      : record_(std::move(record)), entries_(std::move(entries)), fail_(fail) {}
  ~FakeMemory() override { ++record_->released; }
  void record(std::string_view name, std::string_view, std::string_view, std::string_view) override {
    record_->Add("record:" + std::string(name));
  }
  std::vector<host::VeskMemoryEntry> recall(std::string_view name, std::string_view,
                                            std::string_view, uint32_t limit) override {
    record_->Add("recall:" + std::string(name) + ":" + std::to_string(limit));
    if (fail_) throw HostFailure("memory failed");
    return entries_;
  }
  void flush(std::string_view name, std::string_view) override {
    record_->Add("flush:" + std::string(name));
  }
  void consolidate(std::string_view name, std::string_view) override {
    record_->Add("consolidate:" + std::string(name));
  }

 private:
  std::shared_ptr<Record> record_;
  std::vector<host::VeskMemoryEntry> entries_;
  bool fail_;
};

class FakeSteps : public host::VeskStepHandler {
 public:
  explicit FakeSteps(std::shared_ptr<Record> record, bool fail = false)
      : record_(std::move(record)), fail_(fail) {}
  ~FakeSteps() override { ++record_->released; }
  void on_step(const ExecutionStep& step) override {
    record_->Add(std::to_string(step.index) + " " + step.phase + " " + step.kind + " " + step.detail);
    if (fail_) throw HostFailure("step handler failed");
  }

 private:
  std::shared_ptr<Record> record_;
  bool fail_;
};

class FakeLoop : public host::VeskAgentLoopHandler {
 public:
  FakeLoop(std::shared_ptr<Record> record, std::string reply, bool fail = false)
      : record_(std::move(record)), reply_(std::move(reply)), fail_(fail) {}
  ~FakeLoop() override { ++record_->released; }
  std::string run(std::string_view) override {
    record_->Add("loop:" + reply_);
    if (fail_) throw HostFailure("loop failed");
    return reply_;
  }

 private:
  std::shared_ptr<Record> record_;
  std::string reply_;
  bool fail_;
};

}  // namespace vesk::testing
