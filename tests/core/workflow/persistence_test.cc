/*
 * Exercises the on-disk store for workflow runs in a temporary home: state, pending interventions,
 * definition and event log are saved, compared byte for byte with what the writers return, and
 * loaded again where a loader exists. Failure messages are matched as text, so the wording and the
 * order of the checks behind it are fixed here. Failures come either from real files and
 * directories or from a fault-injecting Env put in place by ScopedEnvForTesting, which must be set
 * up before the store call it is to affect. A second Env wrapper counts calls, to show that a
 * refused run id reaches no file operation.
 */
#include "core/workflow/persistence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "core/util/fs.h"
#include "core/workflow/reading.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

using testing::ReadRaw;

// Replaces the whole file with exactly these bytes; binary mode prevents newline translation, and
// bad UTF-8 passes through unchanged. The parent directory must already exist, because ofstream
// creates none.
void Spit(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Every path under `root`, to see that nothing was created.
std::set<std::string> Tree(const fs::path& root) {
  // Directory iteration has no fixed order, so a sorted set is what lets two snapshots be compared
  // with ==. Directories are included as well as files, but contents are not.
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    paths.insert(entry.path().string());
  }
  return paths;
}

// Forwards to the real file system and counts the calls.
class CountingEnv : public Env {
 public:
  int calls() const { return calls_; }

  // Each override has to count before it forwards: a call that then fails is still counted, and an
  // override that skipped the count would let a file access slip past the check for zero calls.
  std::expected<void, std::string> CreateDirAll(const fs::path& dir) override {
    ++calls_;
    return Env::Default()->CreateDirAll(dir);
  }
  std::expected<std::unique_ptr<SequentialFile>, std::string> NewSequentialFile(
      const fs::path& file) override {
    ++calls_;
    return Env::Default()->NewSequentialFile(file);
  }
  std::expected<std::unique_ptr<WritableFile>, std::string> NewWritableFile(
      const fs::path& file) override {
    ++calls_;
    return Env::Default()->NewWritableFile(file);
  }
  std::expected<std::unique_ptr<WritableFile>, std::string> NewExclusiveFile(
      const fs::path& file) override {
    ++calls_;
    return Env::Default()->NewExclusiveFile(file);
  }
  std::expected<std::unique_ptr<WritableFile>, std::string> NewAppendableFile(
      const fs::path& file) override {
    ++calls_;
    return Env::Default()->NewAppendableFile(file);
  }
  std::expected<bool, std::string> Exists(const fs::path& path) override {
    ++calls_;
    return Env::Default()->Exists(path);
  }
  bool IsDirectory(const fs::path& path) override {
    ++calls_;
    return Env::Default()->IsDirectory(path);
  }
  std::expected<std::unique_ptr<DirReader>, std::string> OpenDir(const fs::path& dir) override {
    ++calls_;
    return Env::Default()->OpenDir(dir);
  }
  std::expected<void, std::string> RemoveFile(const fs::path& file) override {
    ++calls_;
    return Env::Default()->RemoveFile(file);
  }
  std::expected<void, std::string> ReplaceFile(const fs::path& from, const fs::path& to) override {
    ++calls_;
    return Env::Default()->ReplaceFile(from, to);
  }
  std::expected<std::optional<uint32_t>, std::string> FilePermissions(
      const fs::path& file) override {
    ++calls_;
    return Env::Default()->FilePermissions(file);
  }
  std::expected<uint32_t, std::string> NewFilePermissions(const fs::path& dir) override {
    ++calls_;
    return Env::Default()->NewFilePermissions(dir);
  }
  std::expected<FileIdentity, std::string> Stat(const fs::path& path) override {
    ++calls_;
    return Env::Default()->Stat(path);
  }

 private:
  std::atomic<int> calls_{0};
};

