// The agent: its definition, directories, tools, model, memories and current
// loop strategy, and the operations every run shares (run preparation, the
// session save and the end-of-turn sequence).
//
// An Agent lives on its worker thread; runs borrow it one at a time. Only
// `agent_loop` changes after construction, between runs.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/agent_loop.h"
#include "core/agent/core.h"
#include "core/agent/workspace.h"
#include "core/memory/manager.h"
#include "core/message/message.h"
#include "core/tooling/tool_calling.h"
#include "core/tooling/types.h"

namespace vesk {

class Agent {
 public:
  // Lays out the workspace (memory, sessions and tasks directories), builds
  // the tool registry from the built-ins and `host_tools`, and takes the
  // model provider and memory manager. Without a model provider it fails
  // after the directories exist: there is no built-in provider. Without a
  // memory manager the default stores are used.
  static std::expected<std::unique_ptr<Agent>, std::string> New(
      AgentDefinition definition, std::optional<std::string> workspace_home,
      std::unique_ptr<ToolCaller> tool_calling, ToolRegistry host_tools,
      std::unique_ptr<LlmProvider> llm, std::shared_ptr<MemoryManager> memory);

  AgentDefinition definition;
  AgentWorkspace workspace;
  std::unique_ptr<ToolCaller> tool_calling;
  std::unique_ptr<LlmProvider> llm;
  std::shared_ptr<MemoryManager> memory;
  std::unique_ptr<AgentLoop> agent_loop;
  ToolRegistry tools;
  // The sessions directory as PathLock keys it, worked out once when the
  // agent is made: a session file's lock key is this joined with the file's
  // name unless the file is a symbolic link (PathLock::KeyInDirectory), so
  // a turn on a plain file asks the file system for one lstat only to take
  // its lock.
  std::filesystem::path sessions_lock_dir;
  // The sessions used last, kept between turns (see SessionCache). Run
  // preparation loads through it, save_session writes through it, and the
  // loops give the conversation back to it when a turn ends.
  SessionCache session_cache;
};

// One run's directories; the first three form the tool context.
struct RunContext {
  std::filesystem::path agent_dir;
  std::filesystem::path workspace_dir;
  std::filesystem::path sessions_dir;
  std::optional<WorkflowTaskContext> task;
  RunHook hook;

  // workspace_dir: the given directory, else tasks_dir / slugify(session).
  static RunContext New(const AgentWorkspace& workspace, std::string_view session_id,
                        std::optional<std::string> workspace_dir,
                        std::optional<WorkflowTaskContext> task);
  ToolContext tool_context() const;
};

// Creates the run's working directory, loads the session and, for a new
// session, opens it with the system message; always ends with the user's
// message. Failures: "Workspace error: {}" or the session load's text.
std::expected<Conversation, std::string> prepare_run(Agent& agent, std::string_view session_id,
                                                     std::string_view user_message,
                                                     const RunOptions& options);

// The system message text of a new session.
std::string build_system_prompt(const Agent& agent, const RunContext& context,
                                std::string_view memory_context);

// Writes the session file, then flushes the memories; reports nothing to
// the caller. A failed write is logged at warn level ("Failed to write
// session file", with the file and the error text).
void save_session(Agent& agent, std::string_view session_id, const Conversation& conversation);

// The end of a turn: optionally appends the reply as an assistant message,
// records and consolidates the memories, saves the session. Failures are
// ignored; the result is {content, steps}.
AgentRunResult persist_turn(Agent& agent, std::string_view session_id,
                            std::string_view user_message, Conversation& conversation,
                            std::string content, std::vector<ExecutionStep> steps,
                            bool append_reply);

// One run with the agent's current strategy (run_with_options), holding
// the process-wide PathLock of the session file (core/util/path_lock.h)
// for the whole turn: turns on one session file are served one after
// another across every agent object of the process, whichever strategy
// runs them (agents whose names share a slug share sessions and memories).
// A session file that is a symbolic link takes the lock of the file its
// links lead to, which its save replaces, so sessions linked to one file
// take turns on it too.
// A turn waiting for the lock holds no other lock of the library. Whatever
// the turn calls out to (model, tools, memory stores, step or loop
// handler) must not run another turn of the same session and wait for it:
// that waits forever. Where agent objects serve their turns one at a time
// in order (the host's workers), that extends to any call on an agent
// object whose name has the same slug as this agent's, whatever its
// session, and to a workflow runtime that routes tasks to one: a turn of
// this session may be queued before the call (see core/util/path_lock.h).
// An agent that a handler calls needs a name of another slug, and session
// files that are not symbolic links to this agent's, nor its to them.
// Another process is not held off. A strategy called directly, without
// run_agent_block, takes no lock.
AgentRunResult run_agent_block(Agent& agent, std::string_view session_id,
                               std::string_view user_message, RunOptions options,
                               StepCallback on_step);

}  // namespace vesk
