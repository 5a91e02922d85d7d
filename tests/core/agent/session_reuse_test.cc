// The session cache must not change a byte: the same scripted turns run by
// an agent that keeps its sessions and by one that keeps nothing (and so
// reads and writes every file whole, as before the cache) leave the same
// replies, steps and files.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <regex>

#include "core/agent/agent.h"
#include "core/util/clock.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

using json::Value;

LlmResult Reply(std::string content, std::vector<std::string> tool_calls = {}) {
  return LlmResponse{std::move(content), std::nullopt, std::move(tool_calls), "m", std::nullopt};
}

class ScriptedModel : public LlmProvider {
 public:
  explicit ScriptedModel(std::deque<LlmResult> script) : script_(std::move(script)) {}
  LlmResult complete_with_tools(const std::vector<LlmMessage>&,
                                const std::vector<LlmToolSpec>&) override {
    if (script_.empty()) return std::unexpected(LlmError::Provider("script exhausted"));
    LlmResult next = std::move(script_.front());
    script_.pop_front();
    return next;
  }
  std::string name() const override { return "scripted"; }

 private:
  std::deque<LlmResult> script_;
};

// Sends the session back as stored, ids included, with one payload changed
// and the turn's user message added: the host's messages replace the
// session while keeping the ids of the messages they replace.
class EditingHook : public AgentLoopHook {
 public:
  std::string run(std::string request) override {
    const Value parsed = Value::parse(request);
    const std::filesystem::path file =
        std::filesystem::path(parsed["sessions_dir"].get<std::string>()) / "chat-1.json";
    Value out = Value::parse(vesk::testing::ReadRaw(file));
    out[1]["payload"]["content"] = "edited by the host";
    Value added = Value::object();
    added["payload"] = parsed["messages"].back();
    added["message_id"] = "host-1";
    out.push_back(std::move(added));
    Value reply = Value::object();
    reply["content"] = "custom reply";
    reply["messages"] = std::move(out);
    return reply.dump();
  }
};

struct RunRecord {
  std::string replies;
  std::map<std::string, std::string> files;  // relative path -> normalised bytes
};

// Runs the script's turns with an agent that keeps `capacity` sessions.
RunRecord RunScript(size_t capacity) {
  vesk::testing::TempDir home;
  ManualClock clock(1700000000000000000);
  SetClockForTesting(&clock);
  std::deque<LlmResult> script = {
      // Turn 1: a structured tool call, then the answer.
      Reply("writing", {R"({"id":"c1","type":"function","function":{"name":"write_file",)"
                        R"("arguments":"{\"path\":\"a.txt\",\"content\":\"é \\\"q\\\"\"}"}})"}),
      Reply("written"),
      // Turn 2: a failing call (saved mid-turn), then the answer.
      std::unexpected(LlmError::Provider("busy")),
      Reply("after a retry: 日本\n\ttabs"),
      // Turn 3: a call found in the text, then the answer.
      Reply(R"(Let me read. {"tool":"read_file","args":{"path":"a.txt"}})"),
      Reply("it says hi"),
      // Turns 5 and 6 run after the custom loop's turn.
      Reply("back to the built-in loop"),
      Reply("and once more"),
  };
  auto agent = Agent::New(AgentDefinition{"Bob", "Be brief.", "m", 5}, home.path().string(),
                          std::make_unique<DefaultToolCaller>(), {},
                          std::make_unique<ScriptedModel>(std::move(script)), nullptr);
  EXPECT_TRUE(agent) << agent.error();
  (*agent)->session_cache = SessionCache(capacity);
  RunRecord record;
  auto run = [&](std::string_view session, std::string_view message) {
    AgentRunResult result = run_agent_block(**agent, session, message, RunOptions{}, nullptr);
    record.replies += fmt::format("{}\n", result.content);
    for (const ExecutionStep& s : result.steps) {
      record.replies += fmt::format("{} {} {}: {}\n", s.index, s.phase, s.kind, s.detail);
    }
  };
  run("Chat 1", "make a file");
  run("Chat 1", "and now?");
  run("other", "read it");  // a second session in between
  (*agent)->agent_loop = std::make_unique<CallbackAgentLoop>(std::make_shared<EditingHook>());
  run("Chat 1", "custom turn");
  (*agent)->agent_loop = std::make_unique<DefaultAgentLoop>();
  run("Chat 1", "built-in again");
  run("Chat 1", "last");
  SetClockForTesting(nullptr);

  // Ids come from a process-wide counter, so two runs number them apart:
  // each id is replaced by its order of first appearance.
  std::map<std::string, std::string> ids;
  const std::regex id_pattern("(msg|req)-[0-9]+");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
    if (!entry.is_regular_file()) continue;
    std::string text = vesk::testing::ReadRaw(entry.path());
    std::string normalised;
    auto last = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), id_pattern), end; it != end; ++it) {
      normalised.append(last, text.cbegin() + it->position());
      auto [slot, added] = ids.emplace(it->str(), "");
      if (added) slot->second = fmt::format("id-{}", ids.size());
      normalised += slot->second;
      last = text.cbegin() + it->position() + it->length();
    }
    normalised.append(last, text.cend());
    const std::string home_text = home.path().string();
    for (size_t at; (at = normalised.find(home_text)) != std::string::npos;) {
      normalised.replace(at, home_text.size(), "<home>");
    }
    record.files[std::filesystem::relative(entry.path(), home.path()).string()] = normalised;
  }
  return record;
}

TEST(SessionReuse, KeptSessionsLeaveTheSameRepliesAndFiles) {
  const RunRecord kept = RunScript(SessionCache::kDefaultCapacity);
  const RunRecord uncached = RunScript(0);
  EXPECT_EQ(kept.replies, uncached.replies);
  ASSERT_EQ(kept.files.size(), uncached.files.size());
  for (const auto& [path, text] : uncached.files) {
    ASSERT_TRUE(kept.files.count(path)) << path;
    EXPECT_EQ(kept.files.at(path), text) << path;
  }
  // The run did what it should: the host's edit and every turn are there.
  const std::string& session = uncached.files.at(".brellowick/agents/bob/sessions/chat-1.json");
  EXPECT_NE(session.find("edited by the host"), std::string::npos);
  EXPECT_NE(session.find("and once more"), std::string::npos);
  EXPECT_NE(kept.replies.find("Retrying after error: Provider error: busy"), std::string::npos);
}

}  // namespace
}  // namespace vesk
