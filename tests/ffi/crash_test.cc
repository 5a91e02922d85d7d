// Crash safety of the files: a child process (crash_child.cc) runs agent
// turns and workflow runs with retries, a human gate and resumes on one
// workspace home, and is killed with SIGKILL at random moments, again and
// again. After every kill each file must read with the library's own strict
// readers (sessions, memory stores, run states, definitions,
// interventions), every event log must hold whole lines, no session may
// lose what an earlier check saw, a kill may leave at most one temporary
// file of an interrupted write per directory, and the next child must load
// and resume everything. A last child, not killed, must carry every run to
// its end and remove the temporary files that have grown old.
//
// The home grows with every child, and so does the time per kill. The test
// kills up to 200 times (100 in debug builds and 25 in sanitizer builds,
// whose children are slow), as many of those as fit in a budget of 60 s,
// and never fewer than 20 times (10 in sanitizer builds) however slow the
// machine.
// VESK_CRASH_KILLS, when set, is the exact number of kills, whatever the
// time; VESK_CRASH_SEED sets the random seed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json/reader.h"
#include "core/json/record.h"
#include "core/memory/structured.h"
#include "core/memory/summary.h"
#include "core/message/message.h"
#include "core/util/fs.h"
#include "core/util/text.h"
#include "core/workflow/model.h"
#include "core/workflow/persistence.h"
#include "core/workflow/reading.h"
#include "ffi/crash_scenario.h"
#include "ffi/fake_host.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

namespace vesk::crash {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The time per kill grows with the home; unoptimised builds (no NDEBUG)
// and sanitizer builds are slower and take fewer kills by default.
#ifdef NDEBUG
constexpr int kPlainKills = 200;
#else
constexpr int kPlainKills = 100;
#endif
constexpr int kDefaultKills =
    testing::kAddressSanitizer || testing::kThreadSanitizer ? 25 : kPlainKills;
// Unless VESK_CRASH_KILLS sets the count, no child is started for another
// kill once the test has run this long: on a loaded machine the default
// count takes several times as long as on a quiet one (200 kills: 30 s on
// 8 quiet cores, 130 s with 32 other busy processes), and ctest ends the
// test after 120 s (300 s in sanitizer builds). The rest of that limit is
// left for the child in hand, the last child's recovery of everything and
// the checks.
constexpr Clock::duration kKillBudget = std::chrono::seconds(60);
// Kills made however long they take, so that a slow machine still kills
// children at many points of their recovery and work on a home of some
// size. Where the budget runs out first, these still fit in ctest's limit:
// with 32 other busy processes on 8 cores, the first 20 kills of an
// AddressSanitizer build took 63 s.
constexpr int kLeastKills = testing::kAddressSanitizer || testing::kThreadSanitizer ? 10 : 20;
// Runs started (and chat turns per agent) by each child after its recovery.
constexpr int kRoundsPerChild = 3;
// One child in this many is not killed.
constexpr int kUnkilledEvery = 5;

struct ChildRun {
  bool killed = false;
  int exit_code = -1;  // when it ended by itself
  std::string out;
  std::string err;
  Clock::duration took{};
};

// Starts the child on `home`; kills it after `kill_after` unless it ended
// before.
ChildRun RunChild(const fs::path& home, uint32_t seed, int rounds,
                  std::optional<Clock::duration> kill_after) {
  const Clock::time_point start = Clock::now();
  const testing::ChildOutcome outcome = testing::RunChildProcess(
      {VESK_CRASH_CHILD_PATH, home.string(), std::to_string(seed), std::to_string(rounds)},
      std::nullopt, [&](pid_t pid) {
        if (!kill_after) return;
        std::this_thread::sleep_for(*kill_after);
        ::kill(pid, SIGKILL);  // an ended child stays a zombie until waited for
      });
  ChildRun run;
  run.took = Clock::now() - start;
  if (outcome.status == -1) return run;  // not started
  const int status = outcome.status;
  run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  run.out = outcome.out;
  run.err = outcome.err;
  return run;
}

bool IsTerminal(WorkflowRunStatus status) {
  return status == WorkflowRunStatus::Completed ||
         status == WorkflowRunStatus::CompletedWithFailures || status == WorkflowRunStatus::Failed;
}

// Sets the modification time of every temporary file under `home` to
// `age` ago.
void AgeTemporaries(const fs::path& home, std::chrono::seconds age) {
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(home)) {
    if (is_temporary_file_name(entry.path().filename().string())) {
      fs::last_write_time(entry.path(), fs::file_time_type::clock::now() - age);
    }
  }
}