// Builds the same state for the same arguments, with no clock or counter, so a test can call it
// again to get the expected value. `interventions` sets how many requests are pending: 2 gives
// int-0 and int-1, and the default 0 leaves the list empty.
WorkflowRunState MakeState(const std::string& run_id, int interventions = 0) {
  WorkflowRunState s;
  s.workflow_id = "w";
  s.run_id = run_id;
  s.status = WorkflowRunStatus::Running;
  s.created_at = 1;
  s.updated_at = 2;
  s.input = json::Value::object();
  insert_input_key(s.context.values, json::Value::object());
  for (int k = 0; k < interventions; ++k) {
    InterventionRequest request;
    request.id = "int-" + std::to_string(k);
    request.workflow_id = "w";
    request.run_id = run_id;
    request.node_id = "g";
    request.prompt = "ok?";
    request.reason = "human_gate";
    s.pending_interventions.push_back(request);
  }
  return s;
}

// googletest builds a new fixture object for each test, so no run carries over. Only the path of
// the runs directory is computed here; a test that places files by hand must create the directory
// first.
class WorkflowStoreTest : public ::testing::Test {
 protected:
  WorkflowStoreTest() : runs_dir_(workflow_store_paths(home_.path()).runs_dir) {}

  // Must stay declared above runs_dir_: members are initialised in declaration order, and the
  // constructor reads home_.path() to compute runs_dir_.
  testing::TempDir home_;
  fs::path runs_dir_;
};

TEST(WorkflowStorePaths, Joins) {
  EXPECT_EQ(workflow_store_paths("/h").workflows_dir, fs::path("/h/.brellowick/workflows"));
  EXPECT_EQ(workflow_store_paths("/h").runs_dir, fs::path("/h/.brellowick/workflows/runs"));
  EXPECT_EQ(workflow_store_paths("/h/").runs_dir, fs::path("/h/.brellowick/workflows/runs"));
  EXPECT_EQ(workflow_store_paths("").runs_dir, fs::path(".brellowick/workflows/runs"));
  // Compared as text because fs::path equality works on path elements; the string shows that the
  // leading "./" is kept and not normalised away.
  EXPECT_EQ(workflow_store_paths(".").runs_dir.string(), "./.brellowick/workflows/runs");
}

TEST_F(WorkflowStoreTest, SavesAndLoadsState) {
  const WorkflowRunState s = MakeState("wf-1", 1);
  // The run directory and its ancestors do not exist yet.
  ASSERT_TRUE(save_run_state(runs_dir_, "wf-1", s));
  // The expected bytes come straight from the writer, so the file may hold nothing beyond them,
  // not even a final newline.
  EXPECT_EQ(ReadRaw(runs_dir_ / "wf-1" / "state.json"), write_run_state_pretty(s));
  EXPECT_EQ(ReadRaw(runs_dir_ / "wf-1" / "interventions.json"),
            write_interventions_pretty(s.pending_interventions));
  auto loaded = load_run_state(runs_dir_, "wf-1");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, s);

  // A shorter state rewrites the file whole, without remains.
  ASSERT_TRUE(save_run_state(runs_dir_, "wf-1", MakeState("wf-1")));
  EXPECT_EQ(ReadRaw(runs_dir_ / "wf-1" / "state.json"), write_run_state_pretty(MakeState("wf-1")));
  // An empty list still rewrites the file, as the two characters "[]"; the old request would
  // otherwise stay on disk after it was settled.
  EXPECT_EQ(ReadRaw(runs_dir_ / "wf-1" / "interventions.json"), "[]");

  // A deleted run directory is made again.
  fs::remove_all(runs_dir_);
  ASSERT_TRUE(save_run_state(runs_dir_, "wf-1", s));
  EXPECT_TRUE(load_run_state(runs_dir_, "wf-1"));

  // The directory comes from the run id argument.
  ASSERT_TRUE(save_run_state(runs_dir_, "other", s));
  // The saved state still carries run id "wf-1", so saving does not demand that directory and
  // state agree. ListsRuns builds on this.
  EXPECT_TRUE(fs::exists(runs_dir_ / "other" / "state.json"));
}

