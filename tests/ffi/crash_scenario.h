// What the crash test and its child program share: the agents, the tasks
// and the workflow that the child runs, and its exit code for a failed check.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::crash {

// The child found a reply that a sound library cannot give.
inline constexpr int kChildCheckFailed = 3;

// alpha and beta have the default file-backed memory stores only; gamma
// also has a host tool. Each agent's workflow id is its name; beta alone
// holds the capability "review".
inline constexpr std::array<std::string_view, 3> kAgentNames = {"alpha", "beta", "gamma"};

inline std::vector<std::string> TaskTexts() {
  return {
      R"({"id":"draft","target":{"type":"agent_id","value":"alpha"},)"
      R"("prompt":"flaky draft on {{input.topic}}"})",
      R"({"id":"check","target":{"type":"capabilities","value":["review"]},)"
      R"("prompt":"flaky check of {{draft.content}}",)"
      R"("retry_policy":{"max_attempts":3},"failure_policy":"continue_best_effort"})",
      R"({"id":"lookup","target":{"type":"agent_id","value":"gamma"},)"
      R"("prompt":"use the tool on {{input.topic}}"})",
      R"({"id":"publish","target":{"type":"agent_id","value":"alpha"},)"
      R"("prompt":"publish {{input.topic}}"})",
  };
}

// draft (two attempts, then a pause for an intervention) feeds check and
// lookup; their join passes a human gate before publish.
inline constexpr std::string_view kWorkflow =
    R"({"id":"crash","name":"Crash","nodes":[)"
    R"({"id":"draft","kind":"task","task_id":"draft","retry_policy":{"max_attempts":2},)"
    R"("failure_policy":"pause_for_intervention"},)"
    R"({"id":"check","kind":"task","task_id":"check"},)"
    R"({"id":"lookup","kind":"task","task_id":"lookup"},)"
    R"({"id":"shape","kind":"transform","transform_id":"extract_content","input_key":"lookup"},)"
    R"({"id":"join","kind":"join"},)"
    R"({"id":"gate","kind":"human_gate","prompt":"Publish {{input.topic}}?"},)"
    R"({"id":"publish","kind":"task","task_id":"publish"}],)"
    R"("edges":[{"from":"draft","to":"check","transition":{"type":"on_success"}},)"
    R"({"from":"draft","to":"lookup","transition":{"type":"on_success"}},)"
    R"({"from":"check","to":"join","transition":{"type":"always"}},)"
    R"({"from":"lookup","to":"shape","transition":{"type":"always"}},)"
    R"({"from":"shape","to":"join","transition":{"type":"always"}},)"
    R"({"from":"join","to":"gate","transition":{"type":"always"}},)"
    R"({"from":"gate","to":"publish","transition":{"type":"condition","value":"gate.approved"}}]})";

}  // namespace vesk::crash
