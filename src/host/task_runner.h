// The workflow engine's task runner over the host's agents.
//
// An AgentTaskRunner routes each task attempt to one VeskAgent: by agent id
// (the first registration with exactly that id), or as the single agent
// whose capabilities hold every required capability. It sends that agent's
// worker a run, exactly as the host's run methods do (send_agent_run), with
// the session id "wf-{run id}-{node id}-attempt-{attempt}", the rendered
// prompt as the user message and the node's task workspace as the run's
// workspace directory, waits for the reply and judges it.
//
// The runner is immutable once built and holds a reference to every agent,
// so the agents (and their workers) live as long as the runner. run_task is
// called on the workflow worker's thread, one attempt at a time; the turn
// itself runs on the agent's worker, queued behind whatever the agent was
// already asked to do.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/agent/core.h"
#include "core/workflow/engine_interfaces.h"
#include "host/agent.h"

namespace vesk::host {

// Why an agent's reply fails the attempt, or nullopt when it succeeds. A
// reply fails when its last step's kind is "error" or "failed", or when its
// content, after leading Unicode white space, begins with "LLM error:" or
// "Initialization error:"; the error text is the content trimmed at both
// ends.
std::optional<std::string> failed_task_reply(const AgentRunResult& result);

class AgentTaskRunner final : public WorkflowTaskRunner {
 public:
  using AgentMap = std::unordered_map<std::string, std::shared_ptr<VeskAgent>>;

  // `entries` in the order of the workflow runtime's agents; `agents` maps
  // each entry's id (as registered, untrimmed) to its agent.
  AgentTaskRunner(std::vector<AgentRegistration> entries, AgentMap agents);

  // Errors: "Workflow target agent '{}' not found.", "No agent matched
  // workflow capabilities: {}", "Multiple agents matched workflow
  // capabilities {}: {}", a failing reply (failed_task_reply), and a
  // transport failure of the dispatch ("Worker error: ..."). Success: the
  // reply's content and steps, the chosen id, and the output object
  // {"agent_id", "attempt", "content", "session_id"}.
  std::expected<WorkflowTaskOutput, std::string> run_task(const TaskTarget& target,
                                                          const WorkflowTaskContext& context,
                                                          const std::filesystem::path& workspace,
                                                          std::string_view prompt) override;

 private:
  std::expected<const AgentRegistration*, std::string> Resolve(const TaskTarget& target) const;

  const std::vector<AgentRegistration> entries_;
  const AgentMap agents_;
};

}  // namespace vesk::host
