// The runtime's builder, the start of a run, and the operations on stored
// runs: inspect, list, submit, and the refusal of unusable run ids.
#include "core/workflow/runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/util/fs.h"
#include "runtime_test_support.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::Definition;
using testing::ReplaceAll;
using testing::RuntimeFixture;
using testing::ReadRaw;
using testing::Task;

// Takes a runtime through its life: building it, starting runs, and working on runs already on
// disk. Build checks the definitions and makes the store, start_run lays out a run directory and
// drives the loop, and the later operations go by the state.json found there, so a second runtime
// on the same home sees the first one's runs. A settable clock controls ids and timestamps, and a
// fault-injecting Env makes chosen file operations fail. In this definition a names a registered
// task, b carries its own, and c is a decision.
constexpr const char* kLinear = R"({"id":"lin","name":"Linear","nodes":[
    {"id":"a","kind":"task","task_id":"t1"},
    {"id":"b","kind":"task","task":{"id":"inline","target":{"type":"capabilities","value":["write"]},
      "prompt":"Write {{input.topic}}","output_key":"draft"}},
    {"id":"c","kind":"decision","condition":"draft","output_key":"verdict"}],
  "edges":[{"from":"a","to":"b","transition":{"type":"always"}},
           {"from":"b","to":"c","transition":{"type":"on_success"}}]})";
// kLinear's node a refers to this task by id, so kLinear has to be built together with it. The
// node has no output key of its own and takes research from here.
constexpr const char* kTask1 =
    R"({"id":"t1","target":{"type":"agent_id","value":"agent-1"},"prompt":"Research","output_key":"research"})";

// Forwards to the real file system; records the directories asked for and
// can refuse to create them.
class DirRecordingEnv : public FaultInjectingEnv {
 public:
  DirRecordingEnv() : FaultInjectingEnv(Env::Default()) {}
  std::expected<void, std::string> CreateDirAll(const fs::path& dir) override {
    // Recorded before the call is passed on, so a refused directory is in the list too.
    dirs.push_back(dir);
    return FaultInjectingEnv::CreateDirAll(dir);
  }
  std::vector<fs::path> dirs;
};

using WorkflowRuntimeBuild = RuntimeFixture;

TEST_F(WorkflowRuntimeBuild, RequiresATaskRunnerAndCreatesNothingWithout) {
  // The home lies below a regular file, so creating it must fail. Getting the runner message first
  // shows that build checks for a runner before it tries to create the store.
  const fs::path blocked = home_ / "file";
  std::ofstream(blocked) << "x";
  WorkflowRuntimeBuilder builder;
  builder.with_home(blocked / "home");
  auto runtime = builder.build();
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(runtime.error(), "WorkflowRuntimeBuilder requires a task runner.");

  // With a runner, the same home fails on the directory.
  auto with_runner = Builder().with_home(blocked / "home").build();
  ASSERT_FALSE(with_runner.has_value());
  EXPECT_EQ(with_runner.error(),
            "Failed to create workflow workspace: Not a directory (os error 20)");
}

TEST_F(WorkflowRuntimeBuild, StorePathsFollowTheHome) {
  DirRecordingEnv env;
  // The refusal keeps the first two builders, whose store would lie under the current directory,
  // from creating it. One call uses it up, so it is armed again for the second builder, and the
  // third build below goes through.
  env.FailNth(FaultInjectingEnv::Op::kCreateDirAll, 1, "refused");
  ScopedEnvForTesting scoped(&env);
  WorkflowRuntimeBuilder no_home;
  no_home.with_task_runner(runner_);
  EXPECT_EQ(no_home.build().error(), "Failed to create workflow workspace: refused");
  env.FailNth(FaultInjectingEnv::Op::kCreateDirAll, 1, "refused");
  WorkflowRuntimeBuilder empty_home;
  empty_home.with_home("").with_task_runner(runner_);
  EXPECT_EQ(empty_home.build().error(), "Failed to create workflow workspace: refused");
  ASSERT_EQ(env.dirs.size(), 2u);
  // No home gives a path starting with ./, an empty home one without it. fs::path compares element
  // by element, so the two expectations are different values even though both lead to the current
  // directory.
  EXPECT_EQ(env.dirs[0], fs::path("./.brellowick/workflows/runs"));
  EXPECT_EQ(env.dirs[1], fs::path(".brellowick/workflows/runs"));

  auto runtime = Builder().build();
  ASSERT_TRUE(runtime.has_value());
  EXPECT_EQ(runtime->workflows_dir(), home_ / ".brellowick" / "workflows");
  EXPECT_EQ(runtime->runs_dir(), home_ / ".brellowick" / "workflows" / "runs");
  EXPECT_TRUE(fs::is_directory(runtime->runs_dir()));
  EXPECT_TRUE(runtime->list_workflows().empty());
}

