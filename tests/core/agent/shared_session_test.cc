// Agents whose names share a slug share their session and memory files.
// Turns on one session file take turns across all agent objects of the
// process (PathLock, keyed by the file's path), so no turn is lost when two
// objects serve the same session at once.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/agent/agent.h"
#include "core/memory/router.h"
#include "core/memory/sliding_window.h"
#include "core/memory/structured.h"
#include "core/memory/summary.h"
#include "core/util/path_lock.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using json::Value;
using vesk::testing::ReadRaw;
using vesk::testing::TempDir;

TEST(PathLockKey, SpellingsOfOnePathShareOneKey) {
  TempDir dir;
  fs::create_directories(dir / "real" / "sessions");
  fs::create_directory_symlink(dir / "real", dir / "link");
  const fs::path file = dir / "real" / "sessions" / "chat-1.json";
  const std::string key = PathLock::Key(file);
  const fs::path spellings[] = {
      dir / "real" / "." / "sessions" / "chat-1.json",
      dir / "real" / "sessions" / ".." / "sessions" / "chat-1.json",
      dir / "real" / "missing" / ".." / "sessions" / "chat-1.json",
      fs::path(dir.path().string() + "//real/sessions//chat-1.json"),
      dir / "link" / "sessions" / "chat-1.json",
      fs::relative(file, fs::current_path()),
      dir / "real" / "sessions" / "chat-1.json" / "",
  };
  for (const fs::path& spelling : spellings) EXPECT_EQ(PathLock::Key(spelling), key) << spelling;
  EXPECT_TRUE(fs::path(key).is_absolute());
  EXPECT_NE(PathLock::Key(dir / "real" / "sessions" / "chat-2.json"), key);
}

// A file of a directory is keyed by the directory's key and its name, unless
// it is a symbolic link: then by the file a write through it reaches, which
// need not exist yet.
TEST(PathLockKey, AFileInADirectoryIsKeyedByTheFileItsLinksLeadTo) {
  TempDir dir;
  const fs::path sessions = dir / "sessions";
  fs::create_directories(sessions);
  fs::create_directories(dir / "other");
  fs::create_directory_symlink(sessions, dir / "sessions-link");
  std::ofstream(sessions / "a.json") << "[]";
  fs::create_symlink("a.json", sessions / "relative.json");
  fs::create_symlink(sessions / "a.json", sessions / "absolute.json");
  fs::create_symlink("relative.json", sessions / "chain.json");
  fs::create_symlink("new.json", sessions / "dangling.json");
  fs::create_symlink("../other/x.json", sessions / "outside.json");
  fs::create_symlink("loop-2.json", sessions / "loop-1.json");
  fs::create_symlink("loop-1.json", sessions / "loop-2.json");
  const std::string dir_key = PathLock::Key(sessions);
  struct Case {
    const char* file;
    fs::path key;
  };
  const Case cases[] = {
      {"a.json", fs::path(dir_key) / "a.json"},
      {"missing.json", fs::path(dir_key) / "missing.json"},
      {"relative.json", fs::path(dir_key) / "a.json"},
      {"absolute.json", fs::path(dir_key) / "a.json"},
      {"chain.json", fs::path(dir_key) / "a.json"},
      {"dangling.json", fs::path(dir_key) / "new.json"},
      {"outside.json", fs::path(PathLock::Key(dir / "other")) / "x.json"},
      {"loop-1.json", fs::path(dir_key) / "loop-1.json"},
  };
  const fs::path spellings[] = {sessions, dir / "sessions-link", dir / "other" / ".." / "sessions"};
  for (const fs::path& spelt : spellings) {
    for (const Case& c : cases) {
      EXPECT_EQ(PathLock::KeyInDirectory(dir_key, spelt / c.file), c.key.string())
          << spelt / c.file;
    }
  }
}

