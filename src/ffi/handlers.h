// The host's handler objects behind their callback tables.
//
// A handler crosses as a 64-bit handle that carries one reference. The
// export that receives it wraps it in a HostHandle at once; from then on the
// library gives it back exactly once, through slot 0 of the interface's
// registered table, when the HostHandle is destroyed. The destructor does
// not call the host itself: it lists the give-back with the thread's
// deferred calls (host/deferred_calls.h), which the worker or the export
// makes as an explicit step, where an unregistered table is the fatal error
// it is elsewhere. The proxies implement the host layer's handler
// interfaces over a HostHandle: every method reads the table when it is
// called, passes its texts as new buffers (which the host frees), judges the
// status the host set and reads the result.
//
// A host method that reports a failure, an unregistered table and a result
// that cannot be read are fatal errors (FatalError) on the calling thread.
//
// A text result (model reply, tool output, loop reply) is taken with each
// invalid UTF-8 sequence replaced by U+FFFD, so whatever the library writes
// from it reads back. The texts of recalled memory entries are strings of a
// serialised list, where invalid UTF-8 is a reading error like any other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/api.h"
#include "host/handlers.h"

namespace vesk::ffi {

enum class HandlerKind { kLlm, kTool, kMemory, kStep, kAgentLoop };

// The registration slot of each interface (one atomic word each, no lock).
void RegisterTable(HandlerKind kind, const void* table) noexcept;

// One handler handle the library holds.
class HostHandle {
 public:
  HostHandle(HandlerKind kind, uint64_t handle) noexcept : kind_(kind), handle_(handle), held_(true) {}
  HostHandle(HostHandle&& other) noexcept;
  HostHandle& operator=(HostHandle&&) = delete;
  HostHandle(const HostHandle&) = delete;
  // Lists the give-back with the thread's deferred calls. A thread without
  // them gives the handle back at once; an unregistered table then cannot
  // be reported, and its message goes to standard error.
  ~HostHandle();

  HandlerKind kind() const { return kind_; }
  uint64_t value() const { return handle_; }

 private:
  HandlerKind kind_;
  uint64_t handle_;
  bool held_;
};

// "Callback interface failure: {}", the braces holding a short record text
// with `message` quoted and escaped.
std::string CallbackFailureText(std::string_view message);

class LlmHandlerProxy final : public host::VeskLlmHandler {
 public:
  explicit LlmHandlerProxy(HostHandle handle) : handle_(std::move(handle)) {}
  std::string complete(std::string_view model, std::string_view messages_json,
                       std::string_view tools_json) override;

 private:
  HostHandle handle_;
};

class ToolHandlerProxy final : public host::VeskToolHandler {
 public:
  explicit ToolHandlerProxy(HostHandle handle) : handle_(std::move(handle)) {}
  std::string execute(std::string_view name, std::string_view arguments_json,
                      std::string_view agent_dir, std::string_view workspace_dir,
                      std::string_view sessions_dir) override;

 private:
  HostHandle handle_;
};

class MemoryHandlerProxy final : public host::VeskMemoryHandler {
 public:
  explicit MemoryHandlerProxy(HostHandle handle) : handle_(std::move(handle)) {}
  void record(std::string_view memory_name, std::string_view session_id,
              std::string_view user_message, std::string_view assistant_reply) override;
  std::vector<host::VeskMemoryEntry> recall(std::string_view memory_name,
                                            std::string_view session_id, std::string_view query,
                                            uint32_t limit) override;
  void flush(std::string_view memory_name, std::string_view session_id) override;
  void consolidate(std::string_view memory_name, std::string_view session_id) override;

 private:
  HostHandle handle_;
};

class StepHandlerProxy final : public host::VeskStepHandler {
 public:
  explicit StepHandlerProxy(HostHandle handle) : handle_(std::move(handle)) {}
  void on_step(const ExecutionStep& step) override;

 private:
  HostHandle handle_;
};

class AgentLoopHandlerProxy final : public host::VeskAgentLoopHandler {
 public:
  explicit AgentLoopHandlerProxy(HostHandle handle) : handle_(std::move(handle)) {}
  std::string run(std::string_view request_json) override;

 private:
  HostHandle handle_;
};

}  // namespace vesk::ffi