TEST_F(WorkflowStoreTest, LoadFailures) {
  auto missing = load_run_state(runs_dir_, "nope");
  ASSERT_FALSE(missing);
  // Neither the run directory nor the runs directory exists yet; both cases surface as the
  // system's plain not-found error behind the read prefix.
  EXPECT_EQ(missing.error(), "Failed to read workflow file: No such file or directory (os error 2)");

  fs::create_directories(runs_dir_ / "r");
  Spit(runs_dir_ / "r" / "state.json", "");
  auto empty = load_run_state(runs_dir_, "r");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(),
            "Failed to parse workflow file: EOF while parsing a value at line 1 column 0");

  // Bad UTF-8 is a read failure, not a parse failure.
  Spit(runs_dir_ / "r" / "state.json", "{\"workflow_id\":\"\xFF\"}");
  // Apart from the byte 0xFF, which can occur nowhere in UTF-8, the text is well-formed JSON. The
  // read prefix therefore shows that the encoding is checked before parsing.
  auto bad = load_run_state(runs_dir_, "r");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Failed to read workflow file: stream did not contain valid UTF-8");
}

TEST_F(WorkflowStoreTest, WriteFailures) {
  FaultInjectingEnv env(Env::Default());
  // Declared after env so that it is destroyed first, while the Env it was given still exists.
  ScopedEnvForTesting scoped(&env);
  const WorkflowRunState s = MakeState("r", 1);

  // Makes the first call of this operation fail with the given text, which must come out behind
  // the store's own prefix.
  env.FailNth(FaultInjectingEnv::Op::kCreateDirAll, 1, "disk gone");
  auto dir = save_run_state(runs_dir_, "r", s);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "Failed to create workflow directory: disk gone");

  env.Reset();
  env.FailNth(FaultInjectingEnv::Op::kNewWritableFile, 1, "no space");
  auto state = save_run_state(runs_dir_, "r", s);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), "Failed to write workflow state: no space");
  // The failure on state.json ends the save, so the second file is never begun. Neither case so
  // far has written it, which makes its absence meaningful.
  EXPECT_FALSE(fs::exists(runs_dir_ / "r" / "interventions.json"));

  // state.json written, interventions.json not: the first error is the
  // result and the earlier file stays.
  env.Reset();
  // Each file is put in place by a replace step, state.json first. Failing the second replace
  // therefore lets state.json through and stops interventions.json.
  env.FailNth(FaultInjectingEnv::Op::kReplaceFile, 2, "no space");
  auto interventions = save_run_state(runs_dir_, "r", s);
  ASSERT_FALSE(interventions);
  EXPECT_EQ(interventions.error(), "Failed to write workflow state: no space");
  EXPECT_EQ(ReadRaw(runs_dir_ / "r" / "state.json"), write_run_state_pretty(s));
  EXPECT_FALSE(fs::exists(runs_dir_ / "r" / "interventions.json"));
}

