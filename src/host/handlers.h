// The host's handler objects as the library sees them, and the records that
// cross with them.
//
// The host implements a model handler, a tool handler, a memory handler, a
// step handler and an agent-loop handler. Inside the library each is one of
// the abstract classes below, held by std::shared_ptr; the C boundary
// implements them over the callback tables the host registered, and tests
// implement them directly. Releasing the last reference gives the host's
// object back to the host.
//
// Every method is called synchronously on an agent's worker thread, one call
// at a time per agent. A method that fails throws (a fatal error): the
// failure ends the worker, it never reaches the core as a value.
//
// A method runs within a turn, which holds its session file's lock
// (run_agent_block in core/agent/agent.h), and holds up every call queued on
// its agent. So it must not wait for any call on its own agent object, nor
// on another agent object whose name has the same slug (the two share their
// sessions), whatever session the call is for: that object's worker may be
// waiting for the session this turn holds, with the call queued behind. Nor
// may it wait for a workflow runtime that routes tasks to such an object.
// An agent that a handler calls needs a name of another slug, and so
// sessions of its own, none of them a symbolic link to one of the calling
// agent's session files or the other way round (a linked session file
// shares its target's lock).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/core.h"

namespace vesk::host {

// A host tool as the constructors receive it.
struct VeskTool {
  std::string name;
  std::string description;
  std::string parameters_json;  // a JSON text, parsed when the agent starts
  bool operator==(const VeskTool&) const = default;
};

// The memory kinds as the host numbers them: the core's kinds plus one.
enum class VeskMemoryKind : int32_t { kRecent = 1, kSummary = 2, kEntity = 3, kPreference = 4 };

// One memory the host's recall returns.
struct VeskMemoryEntry {
  std::string key;
  std::string content;
  VeskMemoryKind kind = VeskMemoryKind::kRecent;
  float score = 0;
  uint64_t timestamp_ns = 0;
  bool operator==(const VeskMemoryEntry&) const = default;
};

class VeskLlmHandler {
 public:
  virtual ~VeskLlmHandler() = default;
  // The model's reply text for the conversation and tool list (JSON texts).
  virtual std::string complete(std::string_view model, std::string_view messages_json,
                               std::string_view tools_json) = 0;
};

class VeskToolHandler {
 public:
  virtual ~VeskToolHandler() = default;
  // The output text of one call of the named host tool.
  virtual std::string execute(std::string_view name, std::string_view arguments_json,
                              std::string_view agent_dir, std::string_view workspace_dir,
                              std::string_view sessions_dir) = 0;
};

class VeskMemoryHandler {
 public:
  virtual ~VeskMemoryHandler() = default;
  virtual void record(std::string_view memory_name, std::string_view session_id,
                      std::string_view user_message, std::string_view assistant_reply) = 0;
  virtual std::vector<VeskMemoryEntry> recall(std::string_view memory_name,
                                              std::string_view session_id, std::string_view query,
                                              uint32_t limit) = 0;
  virtual void flush(std::string_view memory_name, std::string_view session_id) = 0;
  virtual void consolidate(std::string_view memory_name, std::string_view session_id) = 0;
};

class VeskStepHandler {
 public:
  virtual ~VeskStepHandler() = default;
  virtual void on_step(const ExecutionStep& step) = 0;
};

class VeskAgentLoopHandler {
 public:
  virtual ~VeskAgentLoopHandler() = default;
  // The custom loop's reply text for its request text.
  virtual std::string run(std::string_view request_json) = 0;
};

}  // namespace vesk::host
