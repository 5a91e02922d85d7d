// Two agent objects of one name share their sessions; each has its own
// worker, and runs on one session from both are served one turn after the
// other, so every turn stays in the session file.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/util/path_lock.h"
#include "host/agent.h"
#include "host/fake_handlers.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vesk::host {
namespace {

using testing::Eventually;
using testing::FakeLlm;
using testing::Gate;
using testing::Record;

class SharedHostSession : public ::testing::Test {
 protected:
  std::shared_ptr<VeskAgent> Spawn(std::shared_ptr<Gate> gate = nullptr) {
    AgentStartup startup;
    startup.definition = AgentDefinition{"Shared Agent", "Be brief.", "m", 4};
    startup.workspace_home = home_.path().string();
    startup.llm_handler = std::make_unique<FakeLlm>(llm_, std::vector<std::string>{"ok"}, gate);
    auto agent = VeskAgent::Spawn(std::move(startup));
    EXPECT_TRUE(agent) << agent.error();
    return agent.value_or(nullptr);
  }

  std::filesystem::path SessionFile() const {
    return home_ / ".brellowick" / "agents" / "shared-agent" / "sessions" / "session-1.json";
  }

  // The user messages of the session file, in order; fails the test unless
  // each is followed by its reply and every message is chained to the one
  // before it.
  std::vector<std::string> UserTurns() const {
    const json::Value file = json::Value::parse(testing::ReadRaw(SessionFile()));
    std::vector<std::string> users;
    for (size_t i = 1; i < file.size(); ++i) {
      EXPECT_EQ(file[i]["prev_message_id"], file[i - 1]["message_id"]) << i;
      if (file[i]["sender"] == "user") {
        users.push_back(file[i]["payload"]["content"].get<std::string>());
        EXPECT_TRUE(i + 1 < file.size() && file[i + 1]["payload"]["content"] == "ok") << i;
      }
    }
    return users;
  }

  vesk::testing::TempDir home_;
  std::shared_ptr<Record> llm_ = std::make_shared<Record>();
};

TEST_F(SharedHostSession, ConcurrentRunsOfTwoAgentObjectsKeepEveryTurn) {
  constexpr int kTurns = 20;
  std::shared_ptr<VeskAgent> agents[] = {Spawn(), Spawn()};
  ASSERT_TRUE(agents[0] && agents[1]);
  std::vector<std::thread> callers;
  for (int a = 0; a < 2; ++a) {
    callers.emplace_back([&, a] {
      for (int t = 0; t < kTurns; ++t) {
        AgentRunResult result = send_agent_run(agents[a], "session-1", fmt::format("{}.{}", a, t),
                                               std::nullopt, std::nullopt, nullptr);
        EXPECT_EQ(result.content, "ok");
      }
    });
  }
  for (std::thread& caller : callers) caller.join();

  std::set<std::string> sent;
  for (int a = 0; a < 2; ++a) {
    for (int t = 0; t < kTurns; ++t) sent.insert(fmt::format("{}.{}", a, t));
  }
  const std::vector<std::string> turns = UserTurns();
  EXPECT_EQ(turns.size(), sent.size());
  EXPECT_EQ(std::set<std::string>(turns.begin(), turns.end()), sent);
}

// A run sent to the second object while the first is inside a turn of the
// same session waits for that turn to end, then builds on it.
TEST_F(SharedHostSession, ARunWaitsForTheTurnInProgress) {
  auto gate = std::make_shared<Gate>();
  std::shared_ptr<VeskAgent> first = Spawn(gate);
  std::shared_ptr<VeskAgent> second = Spawn();
  ASSERT_TRUE(first && second);
  AgentRunCall held(first, "session-1", "first", std::nullopt, std::nullopt, nullptr);
  EXPECT_FALSE(held.Poll({}));
  gate->AwaitEntered();  // the first turn has loaded the session
  AgentRunCall waiting(second, "session-1", "second", std::nullopt, std::nullopt, nullptr);
  EXPECT_FALSE(waiting.Poll({}));
  EXPECT_TRUE(Eventually([&] { return PathLock::Users(SessionFile()) == 2; }));
  gate->Open();
  EXPECT_EQ(held.Wait().content, "ok");
  EXPECT_EQ(waiting.Wait().content, "ok");
  EXPECT_EQ(UserTurns(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(PathLock::Users(SessionFile()), 0u);
}

}  // namespace
}  // namespace vesk::host