TEST_F(WorkflowStoreTest, RunDirectoryAndDefinition) {
  ASSERT_TRUE(create_run_directory(runs_dir_, "wf-9"));
  EXPECT_TRUE(fs::is_directory(runs_dir_ / "wf-9" / "tasks"));
  ASSERT_TRUE(create_run_directory(runs_dir_, "wf-9"));  // existing is fine

  auto definition = read_workflow_definition(
      R"({"id":"w","name":"W","nodes":[{"id":"a","kind":"human_gate","prompt":"ok?"}]})");
  ASSERT_TRUE(definition);
  ASSERT_TRUE(save_run_definition(runs_dir_, "wf-9", *definition));
  const std::string text = ReadRaw(runs_dir_ / "wf-9" / "workflow.json");
  EXPECT_EQ(text, write_definition_pretty(*definition));
  // The definition file ends at its closing brace, with no newline after it.
  EXPECT_EQ(text.back(), '}');
  auto loaded = load_run_definition(runs_dir_, "wf-9");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, *definition);

  auto missing = load_run_definition(runs_dir_, "wf-8");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to read workflow file: No such file or directory (os error 2)");
  Spit(runs_dir_ / "wf-9" / "workflow.json", R"({"id":"w"})");
  auto broken = load_run_definition(runs_dir_, "wf-9");
  ASSERT_FALSE(broken);
  // The text {"id":"w"} is 10 characters long, and the missing field is noticed only at the
  // closing brace, hence column 10.
  EXPECT_EQ(broken.error(), "Failed to parse workflow file: missing field `name` at line 1 column 10");

  fs::create_directories(runs_dir_);
  Spit(runs_dir_ / "file", "");
  // A regular file already holds the name the directory needs. Only the prefix is compared, since
  // the rest is the system's wording; rfind with position 0 can match nowhere but at the start.
  auto blocked = create_run_directory(runs_dir_, "file");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().rfind("Failed to create workflow run directory: ", 0), 0u)
      << blocked.error();
}

TEST_F(WorkflowStoreTest, EventLog) {
  std::vector<WorkflowEvent> events;
  const WorkflowEvent first{WorkflowEvent::WorkflowStarted{"w", "r"}};
  // The message holds a newline, quotes and a carriage return, which must be escaped for the log
  // to keep one event per line.
  const WorkflowEvent second{WorkflowEvent::NodeFailed{"n", "line one\nline \"two\"\r"}};
  ASSERT_TRUE(record_event(runs_dir_, "r", events, first));
  EXPECT_EQ(ReadRaw(runs_dir_ / "r" / "events.jsonl"), write_event_compact(first) + "\n");
  ASSERT_TRUE(append_run_event(runs_dir_, "r", events, second));
  const std::string log = ReadRaw(runs_dir_ / "r" / "events.jsonl");
  EXPECT_EQ(log, write_event_compact(first) + "\n" + write_event_compact(second) + "\n");
  // Two events give two newlines, both line ends; a third would mean the newline inside the
  // message was written raw and split its event.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
  EXPECT_EQ(log.find('\r'), std::string::npos);
  EXPECT_EQ(events, (std::vector<WorkflowEvent>{first, second}));

  // The plain append writes the line and has no list.
  ASSERT_TRUE(append_run_event(runs_dir_, "r", first));
  EXPECT_EQ(ReadRaw(runs_dir_ / "r" / "events.jsonl"), log + write_event_compact(first) + "\n");
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(WorkflowStoreTest, FailedAppendLeavesTheListAlone) {
  FaultInjectingEnv env(Env::Default());
  ScopedEnvForTesting scoped(&env);
  const WorkflowEvent event{WorkflowEvent::NodeReady{"n"}};
  struct Fault {
    FaultInjectingEnv::Op op;
    std::string expected;
  };
  // The prefix names the stage that failed. Append and close share one, since an error in either
  // means the line cannot be counted as written.
  const Fault faults[] = {
      {FaultInjectingEnv::Op::kCreateDirAll, "Failed to create workflow event directory: boom"},
      {FaultInjectingEnv::Op::kNewAppendableFile, "Failed to open workflow event log: boom"},
      {FaultInjectingEnv::Op::kAppend, "Failed to append workflow event: boom"},
      {FaultInjectingEnv::Op::kClose, "Failed to append workflow event: boom"},
  };
  for (const Fault& fault : faults) {
    env.Reset();
    env.FailNth(fault.op, 1, "boom");
    // A new list for each fault, so that finding it empty afterwards shows the event is listed
    // only once its line has been logged.
    std::vector<WorkflowEvent> events;
    auto result = record_event(runs_dir_, "r", events, event);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), fault.expected);
    EXPECT_TRUE(events.empty());
  }
  // An interrupted close counts as written: the line went to the system,
  // and appending it again could double it.
  env.Reset();
  // The same operation fails as in the last table row, but with the system's text for EINTR, and
  // that text alone turns the result into success.
  env.FailNth(FaultInjectingEnv::Op::kClose, 1, os_error_text(EINTR));
  std::vector<WorkflowEvent> events;
  ASSERT_TRUE(record_event(runs_dir_, "r", events, event));
  EXPECT_EQ(events, std::vector<WorkflowEvent>{event});
}