// Reads every file under a home that changed since the last check, after
// each kill, and remembers what it must find again.
class StoreCheck {
 public:
  explicit StoreCheck(fs::path home)
      : home_(std::move(home)), runs_dir_(workflow_store_paths(home_).runs_dir) {}

  // Adds one text per fault found to `faults`.
  void Run(std::vector<std::string>& faults) {
    faults_ = &faults;
    temporaries_ = 0;
    files_ = 0;
    runs_.clear();
    const fs::path agents = home_ / ".brellowick" / "agents";
    if (fs::exists(agents)) {
      for (const fs::directory_entry& agent : fs::directory_iterator(agents)) {
        CheckAgent(agent.path());
      }
    }
    agent_temporaries_ = temporaries_;
    if (fs::exists(runs_dir_)) {
      for (const fs::directory_entry& run : fs::directory_iterator(runs_dir_)) CheckRun(run.path());
    }
  }

  // The runs whose state.json was read, by run id, with their status.
  const std::map<std::string, WorkflowRunStatus>& runs() const { return runs_; }
  int temporaries() const { return temporaries_; }
  // Those of the agents' directories.
  int agent_temporaries() const { return agent_temporaries_; }
  int files() const { return files_; }

 private:
  void Fault(const fs::path& file, const std::string& what) {
    faults_->push_back(fs::relative(file, home_).string() + ": " + what);
  }

