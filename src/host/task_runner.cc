/*
 * Turns one workflow task attempt into one agent run and judges the reply. run_task first asks
 * Resolve for a registration, then looks its id up in agents_, blocks until the agent's worker has
 * answered, and passes the reply through failed_task_reply. A failure at one of these steps comes
 * back as the error text of the expected, so the caller sees a reply that reports an error in the
 * same way as a target that was not found.
 */
#include "host/task_runner.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

#include "core/util/text.h"

namespace vesk::host {
namespace {

// With an empty required list all_of is true, so each agent matches: a lone registration is then
// chosen, while two or more end as an ambiguous target in Resolve. Names are compared byte for
// byte, and a repeated name in required changes nothing.
bool HoldsEvery(const std::vector<std::string>& held, const std::vector<std::string>& required) {
  return std::all_of(required.begin(), required.end(), [&](const std::string& capability) {
    return std::find(held.begin(), held.end(), capability) != held.end();
  });
}

}  // namespace

std::optional<std::string> failed_task_reply(const AgentRunResult& result) {
  // The emptiness test comes first because back() on an empty vector is undefined. Only the last
  // step counts, so a run that retried and then ended with a "final" step passes this test.
  const bool failed_step = !result.steps.empty() && (result.steps.back().kind == "error" ||
                                                     result.steps.back().kind == "failed");
  const std::string_view content = trim_start(result.content);
  if (failed_step || content.starts_with("LLM error:") ||
      content.starts_with("Initialization error:")) {
    return std::string(trim(result.content));
  }
  return std::nullopt;
}

AgentTaskRunner::AgentTaskRunner(std::vector<AgentRegistration> entries, AgentMap agents)
    : entries_(std::move(entries)), agents_(std::move(agents)) {}

std::expected<const AgentRegistration*, std::string> AgentTaskRunner::Resolve(
    const TaskTarget& target) const {
  if (const auto* by_id = std::get_if<TaskTarget::AgentId>(&target.value)) {
    for (const AgentRegistration& entry : entries_) {
      if (entry.agent_id == by_id->agent_id) return &entry;
    }
    return std::unexpected(fmt::format("Workflow target agent '{}' not found.", by_id->agent_id));
  }
  const std::vector<std::string>& required =
      std::get<TaskTarget::Capabilities>(target.value).capabilities;
  std::vector<const AgentRegistration*> matches;
  for (const AgentRegistration& entry : entries_) {
    if (HoldsEvery(entry.capabilities, required)) matches.push_back(&entry);
  }
  if (matches.empty()) {
    return std::unexpected(
        fmt::format("No agent matched workflow capabilities: {}", fmt::join(required, ", ")));
  }
  if (matches.size() > 1) {
    std::vector<std::string_view> ids;
    for (const AgentRegistration* match : matches) ids.push_back(match->agent_id);
    return std::unexpected(fmt::format("Multiple agents matched workflow capabilities {}: {}",
                                       fmt::join(required, ", "), fmt::join(ids, ", ")));
  }
  return matches.front();
}

std::expected<WorkflowTaskOutput, std::string> AgentTaskRunner::run_task(
    const TaskTarget& target, const WorkflowTaskContext& context,
    const std::filesystem::path& workspace, std::string_view prompt) {
  auto entry = Resolve(target);
  if (!entry) return std::unexpected(std::move(entry.error()));
  const std::string& agent_id = (*entry)->agent_id;
  const auto agent = agents_.find(agent_id);
  if (agent == agents_.end()) {
    return std::unexpected(fmt::format("Workflow target agent '{}' not found.", agent_id));
  }

  // Run "r1", node "n2", attempt 3 gives "wf-r1-n2-attempt-3", so a retry gets a session id of its
  // own instead of continuing the failed attempt's session.
  const std::string session_id =
      fmt::format("wf-{}-{}-attempt-{}", context.run_id, context.node_id, context.attempt);
  // A stopped or unreachable worker fails the attempt with its text, so that
  // retries and failure policies apply instead of a worker error being
  // stored as the task's output.
  auto reply = AgentRunCall(agent->second, session_id, std::string(prompt), workspace.string(),
                            context, nullptr)
                   .WaitForReply();
  if (!reply) return std::unexpected(std::string(reply.error()));
  if (std::optional<std::string> failure = failed_task_reply(*reply)) {
    return std::unexpected(std::move(*failure));
  }

  WorkflowTaskOutput output;
  output.output = json::Value::object();
  // The JSON object takes a copy of the content here, before the string itself is moved into
  // output.content below; the other order would store a moved-from string.
  output.output["content"] = reply->content;
  output.output["agent_id"] = agent_id;
  output.output["session_id"] = session_id;
  output.output["attempt"] = context.attempt;
  output.content = std::move(reply->content);
  output.agent_id = agent_id;
  output.steps = std::move(reply->steps);
  return output;
}

}  // namespace vesk::host
