// The agent-turn protocol, in process: one agent and one session; a
// zero-latency scripted model asks for K calls of a trivial host tool, then
// answers; 100 turns in a row, so the session grows by K + 3 messages a
// turn. Prints one JSON line per configuration (K = 1 and 3; the default
// memory stores or none; files on disk or in memory) with the medians of
// turns 1-10 and 91-100 in milliseconds and the cost each message already in
// the session adds to a turn, in microseconds.
//
//   vesk_agent_turns [--runs=5]
#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/agent/agent.h"
#include "core/memory/manager.h"
#include "core/memory/router.h"
#include "core/util/fs.h"
#include "mem_env.h"
#include "support/temp_dir.h"

namespace vesk::bench {
namespace {

// Calls for K tools after a user message, answers after the tool results.
class ScriptedModel final : public LlmProvider {
 public:
  explicit ScriptedModel(int k) : k_(k) {}

  LlmResult complete_with_tools(const std::vector<LlmMessage>& messages,
                                const std::vector<LlmToolSpec>&) override {
    LlmResponse response;
    response.model = "bench";
    if (!messages.empty() && messages.back().role == LlmRole::User) {
      for (int i = 0; i < k_; ++i) {
        response.tool_calls.push_back(fmt::format(
            R"({{"id":"call-{}-{}","type":"function","function":{{"name":"lookup",)"
            R"("arguments":"{{\"item\":\"{}\"}}"}}}})",
            ++calls_, i, i));
      }
      return response;
    }
    response.content =
        "Here is what I found: the item is in stock, ships in two days, and the price has not "
        "changed since last week. Anything else?";
    return response;
  }
  std::string name() const override { return "bench"; }

 private:
  const int k_;
  uint64_t calls_ = 0;
};

class LookupTool final : public Tool {
 public:
  std::string_view name() const override { return "lookup"; }
  std::string_view description() const override { return "Looks an item up."; }
  json::Value parameters() const override {
    return json::Value::parse(R"({"type":"object","properties":{"item":{"type":"string"}}})");
  }
  std::string execute(const json::Value&, const ToolContext&) const override {
    return "item: widget; stock: 17; ships: 2 days; price: 12.50 EUR; notes: none";
  }
};

struct Config {
  int k;
  bool default_stores;
  bool in_memory;
};

struct Outcome {
  std::vector<double> early;  // turns 1-10, microseconds
  std::vector<double> late;   // the last 10 turns
};

void RunOnce(const Config& config, int turns, Outcome& outcome) {
  std::optional<vesk::testing::TempDir> disk;
  std::unique_ptr<MemEnv> memory;
  std::optional<ScopedEnvForTesting> scoped;
  std::string home;
  if (config.in_memory) {
    memory = std::make_unique<MemEnv>();
    scoped.emplace(memory.get());
    home = "/vesk-bench-home";
  } else {
    disk.emplace();
    home = disk->path().string();
  }
  ToolRegistry tools;
  tools["lookup"] = std::make_shared<LookupTool>();
  std::shared_ptr<MemoryManager> stores;
  if (!config.default_stores) {
    stores = std::make_shared<MemoryManager>(std::make_shared<DefaultMemoryRouter>(
                                                 std::vector<std::string>{}),
                                             std::vector<std::shared_ptr<MemoryBackend>>{});
  }
  auto agent = Agent::New(AgentDefinition{"Bench", "You help with stock questions.", "bench", 10},
                          home, std::make_unique<DefaultToolCaller>(), std::move(tools),
                          std::make_unique<ScriptedModel>(config.k), std::move(stores));
  if (!agent) throw std::runtime_error(agent.error());
  for (int turn = 1; turn <= turns; ++turn) {
    const std::string message =
        fmt::format("Turn {}: is the widget still in stock, and how fast does it ship?", turn);
    const double start = NowMicros();
    AgentRunResult result =
        run_agent_block(**agent, "bench-session", message, RunOptions{}, nullptr);
    const double elapsed = NowMicros() - start;
    if (result.content.find("Here is what I found") != 0) {
      throw std::runtime_error("unexpected reply: " + result.content);
    }
    if (turn <= 10) outcome.early.push_back(elapsed);
    if (turn > turns - 10) outcome.late.push_back(elapsed);
  }
}

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) {
  using namespace vesk::bench;
  const int runs = static_cast<int>(Flag(argc, argv, "runs", 5));
  constexpr int turns = 100;
  const Config configs[] = {
      {1, true, false}, {1, false, false}, {1, true, true}, {1, false, true},
      {3, true, false}, {3, false, false}, {3, true, true}, {3, false, true},
  };
  for (const Config& config : configs) {
    Outcome outcome;
    try {
      for (int run = 0; run < runs; ++run) RunOnce(config, turns, outcome);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "benchmark failed: %s\n", e.what());
      return 1;
    }
    const double early = Median(outcome.early);
    const double late = Median(outcome.late);
    // Messages in the session when a turn starts: the system message and
    // K + 3 per earlier turn; the two medians sit at turns 5.5 and 95.5.
    const double per_turn = config.k + 3;
    const double messages_between = (turns - 10) * per_turn;
    std::printf(
        "{\"bench\":\"agent_turns\",\"k\":%d,\"stores\":\"%s\",\"files\":\"%s\","
        "\"runs\":%d,\"session_messages\":%d,\"turns_1_10_ms\":%.3f,\"turns_91_100_ms\":%.3f,"
        "\"slope_us_per_message\":%.3f}\n",
        config.k, config.default_stores ? "default" : "none", config.in_memory ? "memory" : "disk",
        runs, 1 + turns * (config.k + 3), early / 1000, late / 1000,
        (late - early) / messages_between);
    std::fflush(stdout);
  }
  return 0;
}