TEST_F(WorkflowRuntimeBuild, ChecksDefinitionsInIdOrderAndKeepsTheLastOfAnId) {
  const std::string bad_a =
      R"({"id":"a","name":"A","nodes":[{"id":"n","kind":"task","task_id":"nope"}]})";
  const std::string bad_b = R"({"id":"b","name":"B","nodes":[{"id":"j","kind":"join"}]})";
  const std::string good_a = R"({"id":"a","name":"A2"})";

  // b is added first, yet the message is about a: checking goes by id, not by order of adding, and
  // stops at the first bad definition.
  auto both_bad = Builder().with_workflow(Definition(bad_b)).with_workflow(Definition(bad_a)).build();
  EXPECT_EQ(both_bad.error(), "Workflow 'a' references unknown task 'nope'.");
  auto b_bad = Builder().with_workflow(Definition(bad_b)).with_workflow(Definition(good_a)).build();
  EXPECT_EQ(b_bad.error(), "Workflow 'b' join node 'j' must have at least one incoming edge.");

  // Adding the task makes the same definition pass; the later of two
  // definitions with one id replaces the earlier one unchecked.
  auto fixed = Builder()
                   .with_workflow(Definition(bad_a))
                   .with_task(Task(R"({"id":"nope","target":{"type":"agent_id","value":"x"},"prompt":"p"})"))
                   .build();
  EXPECT_TRUE(fixed.has_value());
  auto replaced = Builder().with_workflow(Definition(bad_a)).with_workflow(Definition(good_a)).build();
  ASSERT_TRUE(replaced.has_value());
  ASSERT_EQ(replaced->list_workflows().size(), 1u);
  EXPECT_EQ(replaced->list_workflows().at("a").name, "A2");

  // The later of two tasks with one id is the registered one.
  auto tasks = Builder()
                   .with_task(Task(R"({"id":"t","target":{"type":"agent_id","value":"x"},"prompt":"first"})"))
                   .with_task(Task(R"({"id":"t","target":{"type":"agent_id","value":"x"},"prompt":"second"})"))
                   .build();
  EXPECT_EQ(tasks->tasks().at("t").prompt, "second");
}

TEST_F(WorkflowRuntimeBuild, KeepsRunsOfEarlierRuntimes) {
  WorkflowRuntime first = Build({kLinear}, {kTask1});
  auto started = first.start_run(WorkflowRequest{"lin", json::Value::object()});
  ASSERT_TRUE(started.has_value()) << started.error();
  // Built without definitions, so what it knows of the run comes from the files under the shared
  // home. Listing and inspecting a run do not need its workflow to be registered.
  WorkflowRuntime second = Build({});
  auto runs = second.list_runs();
  ASSERT_TRUE(runs.has_value());
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].run_id, started->run_id);
  EXPECT_TRUE(second.inspect_run(started->run_id).has_value());
}

using WorkflowStart = RuntimeFixture;

TEST_F(WorkflowStart, UnknownWorkflowCreatesNothing) {
  WorkflowRuntime runtime = Build({kLinear}, {kTask1});
  for (const std::string id : {"nope", "LIN", " lin", "lin "}) {
    auto started = runtime.start_run(WorkflowRequest{id, json::Value::object()});
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "Workflow '" + id + "' not found.");
  }
  EXPECT_TRUE(fs::is_empty(runtime.runs_dir()));
}