TEST_F(WorkflowStoreTest, EventSink) {
  class Sink : public WorkflowEventSink {
   public:
    std::expected<void, std::string> emit(const WorkflowEvent& event) override {
      // Recorded before the refusal, so `seen` counts deliveries and not acceptances: one accepted
      // and one refused event make 2.
      seen.push_back(event);
      if (fail) return std::unexpected(std::string("sink refused"));
      return {};
    }
    std::vector<WorkflowEvent> seen;
    bool fail = false;
  } sink;
  std::vector<WorkflowEvent> events;
  const WorkflowEvent event{WorkflowEvent::NodeSkipped{"n"}};
  ASSERT_TRUE(record_event(runs_dir_, "r", events, event, &sink));
  EXPECT_EQ(sink.seen, std::vector<WorkflowEvent>{event});

  // The sink's error is the result; the event is already logged and listed.
  sink.fail = true;
  auto refused = record_event(runs_dir_, "r", events, event, &sink);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "sink refused");
  EXPECT_EQ(events.size(), 2u);
  const std::string log = ReadRaw(runs_dir_ / "r" / "events.jsonl");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);

  // Nothing reaches the sink when the append fails.
  FaultInjectingEnv env(Env::Default());
  ScopedEnvForTesting scoped(&env);
  env.FailNth(FaultInjectingEnv::Op::kNewAppendableFile, 1, "boom");
  // With the sink willing again, only the append can cause the failure below, and `seen` staying
  // at 2 shows the sink was not called.
  sink.fail = false;
  ASSERT_FALSE(record_event(runs_dir_, "r", events, event, &sink));
  EXPECT_EQ(sink.seen.size(), 2u);
}

TEST_F(WorkflowStoreTest, RefusedRunIdsTouchNoFile) {
  // A run directory next to the runs directory that a bad id would reach.
  fs::create_directories(runs_dir_ / "ok");
  fs::create_directories(runs_dir_.parent_path() / "x");
  Spit(runs_dir_.parent_path() / "x" / "state.json", write_run_state_pretty(MakeState("x")));
  Spit(runs_dir_.parent_path() / "x" / "workflow.json", R"({"id":"w","name":"W"})");
  // Taken after the setup, so that any later difference comes from the store calls.
  const std::set<std::string> before = Tree(home_.path());

  CountingEnv env;
  ScopedEnvForTesting scoped(&env);
  const WorkflowRunState state = MakeState("../x");
  auto definition = read_workflow_definition(R"({"id":"w","name":"W"})");
  ASSERT_TRUE(definition);
  // Joined to the runs directory, "" and "." would name that directory itself, ".." its parent,
  // and "/abs" would discard the base altogether. The explicit length 3 keeps the embedded NUL,
  // where a plain literal would end at "a".
  const std::string ids[] = {"", ".", "..", "../x", "a/b", "/abs", std::string("a\0b", 3), "x/"};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    auto check = check_run_id(id);
    ASSERT_FALSE(check);
    // Each operation must report this same reason behind its own prefix, so the wording of the
    // rule is needed only once.
    const std::string why = check.error();

    auto dir = create_run_directory(runs_dir_, id);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error(), "Failed to create workflow run directory: " + why);
    auto saved_def = save_run_definition(runs_dir_, id, *definition);
    ASSERT_FALSE(saved_def);
    EXPECT_EQ(saved_def.error(), "Failed to create workflow directory: " + why);
    auto loaded_def = load_run_definition(runs_dir_, id);
    ASSERT_FALSE(loaded_def);
    EXPECT_EQ(loaded_def.error(), "Failed to read workflow file: " + why);
    auto saved = save_run_state(runs_dir_, id, state);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Failed to create workflow directory: " + why);
    auto loaded = load_run_state(runs_dir_, id);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "Failed to read workflow file: " + why);
    std::vector<WorkflowEvent> events;
    auto appended = record_event(runs_dir_, id, events, {WorkflowEvent::NodeReady{"n"}});
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error(), "Failed to create workflow event directory: " + why);
    EXPECT_TRUE(events.empty());
  }
  // A state whose own run id escapes is refused when saved under it.
  EXPECT_FALSE(save_run_state(runs_dir_, state.run_id, state));
  // Covers the whole loop and the save above: the id is checked before the first Env call, even
  // before a directory is created.
  EXPECT_EQ(env.calls(), 0);
  EXPECT_EQ(Tree(home_.path()), before);

  EXPECT_EQ(check_run_id("../x").error(),
            "invalid run id \"../x\": a run id must be a single plain directory name");
  EXPECT_EQ(check_run_id(std::string("a\0b", 3)).error(),
            "invalid run id \"a\\u0000b\": a run id must be a single plain directory name");
  EXPECT_TRUE(check_run_id("wf-1700000000000000000"));
  // Only "." and ".." are special as names; three dots or a leading dot make an ordinary directory
  // name.
  EXPECT_TRUE(check_run_id("..."));
  EXPECT_TRUE(check_run_id(".hidden"));
}

