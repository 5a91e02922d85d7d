// Saving a run's state part by part must write what the whole writer writes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/util/fs.h"
#include "core/workflow/persistence.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

using json::Value;
using vesk::testing::ReadRaw;

// The output key is the same as the id; the rest stays at its defaults until a change sets it.
NodeRunState Node(const std::string& id) {
  NodeRunState node;
  node.node_id = id;
  node.output_key = id;
  return node;
}

// Fills in what a gate request shows to the user and leaves response and resolved_at unset, so
// that a later change can answer it.
InterventionRequest Request(const std::string& id) {
  InterventionRequest request;
  request.id = id;
  request.node_id = "a";
  request.prompt = "Go on?";
  request.reason = "human_gate";
  request.created_at = 5;
  return request;
}

// Changes to a run's state, one after the other, touching every part and
// every way a value can change while comparing equal under operator==.
std::vector<std::pair<std::string, std::function<void(WorkflowRunState&)>>> Changes() {
  // The order matters, because each change works on the state left by those before it: the float
  // step dereferences the output that "a completes" stored, and the answer step indexes the
  // request pushed one step earlier.
  return {
      {"nothing yet", [](WorkflowRunState&) {}},
      {"ids, times and input",
       [](WorkflowRunState& s) {
         s.workflow_id = "w";
         s.run_id = "wf-1";
         // The cast comes before the shift because an int cannot be shifted by 100 bits. The
         // result does not fit in 64 bits, so a writer that narrows the time would show up.
         s.created_at = (static_cast<u128>(1) << 100) + 7;
         s.updated_at = 9;
         s.input = Value::parse(R"({"topic":"tides","n":[1,2.5,{}]})");
       }},
      {"first nodes", [](WorkflowRunState& s) {
         // The ids are inserted out of order, and one contains a quote, so the key has to be both
         // sorted into place and escaped.
         for (const char* id : {"b", "a", "c\"d"}) s.node_states[id] = Node(id);
       }},
      {"a runs",
       [](WorkflowRunState& s) {
         NodeRunState& a = s.node_states["a"];
         a.status = NodeRunStatus::Running;
         a.attempts = 1;
         a.started_at = 11;
         a.session_id = "wf-1-a-attempt-1";
       }},
      {"a completes",
       [](WorkflowRunState& s) {
         NodeRunState& a = s.node_states["a"];
         a.status = NodeRunStatus::Completed;
         a.completed_at = 12;
         // The text holds a letter outside ASCII, a line break and quotes, each of which can come
         // out differently if two writers escape differently.
         a.output = Value::parse(R"({"content":"é\n\"x\"","attempt":1})");
         a.activated_incoming = {"b", "b"};
         // The same value now sits in two parts of the state, the node's output and the context,
         // and the next changes alter both together.
         s.context.values["a"] = *a.output;
         s.context.values["input"] = s.input;
       }},
      {"an integer becomes a float", [](WorkflowRunState& s) {
         // 1 and 1.0 compare equal but are different kinds of number. A renderer that compared
         // with operator== to decide whether to reuse its old text would go on printing the
         // integer.
         s.context.values["a"]["attempt"] = 1.0;
         (*s.node_states["a"].output)["attempt"] = 1.0;
       }},
      {"zero becomes minus zero", [](WorkflowRunState& s) {
         // Sets plain zero first, so that the sign is all that changes in the next step.
         s.context.values["z"] = 0.0;
         s.node_states["b"].output = Value(0.0);
       }},
      {"and back",
       [](WorkflowRunState& s) {
         // 0.0 == -0.0 is true in floating point, so here too an equality test would miss the
         // change.
         s.context.values["z"] = -0.0;
         s.node_states["b"].output = Value(-0.0);
       }},
      {"unsigned and signed", [](WorkflowRunState& s) {
         // Moves both values from float to integer, one to the unsigned kind and one to the signed
         // kind, which are stored differently for the same number 3.
         s.context.values["z"] = Value(static_cast<uint64_t>(3));
         s.node_states["b"].output = Value(static_cast<int64_t>(3));
       }},
      {"null output read back as none", [](WorkflowRunState& s) {
         // This is an optional that holds a JSON null, not an empty optional. The two differ in
         // memory, although reading a null output back gives an empty one.
         s.node_states["b"].output = Value(nullptr);
       }},
      {"a failure and a request",
       [](WorkflowRunState& s) {
         // Touches a node, the failed list, the requests and the run's own status in a single
         // step, so several parts have to be renewed in one rendering.
         s.node_states["b"].status = NodeRunStatus::Failed;
         s.node_states["b"].last_error = "boom";
         s.failed_nodes.push_back("b");
         s.pending_interventions.push_back(Request("int-1"));
         s.status = WorkflowRunStatus::Paused;
       }},
      {"the request is answered",
       [](WorkflowRunState& s) {
         // Edits the request in place. The list keeps its length, so comparing sizes would not
         // notice this change.
         s.pending_interventions[0].response = "yes";
         s.pending_interventions[0].status = InterventionStatus::Resolved;
         s.pending_interventions[0].resolved_at = 20;
       }},
      {"keys leave",
       [](WorkflowRunState& s) {
         // "a" is the first key in both maps, so the text after it has to move up to the front.
         s.context.values.erase("a");
         s.node_states.erase("a");
         s.pending_interventions.clear();
       }},
      {"a key in front",
       [](WorkflowRunState& s) {
         // The empty key sorts before any other, and "0" sorts before "b", so both maps gain an
         // entry ahead of text that has already been rendered.
         s.context.values[""] = Value::array();
         s.node_states["0"] = Node("0");
       }},
      {"everything leaves",
       [](WorkflowRunState& s) {
         // Brings the collections back to empty after they have held entries, which differs from a
         // state that never had any.
         s.context.values.clear();
         s.node_states.clear();
         s.failed_nodes.clear();
         s.input = Value();
       }},
  };
}