  // The files in `dir` that changed since the last check. Temporary files
  // are counted: one directory has one writer at a time (an agent's worker,
  // a workflow worker), so a kill can leave at most one new one behind in a
  // directory. Young ones stay until they are old enough to be removed.
  std::vector<fs::path> Files(const fs::path& dir) {
    std::vector<fs::path> files;
    if (!fs::is_directory(dir)) return files;
    std::set<std::string> temporaries;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      const std::string name = entry.path().filename().string();
      if (is_temporary_file_name(name)) {
        temporaries.insert(name);
        continue;
      }
      ++files_;
      if (Changed(entry.path())) files.push_back(entry.path());
    }
    std::set<std::string>& seen = temporaries_seen_[dir.string()];
    const auto added = std::count_if(temporaries.begin(), temporaries.end(),
                                     [&](const std::string& name) { return !seen.contains(name); });
    if (added > 1) Fault(dir, std::to_string(added) + " new temporary files");
    seen = std::move(temporaries);
    temporaries_ += static_cast<int>(seen.size());
    return files;
  }

  // Whether the file differs from what the last check read: a replaced
  // file has a new inode, a file appended to a new size or time.
  bool Changed(const fs::path& file) {
    auto identity = Env::Default()->Stat(file);
    if (!identity) return true;
    auto [seen, added] = identities_.try_emplace(file.string(), *identity);
    if (added) return true;
    if (seen->second == *identity) return false;
    seen->second = *identity;
    return true;
  }

  // A file's stem, checked to be the file name of that same id, so that the
  // stores' own readers read exactly this file.
  std::optional<std::string> IdOf(const fs::path& file, std::string (*slug)(std::string_view)) {
    const std::string stem = file.stem().string();
    if (slug(stem) == stem) return stem;
    Fault(file, "unexpected file name");
    return std::nullopt;
  }

  void CheckAgent(const fs::path& agent) {
    for (const fs::path& file : Files(agent / "sessions")) {
      const auto id = IdOf(file, slugify);
      if (!id) continue;
      auto conversation = load_session(agent / "sessions", *id);
      if (!conversation) {
        Fault(file, conversation.error());
        continue;
      }
      CheckConversation(file, *conversation);
    }
    const fs::path memory = agent / "memory";
    for (const fs::path& file : Files(memory / "summary")) {
      const auto id = IdOf(file, memory_file_slug);
      if (!id) continue;
      if (auto read = SummaryMemory(memory, 4).recall(*id, "", 1); !read) Fault(file, read.error());
    }
    for (const fs::path& file : Files(memory / "structured")) {
      const auto id = IdOf(file, memory_file_slug);
      if (!id) continue;
      if (auto read = StructuredMemory(memory).recall(*id, "tea", 5); !read)
        Fault(file, read.error());
    }
    for (const fs::path& file : Files(memory / "sliding_window"))
      CheckLines(file, {"role", "content", "timestamp_ns"});
  }

  // What an earlier check saw of the session is still its beginning, and
  // every reply of the model counted as many user messages as the file
  // holds up to it: the agent had loaded the whole session.
  void CheckConversation(const fs::path& file, const Conversation& conversation) {
    std::vector<std::string> ids;
    size_t users = 0;
    for (const Message& message : conversation) {
      ids.push_back(message.message_id);
      const std::string role = message.payload.value("role", "");
      users += role == "user";
      const std::string content = message.payload.value("content", "");
      if (role == "assistant" && content.starts_with("ok u=") &&
          content != "ok u=" + std::to_string(users)) {
        Fault(file, "reply \"" + content + "\" after " + std::to_string(users) + " user messages");
      }
    }
    std::vector<std::string>& seen = sessions_[file.string()];
    if (ids.size() < seen.size() || !std::equal(seen.begin(), seen.end(), ids.begin())) {
      Fault(file, "lost messages: " + std::to_string(seen.size()) + " seen before, " +
                      std::to_string(ids.size()) + " now");
    }
    seen = std::move(ids);
  }

  // Every line, the last one included, ends with a line feed and reads as
  // one JSON object holding `keys`.
  void CheckLines(const fs::path& file, const std::vector<std::string>& keys) {
    const std::string text = testing::ReadRaw(file);
    if (!text.empty() && text.back() != '\n') Fault(file, "last line not whole");
    size_t begin = 0;
    for (size_t line = 1; begin < text.size(); ++line) {
      const size_t end = std::min(text.find('\n', begin), text.size());
      auto value = json::ParseDocument(std::string_view(text).substr(begin, end - begin));
      if (!value || !value->is_object()) {
        Fault(file, "line " + std::to_string(line) + " is not a JSON object");
      } else {
        for (const std::string& key : keys) {
          if (!value->contains(key))
            Fault(file, "line " + std::to_string(line) + " has no \"" + key + "\"");
        }
      }
      begin = end + 1;
    }
  }

  void CheckRun(const fs::path& dir) {
    const std::string run_id = dir.filename().string();
    std::set<std::string> names;
    for (const fs::path& file : Files(dir)) names.insert(file.filename().string());
    const bool has_state = fs::exists(dir / "state.json");
    if (has_state && !fs::exists(dir / "workflow.json"))
      Fault(dir, "state.json without workflow.json");
    if (has_state && !names.contains("state.json") && statuses_.contains(run_id)) {
      runs_[run_id] = statuses_[run_id];
    }
    if (names.contains("workflow.json")) {
      if (auto definition = load_run_definition(runs_dir_, run_id); !definition) {
        Fault(dir / "workflow.json", definition.error());
      }
    }
    if (names.contains("state.json")) {
      auto state = load_run_state(runs_dir_, run_id);
      if (!state) {
        Fault(dir / "state.json", state.error());
      } else {
        if (state->run_id != run_id) Fault(dir / "state.json", "holds run " + state->run_id);
        // A run that ended is never written again.
        if (statuses_.contains(run_id) && IsTerminal(statuses_[run_id])) {
          Fault(dir / "state.json", "written again after the run ended");
        }
        runs_[run_id] = statuses_[run_id] = state->status;
      }
    }
    if (names.contains("interventions.json")) {
      std::vector<InterventionRequest> requests;
      auto read =
          json::ReadDocument(testing::ReadRaw(dir / "interventions.json"),
                             [&](json::Reader& r) { return read_intervention(r, requests); });
      if (!read) Fault(dir / "interventions.json", read.error());
    }
    if (names.contains("events.jsonl")) CheckLines(dir / "events.jsonl", {"type"});
  }

  const fs::path home_;
  const fs::path runs_dir_;
  std::vector<std::string>* faults_ = nullptr;
  std::map<std::string, FileIdentity> identities_;            // file -> as last read
  std::map<std::string, std::vector<std::string>> sessions_;  // file -> message ids
  std::map<std::string, std::set<std::string>> temporaries_seen_;  // dir -> temporary names
  std::map<std::string, WorkflowRunStatus> statuses_;         // run id -> as last read
  std::map<std::string, WorkflowRunStatus> runs_;             // this check's runs
  int temporaries_ = 0;
  int agent_temporaries_ = 0;
  int files_ = 0;
};

// Run directories without a state (the start was killed before its first
// save) and runs whose interventions.json is not the list in their
// state.json (a save was killed between its two files).
struct RunLeftovers {
  int without_state = 0;
  int stale_interventions = 0;
};

RunLeftovers CountRunLeftovers(const fs::path& home) {
  RunLeftovers counts;
  const fs::path runs_dir = workflow_store_paths(home).runs_dir;
  for (const fs::directory_entry& dir : fs::directory_iterator(runs_dir)) {
    auto state = load_run_state(runs_dir, dir.path().filename().string());
    if (!state) {
      ++counts.without_state;
      continue;
    }
    const fs::path interventions = dir.path() / "interventions.json";
    counts.stale_interventions +=
        !fs::exists(interventions) ||
        testing::ReadRaw(interventions) != write_interventions_pretty(state->pending_interventions);
  }
  return counts;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "  " + line + "\n";
  return text;
}