TEST_F(WorkflowStart, LaysOutTheRunBeforeTheLoop) {
  WorkflowRuntime runtime = Build({kLinear}, {kTask1});
  // While the first task runs, nothing has saved the state since the start.
  std::string first_state;
  runner_->on_call = [&](const testing::ScriptedRunner::Call& call) {
    // Both a and b call the runner; the check for an empty string keeps the copy taken during a,
    // before the loop's first save.
    if (first_state.empty()) first_state = StoredState(call.context.run_id);
  };
  auto started = runtime.start_run(WorkflowRequest{"lin", json::Value("x")});
  ASSERT_TRUE(started.has_value()) << started.error();
  const std::string run = started->run_id;

  // The status is still pending although a is already running, which shows that the file dates
  // from the start. The output keys are settled by then: research from the registered task, draft
  // from the inline one, verdict from the decision node. The input is a plain string, so a run
  // input need not be an object.
  EXPECT_EQ(first_state, ReplaceAll(R"({"workflow_id":"lin","run_id":"$RUN","status":"pending",)"
      R"("created_at":1000,"updated_at":1000,"input":"x","context":{"values":{"input":"x"}},)"
      R"("node_states":{)"
      R"("a":{"node_id":"a","status":"pending","attempts":0,"started_at":null,"completed_at":null,"last_error":null,"output_key":"research","output":null,"activated_incoming":[],"session_id":null},)"
      R"("b":{"node_id":"b","status":"pending","attempts":0,"started_at":null,"completed_at":null,"last_error":null,"output_key":"draft","output":null,"activated_incoming":[],"session_id":null},)"
      R"("c":{"node_id":"c","status":"pending","attempts":0,"started_at":null,"completed_at":null,"last_error":null,"output_key":"verdict","output":null,"activated_incoming":[],"session_id":null}},)"
      R"("pending_interventions":[],"failed_nodes":[]})", "$RUN", run));

  // The snapshot is the registered definition as written, task_id and all.
  EXPECT_EQ(ReadRaw(RunDir(run) / "workflow.json"),
            write_definition_pretty(runtime.list_workflows().at("lin")));
  EXPECT_TRUE(fs::is_directory(RunDir(run) / "tasks"));
  ASSERT_EQ(run.rfind("wf-", 0), 0u);
  // The search starts at 3, just past wf-, so the rest of the id has to be digits alone.
  EXPECT_EQ(run.find_first_not_of("0123456789", 3), std::string::npos);
}

TEST_F(WorkflowStart, RequestWithoutInputStoresAnEmptyObject) {
  WorkflowRuntime runtime = Build({R"({"id":"w","name":"W"})"});
  auto started = runtime.start_run(WorkflowRequest{"w", json::Value::object()});
  ASSERT_TRUE(started.has_value());
  const WorkflowRunState state = LoadState(started->run_id);
  EXPECT_EQ(state.input, json::Value::object());
  EXPECT_EQ(state.context.values.at("input"), json::Value::object());
  EXPECT_EQ(state.status, WorkflowRunStatus::Completed);
}

// A run directory that already exists is never reused: the run takes the
// next clock reading instead, and the old files stay as they were.
TEST_F(WorkflowStart, NeverWritesIntoAnExistingRunDirectory) {
  WorkflowRuntime runtime = Build({R"({"id":"w","name":"W"})"});
  // Stop the clock just ahead of every id handed out so far; the next
  // readings are then taken, one by one, from there.
  const u128 next = unique_nanos() + 10;
  clock_.Set(next);
  for (u128 taken : {next, next + 1}) {
    const fs::path dir = runtime.runs_dir() / ("wf-" + u128_to_string(taken));
    fs::create_directories(dir);
    std::ofstream(dir / "state.json") << "precious";
  }
  auto started = runtime.start_run(WorkflowRequest{"w", json::Value::object()});
  ASSERT_TRUE(started.has_value()) << started.error();
  // With the clock standing still each reading is one higher than the last: next and next + 1 meet
  // existing directories, and next + 2 is free.
  EXPECT_EQ(started->run_id, "wf-" + u128_to_string(next + 2));
  for (u128 taken : {next, next + 1}) {
    const fs::path dir = runtime.runs_dir() / ("wf-" + u128_to_string(taken));
    EXPECT_EQ(ReadRaw(dir / "state.json"), "precious");
    EXPECT_FALSE(fs::exists(dir / "workflow.json"));
  }

  // Two runtimes on one home never share a run id either.
  WorkflowRuntime other = Build({R"({"id":"w","name":"W"})"});
  auto a = runtime.start_run(WorkflowRequest{"w", json::Value::object()});
  auto b = other.start_run(WorkflowRequest{"w", json::Value::object()});
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->run_id, b->run_id);
  // The ids are compared as strings, which follows the order of the numbers as long as both have
  // the same count of digits.
  EXPECT_LT(a->run_id, b->run_id);
}