// One renderer is used for the whole sequence, so text kept from an earlier state must never show
// in a later one. The step's name in the message tells which change went wrong.
TEST(RunStateRendering, RendersWhatTheWholeWriterWrites) {
  RunStateRenderer renderer;
  WorkflowRunState state;
  for (const auto& [name, change] : Changes()) {
    change(state);
    EXPECT_EQ(renderer.Render(state), write_run_state_pretty(state)) << name;
  }
  // A second renderer starting in the middle agrees as well.
  RunStateRenderer fresh;
  EXPECT_EQ(fresh.Render(state), write_run_state_pretty(state));
}

// Counts whole-file writes (each creates its temporary file) and forwards
// Stat, so the saver's identity check works under the counting.
class CountingEnv : public FaultInjectingEnv {
 public:
  // Builds on the default environment, so files are really written and can be read back from disk
  // by the test.
  CountingEnv() : FaultInjectingEnv(Env::Default()) {}
  std::expected<std::unique_ptr<WritableFile>, std::string> NewExclusiveFile(
      const std::filesystem::path& file) override {
    // Counts before forwarding, so a creation that then fails is counted as well.
    ++writes;
    return FaultInjectingEnv::NewExclusiveFile(file);
  }
  std::expected<FileIdentity, std::string> Stat(const std::filesystem::path& path) override {
    return Env::Default()->Stat(path);
  }
  int writes = 0;
};

// One saver goes through all the changes. After each, both files must hold what the whole writers
// give, and interventions.json must be rewritten just when its text changes.
TEST(RunStateSaving, SavesWhatSaveRunStateSavesAndSparesUnchangedInterventions) {
  vesk::testing::TempDir dir;
  // Declared before scoped, which is given its address, so that it is destroyed after it.
  CountingEnv env;
  ScopedEnvForTesting scoped(&env);
  const std::filesystem::path runs = dir.path() / "runs";
  const std::filesystem::path interventions = runs / "wf-1" / "interventions.json";
  RunStateSaver saver;
  WorkflowRunState state;
  for (const auto& [name, change] : Changes()) {
    change(state);
    // Read before the save, because the comparison below needs the text that the save may replace.
    const std::string before = std::filesystem::exists(interventions) ? ReadRaw(interventions) : "";
    const int writes = env.writes;
    ASSERT_TRUE(saver.Save(runs, "wf-1", state)) << name;
    EXPECT_EQ(ReadRaw(runs / "wf-1" / "state.json"), write_run_state_pretty(state)) << name;
    const std::string now = write_interventions_pretty(state.pending_interventions);
    EXPECT_EQ(ReadRaw(interventions), now) << name;
    // state.json is written on each save, which makes one; a changed list of requests makes two.
    // The first round writes both since neither file exists, "the request is answered" gives 2,
    // and "a key in front" gives 1.
    EXPECT_EQ(env.writes - writes, before == now ? 1 : 2) << name;
  }

  // A file changed or removed from outside is written again.
  const std::function<void()> outside[] = {
      [&] { vesk::testing::WriteRaw(interventions, "[1]"); },
      [&] { std::filesystem::remove(interventions); },
      [&] { std::filesystem::remove_all(runs / "wf-1"); },
  };
  // The requests did not change, so a saver that relied on its memory alone would skip the file
  // and leave the outside change in place.
  for (const auto& change : outside) {
    change();
    ASSERT_TRUE(saver.Save(runs, "wf-1", state));
    EXPECT_EQ(ReadRaw(interventions), "[]");
    EXPECT_EQ(ReadRaw(runs / "wf-1" / "state.json"), write_run_state_pretty(state));
  }

  // Errors and refused ids read as save_run_state's.
  env.FailNth(FaultInjectingEnv::Op::kReplaceFile, 2, "injected");
  // The new request makes this save replace both files, so the fault set for the second
  // replacement is reached.
  state.pending_interventions.push_back(Request("int-2"));
  auto failed = saver.Save(runs, "wf-1", state);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to write workflow state: injected");
  // The state is the same as in the failed save. The saver must not have taken that save as done,
  // or it could leave an old file behind.
  ASSERT_TRUE(saver.Save(runs, "wf-1", state));  // the next save writes it
  EXPECT_EQ(ReadRaw(interventions), write_interventions_pretty(state.pending_interventions));
  for (const char* id : {"", "..", "a/b"}) {
    auto refused = saver.Save(runs, id, state);
    ASSERT_FALSE(refused);
    // Compares with the message that save_run_state gives for the same id, so the wording is not
    // repeated here.
    EXPECT_EQ(refused.error(), save_run_state(runs, id, state).error());
  }
}

}  // namespace
}  // namespace vesk
