// A host written in C++ against the exported C functions: handler objects
// behind the five callback tables, buffers made and freed with the buffer
// exports, and a driver for futures. The handle of a handler object is its
// address; each object counts how often the library gave it back.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ffi/api.h"
#include "host/fake_handlers.h"

namespace vesk::testing {

inline CallStatus NewStatus() { return CallStatus{0, ByteBuffer{0, 0, nullptr}}; }

inline ByteBuffer HostBuffer(std::string_view bytes) {
  CallStatus status = NewStatus();
  ByteBuffer out = ffi_vesk_py_buffer_from_bytes(
      HostBytes{static_cast<int32_t>(bytes.size()), reinterpret_cast<const uint8_t*>(bytes.data())}, &status);
  EXPECT_EQ(status.code, 0);
  return out;
}

inline ByteBuffer HostBuffer(const std::vector<uint8_t>& bytes) {
  return HostBuffer(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Reads and gives back a buffer the library handed over.
inline std::string TakeBuffer(ByteBuffer buffer) {
  std::string bytes = buffer.data == nullptr || buffer.len == 0
                          ? std::string()
                          : std::string(reinterpret_cast<const char*>(buffer.data), buffer.len);
  CallStatus status = NewStatus();
  ffi_vesk_py_buffer_free(buffer, &status);
  EXPECT_EQ(status.code, 0);
  return bytes;
}

// One handler object of the fake host. Its methods answer through
// `respond`, which gets the method name and the argument texts and fills
// the reply; by default text methods answer "" and recall an empty list.
struct HostObject {
  struct Reply {
    int8_t code = 0;
    std::optional<std::string> error;  // error buffer text
    std::optional<std::string> out;    // result bytes; absent: out_return untouched
  };
  std::function<Reply(std::string_view method, const std::vector<std::string>& args)> respond;
  std::function<void()> on_free;  // called after counting a give-back, if set
  std::atomic<int> frees{0};
  std::mutex mu;
  std::vector<std::string> calls;  // "method:arg|arg|..."

  uint64_t handle() { return reinterpret_cast<uint64_t>(this); }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }

  Reply Call(std::string_view method, std::vector<ByteBuffer> args) {
    std::vector<std::string> texts;
    for (ByteBuffer b : args) texts.push_back(TakeBuffer(b));  // the host frees every argument
    {
      std::lock_guard<std::mutex> lock(mu);
      std::string line(method);
      line += ":";
      for (size_t i = 0; i < texts.size(); ++i) line += (i ? "|" : "") + texts[i];
      calls.push_back(std::move(line));
    }
    if (respond) return respond(method, texts);
    if (method == "recall") return Reply{0, std::nullopt, std::string(4, '\0')};
    return Reply{0, std::nullopt, method == "complete" || method == "execute" || method == "run"
                                      ? std::optional<std::string>("")
                                      : std::nullopt};
  }

  static HostObject* From(uint64_t handle) { return reinterpret_cast<HostObject*>(handle); }

  static void Answer(const Reply& reply, ByteBuffer* out, CallStatus* status) {
    if (reply.out && out != nullptr) *out = HostBuffer(*reply.out);
    if (reply.error) status->error_buf = HostBuffer(*reply.error);
    status->code = reply.code;
  }
};

// Every handler object handed to the library by a test, kept until the end.
class HostObjects {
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
  // Waits until every object was given back, then checks a little later
  // that none came back twice.
  void ExpectAllGivenBackOnce() {
    EXPECT_TRUE(Eventually([&] { return AllGivenBackOnce(); }))
        << GivenBackTwice() << " of " << size() << " given back twice";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(GivenBackTwice(), 0);
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<HostObject>> all_;
};

// A size setting of a stress test: the variable's positive value, else
// `fallback`.
inline int Setting(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

namespace fake_host {

inline void Free(uint64_t handle) {
  HostObject* object = HostObject::From(handle);
  // Read before the count, which lets a test end and the object go.
  const bool hook = static_cast<bool>(object->on_free);
  ++object->frees;
  if (hook) object->on_free();
}

inline void Complete(uint64_t h, ByteBuffer model, ByteBuffer messages, ByteBuffer tools, ByteBuffer* out,
                     CallStatus* status) {
  HostObject::Answer(HostObject::From(h)->Call("complete", {model, messages, tools}), out, status);
}
inline void Execute(uint64_t h, ByteBuffer name, ByteBuffer arguments, ByteBuffer agent_dir,
                    ByteBuffer workspace_dir, ByteBuffer sessions_dir, ByteBuffer* out, CallStatus* status) {
  HostObject::Answer(
      HostObject::From(h)->Call("execute", {name, arguments, agent_dir, workspace_dir, sessions_dir}), out,
      status);
}
inline void Record(uint64_t h, ByteBuffer name, ByteBuffer session, ByteBuffer user, ByteBuffer reply, uint8_t*,
                   CallStatus* status) {
  HostObject::Answer(HostObject::From(h)->Call("record", {name, session, user, reply}), nullptr, status);
}
inline void Recall(uint64_t h, ByteBuffer name, ByteBuffer session, ByteBuffer query, uint32_t limit,
                   ByteBuffer* out, CallStatus* status) {
  ByteBuffer limit_text = HostBuffer(std::to_string(limit));
  HostObject::Answer(HostObject::From(h)->Call("recall", {name, session, query, limit_text}), out, status);
}
inline void Flush(uint64_t h, ByteBuffer name, ByteBuffer session, uint8_t*, CallStatus* status) {
  HostObject::Answer(HostObject::From(h)->Call("flush", {name, session}), nullptr, status);
}
inline void Consolidate(uint64_t h, ByteBuffer name, ByteBuffer session, uint8_t*, CallStatus* status) {
  HostObject::Answer(HostObject::From(h)->Call("consolidate", {name, session}), nullptr, status);
}
inline void OnStep(uint64_t h, ByteBuffer step, uint8_t*, CallStatus* status) {
  HostObject::Answer(HostObject::From(h)->Call("on_step", {step}), nullptr, status);
}
inline void Run(uint64_t h, ByteBuffer request, ByteBuffer* out, CallStatus* status) {
  HostObject::Answer(HostObject::From(h)->Call("run", {request}), out, status);
}

inline const VeskLlmHandlerVTable kLlm{Free, nullptr, Complete};
inline const VeskToolHandlerVTable kTool{Free, nullptr, Execute};
inline const VeskMemoryHandlerVTable kMemory{Free, nullptr, Record, Recall, Flush, Consolidate};
inline const VeskStepHandlerVTable kStep{Free, nullptr, OnStep};
inline const VeskAgentLoopHandlerVTable kLoop{Free, nullptr, Run};

}  // namespace fake_host

inline void RegisterFakeHostTables() {
  vesk_py_fn_init_callback_vtable_veskllmhandler(&fake_host::kLlm);
  vesk_py_fn_init_callback_vtable_vesktoolhandler(&fake_host::kTool);
  vesk_py_fn_init_callback_vtable_veskmemoryhandler(&fake_host::kMemory);
  vesk_py_fn_init_callback_vtable_veskstephandler(&fake_host::kStep);
  vesk_py_fn_init_callback_vtable_veskagentloophandler(&fake_host::kLoop);
}

// Handle references as a host takes and drops them. A clone hands the caller
// one more reference to the same object; a free drops one and must succeed.
inline uint64_t CloneAgent(uint64_t agent) {
  CallStatus status = NewStatus();
  return vesk_py_fn_clone_veskagent(agent, &status);
}
inline uint64_t CloneRuntime(uint64_t runtime) {
  CallStatus status = NewStatus();
  return vesk_py_fn_clone_veskworkflowruntime(runtime, &status);
}
inline void FreeAgent(uint64_t agent) {
  CallStatus status = NewStatus();
  vesk_py_fn_free_veskagent(agent, &status);
  EXPECT_EQ(status.code, 0);
}
inline void FreeRuntime(uint64_t runtime) {
  CallStatus status = NewStatus();
  vesk_py_fn_free_veskworkflowruntime(runtime, &status);
  EXPECT_EQ(status.code, 0);
}

// An agent called `name` whose model, `llm`, answers every call with
// `reply`; the constructor takes over `workspace_home` (an optional string).
inline uint64_t AgentWithModel(HostObject& llm, std::string reply, std::string_view name,
                               ByteBuffer workspace_home) {
  llm.respond = [reply = std::move(reply)](std::string_view, const std::vector<std::string>&) {
    return HostObject::Reply{0, std::nullopt, reply};
  };
  CallStatus status = NewStatus();
  const uint64_t agent = vesk_py_fn_constructor_veskagent_with_llm(
      HostBuffer(name), HostBuffer("Be brief."), HostBuffer("m"), 4, workspace_home, llm.handle(), &status);
  EXPECT_EQ(status.code, 0);
  return agent;
}

// Polls a buffer future until Ready, completes it and frees it.
struct FutureOutcome {
  int8_t code = 0;
  std::string bytes;  // the value, or the error message
};

struct PollWaiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int8_t> code;

  static void Callback(uint64_t data, int8_t code) {
    auto* waiter = reinterpret_cast<PollWaiter*>(data);
    std::lock_guard<std::mutex> lock(waiter->mu);
    waiter->code = code;
    waiter->cv.notify_all();
  }
  // Polls once and waits for the callback's code.
  int8_t Poll(uint64_t future) {
    {
      std::lock_guard<std::mutex> lock(mu);
      code.reset();
    }
    ffi_vesk_py_future_poll_buffer(future, Callback, reinterpret_cast<uint64_t>(this));
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return code.has_value(); });
    return *code;
  }
};

inline FutureOutcome DriveFuture(uint64_t future) {
  PollWaiter waiter;
  while (waiter.Poll(future) != 0) {
  }
  CallStatus status = NewStatus();
  ByteBuffer value = ffi_vesk_py_future_complete_buffer(future, &status);
  FutureOutcome outcome{status.code, status.code == 0 ? TakeBuffer(value) : TakeBuffer(status.error_buf)};
  ffi_vesk_py_future_free_buffer(future);
  return outcome;
}

}  // namespace vesk::testing