TEST_F(WorkflowStart, FileFailuresEndTheStart) {
  // Built before the faulty Env is put in place, so build's own directory creation is neither
  // counted nor refused.
  WorkflowRuntime runtime = Build({R"({"id":"w","name":"W"})"});
  FaultInjectingEnv env(Env::Default());
  ScopedEnvForTesting scoped(&env);
  struct Case {
    FaultInjectingEnv::Op op;
    int n;
    std::string expected;
  };
  // n counts the calls of one kind within a single start. An existence check that fails ends the
  // start and is not taken to mean that the directory is free. The three file writes share one
  // message, and opening the event log has its own.
  const std::vector<Case> cases = {
      {FaultInjectingEnv::Op::kExists, 1, "Failed to create workflow run directory: no"},
      {FaultInjectingEnv::Op::kCreateDirAll, 1, "Failed to create workflow run directory: no"},
      {FaultInjectingEnv::Op::kCreateDirAll, 2, "Failed to create workflow directory: no"},
      {FaultInjectingEnv::Op::kNewWritableFile, 1, "Failed to write workflow state: no"},
      {FaultInjectingEnv::Op::kNewWritableFile, 2, "Failed to write workflow state: no"},
      {FaultInjectingEnv::Op::kNewWritableFile, 3, "Failed to write workflow state: no"},
      {FaultInjectingEnv::Op::kNewAppendableFile, 1, "Failed to open workflow event log: no"},
  };
  for (const Case& c : cases) {
    env.Reset();
    env.FailNth(c.op, c.n, "no");
    auto started = runtime.start_run(WorkflowRequest{"w", json::Value::object()});
    ASSERT_FALSE(started.has_value()) << c.expected;
    EXPECT_EQ(started.error(), c.expected);
  }
}

using WorkflowStoredRuns = RuntimeFixture;

TEST_F(WorkflowStoredRuns, RefusesRunIdsThatAreNotPlainNames) {
  WorkflowRuntime runtime = Build({});
  // A state file one level up must stay out of reach.
  std::ofstream(runtime.runs_dir().parent_path() / "state.json") << "{}";
  // The telling case is the double dot: joined below runs_dir it would reach the state.json
  // planted above. The last id has its length given, or the literal would end at the NUL and pass
  // as a plain name.
  for (const std::string& id : {std::string(""), std::string("."), std::string(".."),
                               std::string("../x"), std::string("a/b"), std::string("a\0b", 3)}) {
    // The message is taken from check_run_id, so the three operations are held to one wording.
    // submit_intervention must refuse the id before it looks for the intervention.
    auto expected = check_run_id(id).error();
    EXPECT_EQ(runtime.inspect_run(id).error(), expected);
    EXPECT_EQ(runtime.resume_run(id).error(), expected);
    EXPECT_EQ(runtime.submit_intervention(id, "int-1", "retry").error(), expected);
  }
  EXPECT_TRUE(fs::is_empty(runtime.runs_dir()));
}