TEST_F(WorkflowStoreTest, ListsRuns) {
  auto missing = list_run_states(runs_dir_);
  ASSERT_FALSE(missing);
  // A missing runs directory is an error, while an existing empty one gives an empty list.
  EXPECT_EQ(missing.error(), "Failed to read workflow runs: No such file or directory (os error 2)");

  fs::create_directories(runs_dir_);
  auto empty = list_run_states(runs_dir_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(save_run_state(runs_dir_, "a0", MakeState("a0")));
  ASSERT_TRUE(save_run_state(runs_dir_, "b", MakeState("a")));    // listed by its own id
  ASSERT_TRUE(save_run_state(runs_dir_, "c", MakeState("same")));
  ASSERT_TRUE(save_run_state(runs_dir_, "d", MakeState("same")));
  // This entry and the next ones must be passed over without failing the listing: no state.json,
  // unparsable state, a plain file with valid state text, and a symlink that would otherwise list
  // a0 twice.
  fs::create_directories(runs_dir_ / "no-state");
  fs::create_directories(runs_dir_ / "broken");
  Spit(runs_dir_ / "broken" / "state.json", "{");
  Spit(runs_dir_ / "plain-file", write_run_state_pretty(MakeState("plain")));
  fs::create_directory_symlink(runs_dir_ / "a0", runs_dir_ / "link");

  auto listed = list_run_states(runs_dir_);
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> ids;
  for (const auto& state : *listed) ids.push_back(state.run_id);
  // Sorted by the run id inside the state, not by directory: "a" lies in directory b yet precedes
  // "a0". Equal ids from c and d both stay.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "a0", "same", "same"}));

  FaultInjectingEnv env(Env::Default());
  ScopedEnvForTesting scoped(&env);
  // Opening the directory and taking an entry are told apart; either ends
  // the listing with no partial list.
  const std::pair<FaultInjectingEnv::Op, std::string> faults[] = {
      {FaultInjectingEnv::Op::kListDir, "Failed to read workflow runs: gone"},
      {FaultInjectingEnv::Op::kReadDir, "Failed to iterate workflow runs: gone"},
  };
  for (const auto& [op, expected] : faults) {
    // The third read fails after two of the eight entries have been taken, so a partial list could
    // exist by then; opening the directory happens once, hence 1.
    env.FailNth(op, op == FaultInjectingEnv::Op::kReadDir ? 3 : 1, "gone");
    auto failed = list_run_states(runs_dir_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), expected);
  }
}

}  // namespace
}  // namespace vesk