// Holders of one key, reached through different spellings, never overlap;
// another key is not held up meanwhile; no entry outlives its users.
TEST(PathLock, HoldersOfOneKeyTakeTurns) {
  TempDir dir;
  fs::create_directories(dir / "a");
  const fs::path spellings[] = {dir / "a" / "f", dir / "a" / "." / "f", dir / "a" / ".." / "a" / "f"};
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (const fs::path& spelling : spellings) {
    threads.emplace_back([&, spelling] {
      for (int i = 0; i < 200; ++i) {
        PathLock lock(spelling);
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --inside;
      }
    });
  }
  {
    PathLock other(dir / "a" / "g");
    EXPECT_EQ(PathLock::Users(dir / "a" / "g"), 1u);
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(PathLock::Users(dir / "a" / "f"), 0u);
  EXPECT_EQ(PathLock::KeyCount(), 0u);
}

// Answers every call with "re: " and the last user message it was sent, and
// keeps the user messages of each call.
class EchoModel : public LlmProvider {
 public:
  explicit EchoModel(std::vector<std::vector<std::string>>* seen = nullptr) : seen_(seen) {}
  LlmResult complete_with_tools(const std::vector<LlmMessage>& messages,
                                const std::vector<LlmToolSpec>&) override {
    std::vector<std::string> users;
    for (const LlmMessage& m : messages) {
      if (m.role == LlmRole::User) users.push_back(m.content);
    }
    if (seen_ != nullptr) seen_->push_back(users);
    return LlmResponse{"re: " + users.back(), std::nullopt, {}, "m", std::nullopt};
  }
  std::string name() const override { return "echo"; }

 private:
  std::vector<std::vector<std::string>>* seen_;
};

// The host side of a custom loop: the same answer as EchoModel.
class EchoHook : public AgentLoopHook {
 public:
  std::string run(std::string request) override {
    Value reply = Value::object();
    reply["content"] = "re: " + Value::parse(request)["user_message"].get<std::string>();
    return reply.dump();
  }
};

class SharedSession : public ::testing::Test {
 protected:
  // An agent named `name` in `home`, with the built-in memory stores and a
  // sliding window wide enough for every turn of a test.
  static std::unique_ptr<Agent> Make(const std::string& name, const fs::path& home,
                                     std::vector<std::vector<std::string>>* seen = nullptr) {
    const fs::path memory_dir = AgentWorkspace::New(name, home.string()).memory_dir;
    std::vector<std::shared_ptr<MemoryBackend>> stores = {
        std::make_shared<SlidingWindowMemory>(memory_dir, 1000),
        std::make_shared<SummaryMemory>(memory_dir, 4, nullptr),
        std::make_shared<StructuredMemory>(memory_dir),
    };
    auto router = std::make_shared<DefaultMemoryRouter>(
        std::vector<std::string>{"sliding_window", "summary", "structured"});
    auto agent = Agent::New(AgentDefinition{name, "Be brief.", "m", 4}, home.string(),
                            std::make_unique<DefaultToolCaller>(), {},
                            std::make_unique<EchoModel>(seen),
                            std::make_shared<MemoryManager>(router, std::move(stores)));
    EXPECT_TRUE(agent) << agent.error();
    return agent ? std::move(*agent) : nullptr;
  }

  fs::path AgentDir() const { return home_ / ".brellowick" / "agents" / "shared-bot"; }

  // The session file `name` read back; fails the test unless it is one
  // system message followed by (user, reply) pairs, each message chained to
  // the one before it. Returns the user messages in file order.
  std::vector<std::string> SessionTurns(const std::string& name = "chat-1.json") const {
    const Value file = Value::parse(ReadRaw(AgentDir() / "sessions" / name));
    std::vector<std::string> users;
    EXPECT_TRUE(file.is_array() && !file.empty());
    if (!file.is_array() || file.empty()) return users;
    EXPECT_EQ(file[0]["sender"], "system");
    EXPECT_EQ(file.size() % 2, 1u);
    for (size_t i = 1; i < file.size(); ++i) {
      EXPECT_EQ(file[i]["prev_message_id"], file[i - 1]["message_id"]) << i;
      if (i % 2 == 1) {
        EXPECT_EQ(file[i]["sender"], "user") << i;
        users.push_back(file[i]["payload"]["content"].get<std::string>());
      } else {
        EXPECT_EQ(file[i]["payload"]["content"], "re: " + users.back()) << i;
      }
    }
    return users;
  }

  // The user messages in the session's sliding-window memory file.
  std::vector<std::string> RememberedTurns() const {
    std::istringstream lines(ReadRaw(AgentDir() / "memory" / "sliding_window" / "chat-1.jsonl"));
    std::vector<std::string> users;
    for (std::string line; std::getline(lines, line);) {
      const Value stored = Value::parse(line);
      if (stored["role"] == "user") users.push_back(stored["content"].get<std::string>());
    }
    return users;
  }

  TempDir home_;
};

TEST_F(SharedSession, ConcurrentTurnsOfTwoAgentsKeepEveryTurn) {
  constexpr int kTurns = 20;
  struct Case {
    const char* name;
    bool second_runs_custom_loop;
  };
  for (const Case c : {Case{"built-in loops", false}, Case{"a built-in and a custom loop", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / ".brellowick");
    fs::create_directories(home_ / "elsewhere");
    // One name spelt two ways, and one home reached two ways.
    std::unique_ptr<Agent> agents[] = {Make("Shared Bot", home_.path()),
                                       Make("shared-bot", home_ / "elsewhere" / "..")};
    ASSERT_TRUE(agents[0] && agents[1]);
    if (c.second_runs_custom_loop) {
      agents[1]->agent_loop = std::make_unique<CallbackAgentLoop>(std::make_shared<EchoHook>());
    }
    std::set<std::string> sent;
    for (int a = 0; a < 2; ++a) {
      for (int t = 0; t < kTurns; ++t) sent.insert(fmt::format("agent {} turn {}", a, t));
    }
    std::vector<std::thread> threads;
    for (int a = 0; a < 2; ++a) {
      threads.emplace_back([&, a] {
        for (int t = 0; t < kTurns; ++t) {
          const std::string message = fmt::format("agent {} turn {}", a, t);
          EXPECT_EQ(run_agent_block(*agents[a], "Chat 1", message, RunOptions{}, nullptr).content,
                    "re: " + message);
        }
      });
    }
    for (std::thread& t : threads) t.join();

    const std::vector<std::string> turns = SessionTurns();
    EXPECT_EQ(turns.size(), sent.size());
    EXPECT_EQ(std::set<std::string>(turns.begin(), turns.end()), sent);
    const std::vector<std::string> remembered = RememberedTurns();
    EXPECT_EQ(remembered, turns);  // the same turns, in the same order
    EXPECT_EQ(PathLock::KeyCount(), 0u);
  }
}

// Each agent keeps the session between its turns; a turn after another
// agent's turn must read the file again and build on it.
TEST_F(SharedSession, ATurnContinuesFromTheOtherAgentsTurn) {
  std::vector<std::vector<std::string>> seen_by_first;
  std::unique_ptr<Agent> first = Make("Shared Bot", home_.path(), &seen_by_first);
  std::unique_ptr<Agent> second = Make("Shared Bot", home_.path());
  ASSERT_TRUE(first && second);
  run_agent_block(*first, "Chat 1", "one", RunOptions{}, nullptr);
  run_agent_block(*second, "chat-1", "two", RunOptions{}, nullptr);
  run_agent_block(*first, "Chat 1", "three", RunOptions{}, nullptr);
  run_agent_block(*second, "chat-1", "four", RunOptions{}, nullptr);
  ASSERT_EQ(seen_by_first.size(), 2u);
  EXPECT_EQ(seen_by_first[1], (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(SessionTurns(), (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_EQ(RememberedTurns(), (std::vector<std::string>{"one", "two", "three", "four"}));
}

// A session file that is a symbolic link to another session's file is that
// file: turns on the two sessions, from two agent objects at once, take turns
// on it. The link is made before the file it leads to exists, as the first
// save creates that.
TEST_F(SharedSession, TurnsOnASessionLinkedToAnotherKeepEveryTurn) {
  constexpr int kTurns = 20;
  std::unique_ptr<Agent> agents[] = {Make("Shared Bot", home_.path()),
                                     Make("Shared Bot", home_.path())};
  ASSERT_TRUE(agents[0] && agents[1]);
  const fs::path link = AgentDir() / "sessions" / "b.json";
  fs::create_symlink("a.json", link);
  const char* const sessions[] = {"a", "b"};
  std::set<std::string> sent;
  std::vector<std::thread> threads;
  for (int a = 0; a < 2; ++a) {
    for (int t = 0; t < kTurns; ++t) sent.insert(fmt::format("session {} turn {}", sessions[a], t));
    threads.emplace_back([&, a] {
      for (int t = 0; t < kTurns; ++t) {
        const std::string message = fmt::format("session {} turn {}", sessions[a], t);
        EXPECT_EQ(run_agent_block(*agents[a], sessions[a], message, RunOptions{}, nullptr).content,
                  "re: " + message);
      }
    });
  }
  for (std::thread& t : threads) t.join();

  const std::vector<std::string> turns = SessionTurns("a.json");
  EXPECT_EQ(turns.size(), sent.size());
  EXPECT_EQ(std::set<std::string>(turns.begin(), turns.end()), sent);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(fs::read_symlink(link), "a.json");
  EXPECT_EQ(PathLock::KeyCount(), 0u);
}

}  // namespace
}  // namespace vesk