TEST_F(WorkflowStoredRuns, ListingOrderAndUnreadableRuns) {
  WorkflowRuntime runtime = Build({R"({"id":"w","name":"W"})"});
  auto run = runtime.start_run(WorkflowRequest{"w", json::Value::object()});
  ASSERT_TRUE(run.has_value());
  const WorkflowRunState stored = LoadState(run->run_id);
  // Saves a copy of a real state under a directory whose name may differ from the run_id inside.
  // The listing sorts by the run_id and breaks ties by the directory name.
  auto place = [&](const std::string& dir, const std::string& run_id, u128 created_at = 1) {
    WorkflowRunState state = stored;
    state.run_id = run_id;
    state.created_at = created_at;
    ASSERT_TRUE(save_run_state(runtime.runs_dir(), dir, state).has_value());
  };
  place("b", "a");    // listed by its state's run_id ...
  place("a0", "a0");  // ... so before this one
  place("c1", "c", 11);  // two states with the same run_id keep directory order
  place("c0", "c", 10);
  fs::create_directories(runtime.runs_dir() / "empty");
  fs::create_directories(runtime.runs_dir() / "broken");
  std::ofstream(runtime.runs_dir() / "broken" / "state.json") << "{";
  std::ofstream(runtime.runs_dir() / "plain-file") << "x";
  fs::create_directory_symlink(runtime.runs_dir() / "b", runtime.runs_dir() / "link");

  auto runs = runtime.list_runs();
  ASSERT_TRUE(runs.has_value()) << runs.error();
  // Four placed runs plus the started one. The listing passes over a directory without a state, a
  // state that does not parse, a plain file and a link to a directory; following the link would
  // have listed run a twice.
  ASSERT_EQ(runs->size(), 5u);
  EXPECT_EQ((*runs)[0].run_id, "a");
  EXPECT_EQ((*runs)[1].run_id, "a0");
  EXPECT_EQ((*runs)[2].run_id, "c");
  EXPECT_EQ((*runs)[2].created_at, 10u);  // directory c0
  EXPECT_EQ((*runs)[3].run_id, "c");
  EXPECT_EQ((*runs)[3].created_at, 11u);  // directory c1
  EXPECT_EQ((*runs)[4].run_id, run->run_id);

  EXPECT_EQ(runtime.inspect_run("empty").error().rfind("Failed to read workflow file: ", 0), 0u);
  EXPECT_EQ(runtime.inspect_run("broken").error(),
            "Failed to parse workflow file: EOF while parsing an object at line 1 column 1");

  // A missing runs directory is an error, not an empty list.
  fs::remove_all(runtime.runs_dir());
  EXPECT_EQ(runtime.list_runs().error(),
            "Failed to read workflow runs: No such file or directory (os error 2)");
}

TEST_F(WorkflowStoredRuns, ListWorkflowsInIdOrder) {
  WorkflowRuntime runtime = Build({R"({"id":"b","name":"B"})", R"({"id":"a","name":"A"})"});
  // b is registered first but listed second. Each element is a JSON string that itself holds a
  // definition's JSON, hence the escaped quotes. Members left out of the definition are written
  // with their defaults: empty lists, and null for the policies.
  EXPECT_EQ(definition_list_to_json(runtime.list_workflows()),
            R"(["{\"id\":\"a\",\"name\":\"A\",\"nodes\":[],\"edges\":[],\"retry_policy\":null,\"failure_policy\":null}",)"
            R"("{\"id\":\"b\",\"name\":\"B\",\"nodes\":[],\"edges\":[],\"retry_policy\":null,\"failure_policy\":null}"])");
}