TEST(Crash, FilesReadAfterEveryKillAndARestartedProcessResumesEverything) {
  const int forced_kills = testing::Setting("VESK_CRASH_KILLS", 0);
  const int kills = forced_kills > 0 ? forced_kills : kDefaultKills;
  const uint32_t seed = static_cast<uint32_t>(testing::Setting("VESK_CRASH_SEED", 20261214));
  std::mt19937 random(seed);
  const Clock::time_point began = Clock::now();
  // Whether another child may be started for a kill.
  auto kill_again = [&](int killed) {
    if (killed >= kills) return false;
    if (forced_kills > 0 || killed < std::min(kLeastKills, kills)) return true;
    return Clock::now() - began < kKillBudget;
  };
  vesk::testing::TempDir home;
  StoreCheck check(home.path());
  std::vector<std::string> faults;

  // Every few children one is left to run to its end: it must finish its
  // recovery and its work, and its duration sets the span in which the
  // next ones are killed (the home grows, and with it the recovery).
  Clock::duration span{};
  int killed = 0, ended = 0, recovered = 0, most_temporaries = 0;
  for (int child = 0; kill_again(killed); ++child) {
    ASSERT_LT(child, kills * 4) << "children keep ending before the kill";
    std::optional<Clock::duration> kill_after;
    if (child % kUnkilledEvery != 0) {
      std::uniform_int_distribution<int64_t> delay(
          0, std::chrono::duration_cast<std::chrono::microseconds>(span).count());
      kill_after = std::chrono::microseconds(delay(random));
    }
    const ChildRun run =
        RunChild(home.path(), random(), kRoundsPerChild, kill_after);
    if (run.killed) {
      ++killed;
    } else {
      ASSERT_EQ(run.exit_code, 0) << "child " << child << " failed:\n" << run.err;
      ++ended;
      span = run.took;
    }
    recovered += run.out.find("recovered runs=") != std::string::npos;
    check.Run(faults);
    ASSERT_TRUE(faults.empty()) << "after child " << child << (run.killed ? " (killed)" : "")
                                << ":\n"
                                << Joined(faults);
    most_temporaries = std::max(most_temporaries, check.temporaries());
  }

  const double killing_seconds = std::chrono::duration<double>(Clock::now() - began).count();

  // A last child, left alone, recovers everything and ends every run. The
  // temporary files that kills left are made old first, and one young one
  // (a live writer's, as far as anyone can tell) is added.
  const int left_by_kills = check.temporaries();
  AgeTemporaries(home.path(), kStaleTemporaryAge + std::chrono::minutes(1));
  const fs::path young = home.path() / ".brellowick" / "agents" / std::string(kAgentNames[0]) /
                         "sessions" / ".vesk-tmp-00000000000000ff";
  testing::WriteRaw(young, "a live writer's");
  const ChildRun last = RunChild(home.path(), random(), 0, std::nullopt);
  ASSERT_EQ(last.exit_code, 0) << last.err;
  check.Run(faults);
  ASSERT_TRUE(faults.empty()) << "after the last child:\n" << Joined(faults);
  const std::string listed = "recovered runs=" + std::to_string(check.runs().size()) + " ";
  EXPECT_NE(last.out.find(listed), std::string::npos)
      << last.out << " but " << check.runs().size() << " runs";
  for (const auto& [run_id, status] : check.runs()) {
    EXPECT_TRUE(IsTerminal(status)) << run_id << " is " << run_status_text(status);
  }
  // The last child wrote into every agent directory: what dead writers left
  // there is gone, the young file is kept. Directories of runs that ended
  // earlier are not written again and keep theirs.
  EXPECT_EQ(check.agent_temporaries(), 1);
  EXPECT_TRUE(fs::exists(young));
  const RunLeftovers leftovers = CountRunLeftovers(home.path());
  std::printf(
      "kills %d in %.1f s, children ended by themselves %d, recoveries finished %d, runs %zu "
      "(%d directories without a state, %d stale interventions.json), files %d, "
      "temporary files at most %d, before the last child %d, after it %d, "
      "the last child %.1f s (seed %u)\n",
      killed, killing_seconds, ended, recovered, check.runs().size(), leftovers.without_state,
      leftovers.stale_interventions, check.files(), most_temporaries, left_by_kills,
      check.temporaries(), std::chrono::duration<double>(last.took).count(), seed);
}

}  // namespace
}  // namespace vesk::crash