TEST_F(WorkflowStoredRuns, SubmitRecordsTheReplyOnly) {
  WorkflowRuntime runtime = Build(
      {R"({"id":"g","name":"G","nodes":[{"id":"gate","kind":"human_gate","prompt":"ok?"}]})"});
  auto started = runtime.start_run(WorkflowRequest{"g", json::Value::object()});
  ASSERT_TRUE(started.has_value());
  const std::string run = started->run_id;
  WorkflowRunState before = LoadState(run);
  ASSERT_EQ(before.pending_interventions.size(), 1u);
  const std::string id = before.pending_interventions[0].id;
  const std::string events_before = ReadRaw(RunDir(run) / "events.jsonl");

  // Moved so that the stored times tell which call wrote them: 5000 for the first reply, 6000 for
  // the second.
  clock_.Set(5000);
  auto not_found = runtime.submit_intervention(run, "int-0", "yes");
  EXPECT_EQ(not_found.error(), "Intervention 'int-0' not found for run '" + run + "'.");
  EXPECT_EQ(LoadState(run), before);

  auto submitted = runtime.submit_intervention(run, id, "retry");
  ASSERT_TRUE(submitted.has_value()) << submitted.error();
  // Starting from the earlier state and changing five fields shows that the rest is untouched, the
  // paused status included. Even the text "retry" is just recorded here; nothing is run again.
  WorkflowRunState expected = before;
  expected.pending_interventions[0].response = "retry";
  expected.pending_interventions[0].status = InterventionStatus::Resolved;
  expected.pending_interventions[0].resolved_at = 5000;
  expected.updated_at = 5000;
  EXPECT_EQ(*submitted, expected);
  EXPECT_EQ(StoredState(run), run_state_to_json(expected));

  // Again, without a response: still the same request, its reply replaced.
  clock_.Set(6000);
  auto again = runtime.submit_intervention(run, id, std::nullopt);
  ASSERT_TRUE(again.has_value());
  // A request that is already resolved is not refused. Leaving out the response clears the earlier
  // "retry", and resolved_at moves from 5000 to 6000.
  EXPECT_EQ(again->pending_interventions[0].response, std::nullopt);
  EXPECT_EQ(again->pending_interventions[0].resolved_at, 6000u);
  EXPECT_EQ(again->status, WorkflowRunStatus::Paused);
  EXPECT_EQ(ReadRaw(RunDir(run) / "events.jsonl"), events_before);

  // wf-none is a plain name and passes the id check, so the failure comes from reading its
  // state.json.
  EXPECT_EQ(runtime.submit_intervention("wf-none", id, "x").error(),
            "Failed to read workflow file: No such file or directory (os error 2)");
}

// A run directory whose state.json names another run (copied or edited by
// hand) is still read, but no request saves into it: the run loop would
// otherwise write the other run's files.
TEST_F(WorkflowStoredRuns, StateNamingAnotherRunIsNeverSaved) {
  WorkflowRuntime runtime = Build(
      {R"({"id":"g","name":"G","nodes":[{"id":"gate","kind":"human_gate","prompt":"ok?"}]})"});
  auto a = runtime.start_run(WorkflowRequest{"g", json::Value::object()});
  auto b = runtime.start_run(WorkflowRequest{"g", json::Value::object()});
  ASSERT_TRUE(a.has_value() && b.has_value());
  // From here a's directory holds b's state: the path names a while the file names b.
  fs::copy_file(RunDir(b->run_id) / "state.json", RunDir(a->run_id) / "state.json",
                fs::copy_options::overwrite_existing);
  const WorkflowRunState copied = LoadState(a->run_id);
  ASSERT_EQ(copied.run_id, b->run_id);
  // Collects six files, three for each run, since a wrong save could hit either the directory
  // asked for or the one named in the state.
  auto files = [&] {
    std::vector<std::string> bytes;
    for (const std::string& run : {a->run_id, b->run_id}) {
      for (const char* name : {"state.json", "interventions.json", "events.jsonl"}) {
        bytes.push_back(ReadRaw(RunDir(run) / name));
      }
    }
    return bytes;
  };
  const std::vector<std::string> before = files();

  // A save at this time would store a different updated_at, so it would show in the comparison of
  // bytes.
  clock_.Set(9000);
  const std::string refused =
      "Failed to load run '" + a->run_id + "': its state.json names run '" + b->run_id + "'.";
  EXPECT_EQ(runtime.resume_run(a->run_id).error(), refused);
  // The intervention id exists in the copied state, so the refusal is due to the run name and not
  // to an unknown request.
  EXPECT_EQ(runtime.submit_intervention(a->run_id, copied.pending_interventions.at(0).id, "yes")
                .error(),
            refused);
  EXPECT_EQ(files(), before);

  // Reading stays as it was: inspect answers the state as stored, and the
  // listing shows both directories.
  EXPECT_EQ(runtime.inspect_run(a->run_id), copied);
  auto runs = runtime.list_runs();
  ASSERT_TRUE(runs.has_value());
  ASSERT_EQ(runs->size(), 2u);
  // Both entries carry b's run id, as the listing reports the id in the state and not the
  // directory name.
  EXPECT_EQ((*runs)[0].run_id, b->run_id);
  EXPECT_EQ((*runs)[1].run_id, b->run_id);
}

}  // namespace
}  // namespace vesk
