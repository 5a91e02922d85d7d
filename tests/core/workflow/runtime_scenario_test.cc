// Whole runs through the engine with a scripted task runner: the reply, the
// event log and the stored state of linear, decision, join and transform
// graphs, of failures under each policy, and of retries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/workflow/runtime.h"
#include "runtime_test_support.h"

namespace vesk {
namespace {

using testing::ReplaceAll;
using testing::RuntimeFixture;

// Nodes that name "task_id":"t" share this one definition, which tests pass to Build in its second
// list. The placeholder is filled from the run's input, so with the input that Start sends the
// prompt reads "Do tides".
constexpr const char* kTask =
    R"({"id":"t","target":{"type":"agent_id","value":"agent-1"},"prompt":"Do {{input.topic}}"})";

// GoogleTest makes a new fixture object for each TEST_F, so the scripted runner and the clock
// start anew per test. Cases looped over inside one test share them, so those loops have to reset
// what matters themselves.
class WorkflowScenario : public RuntimeFixture {
 protected:
  // Starts `workflow_id` with {"topic":"tides"}; fails the test on error.
  WorkflowResponse Start(WorkflowRuntime& runtime, const std::string& workflow_id) {
    auto started = runtime.start_run(WorkflowRequest{workflow_id, json::Value{{"topic", "tides"}}});
    // ADD_FAILURE marks the test as failed but doesn't stop it, so a value still has to be
    // returned. The caller then goes on with a default-made response, and its later checks may
    // fail as a result of this first error.
    if (!started) ADD_FAILURE() << started.error();
    return started.value_or(WorkflowResponse{});
  }

  // The events of the reply, which must also be the whole event log.
  std::vector<std::string> Events(const WorkflowResponse& response) {
    // The reply and the log are compared as text, so order, member order and number of events must
    // all agree. A mismatch doesn't abort: the reply's events are returned either way, for the
    // caller to compare with its own list.
    const std::vector<std::string> texts = EventTexts(response.events);
    EXPECT_EQ(EventLines(response.run_id), texts);
    return texts;
  }

  // Run ids are known only once a run has started, so expected texts are written with $RUN and
  // filled in here. With run id r1, "wf-$RUN-a-attempt-1" becomes "wf-r1-a-attempt-1". Text
  // without the mark comes back unchanged.
  static std::string Ev(const std::string& text, const std::string& run) {
    return ReplaceAll(text, "$RUN", run);
  }
};

TEST_F(WorkflowScenario, LinearRunRepliesLogsAndSavesEachStep) {
  // Each node carries its task inline here, with task ids that differ from the node ids. b's
  // prompt reads {{a.content}}, a member of a's output in the context, so it can only be filled in
  // after a has completed.
  WorkflowRuntime runtime = Build({R"({"id":"lin","name":"L","nodes":[
      {"id":"a","kind":"task","task":{"id":"ta","target":{"type":"agent_id","value":"agent-1"},"prompt":"Research {{input.topic}}"}},
      {"id":"b","kind":"task","task":{"id":"tb","target":{"type":"agent_id","value":"agent-1"},"prompt":"Summarise {{a.content}}"}}],
    "edges":[{"from":"a","to":"b","transition":{"type":"always"}}]})"});
  // While b runs, the state saved by a's step is on disk.
  std::string during_b;
  // The hook runs inside start_run, before any response exists, which is why the run id comes from
  // the call's own context. during_b is captured by reference and must outlive the run.
  runner_->on_call = [&](const testing::ScriptedRunner::Call& call) {
    if (call.context.node_id == "b") during_b = StoredState(call.context.run_id);
  };
  const WorkflowResponse response = Start(runtime, "lin");
  const std::string run = response.run_id;

  // $RUN stays in these pieces on purpose. They are joined into larger texts below, and Ev
  // replaces every mark in one go.
  const std::string a_output =
      R"({"agent_id":"agent-1","attempt":1,"content":"done a","session_id":"wf-$RUN-a-attempt-1"})";
  const std::string b_output =
      R"({"agent_id":"agent-1","attempt":1,"content":"done b","session_id":"wf-$RUN-b-attempt-1"})";
  // A task node that succeeds gives three events: ready, started, completed. b becomes ready only
  // after a's completed event, because its one incoming edge starts at a.
  const std::string events =
      R"([{"type":"workflow_started","workflow_id":"lin","run_id":"$RUN"},)"
      R"({"type":"node_ready","node_id":"a"},)"
      R"({"type":"node_started","node_id":"a","attempt":1},)"
      R"({"type":"node_completed","node_id":"a","output_key":"a"},)"
      R"({"type":"node_ready","node_id":"b"},)"
      R"({"type":"node_started","node_id":"b","attempt":1},)"
      R"({"type":"node_completed","node_id":"b","output_key":"b"},)"
      R"({"type":"workflow_completed","run_id":"$RUN","status":"completed"}])";
  // The whole reply is compared as JSON text, so a renamed, added or reordered member breaks this
  // check even if the values still agree.
  EXPECT_EQ(workflow_response_to_json(response),
            Ev(R"({"workflow_id":"lin","run_id":"$RUN","status":"completed","context":{"values":{"a":)" +
                   a_output + R"(,"b":)" + b_output + R"(,"input":{"topic":"tides"}}},"events":)" +
                   events + "}",
               run));
  // The returned list isn't needed here, as the events were compared above; the call is made for
  // its check of the reply against the stored log.
  Events(response);

  // This record is used in both the final state and the one seen while b runs, so the test also
  // shows that running b leaves a's record alone. a is a root, hence its empty activated_incoming.
  const std::string a_state =
      R"("a":{"node_id":"a","status":"completed","attempts":1,"started_at":1000,"completed_at":1100,"last_error":null,"output_key":"a","output":)" +
      a_output + R"(,"activated_incoming":[],"session_id":"wf-$RUN-a-attempt-1"})";
  // The times follow the scripted clock, which moves on by 100 per task: a runs from 1000 to 1100
  // and b from 1100 to 1200. The run's updated_at therefore equals b's completed_at.
  EXPECT_EQ(StoredState(run),
            Ev(R"({"workflow_id":"lin","run_id":"$RUN","status":"completed","created_at":1000,"updated_at":1200,)"
               R"("input":{"topic":"tides"},"context":{"values":{"a":)" + a_output + R"(,"b":)" + b_output +
                   R"(,"input":{"topic":"tides"}}},"node_states":{)" + a_state +
                   R"(,"b":{"node_id":"b","status":"completed","attempts":1,"started_at":1100,"completed_at":1200,"last_error":null,"output_key":"b","output":)" +
                   b_output +
                   R"(,"activated_incoming":["a"],"session_id":"wf-$RUN-b-attempt-1"}},"pending_interventions":[],"failed_nodes":[]})",
               run));
  // b is already being run at this moment, yet on disk it is still pending with 0 attempts and no
  // session id. The file holds the state as of the end of a's step; starting a node doesn't save
  // it again. Code that reads the file during a run must expect this lag.
  EXPECT_EQ(during_b,
            Ev(R"({"workflow_id":"lin","run_id":"$RUN","status":"running","created_at":1000,"updated_at":1100,)"
               R"("input":{"topic":"tides"},"context":{"values":{"a":)" + a_output +
                   R"(,"input":{"topic":"tides"}}},"node_states":{)" + a_state +
                   R"(,"b":{"node_id":"b","status":"pending","attempts":0,"started_at":null,"completed_at":null,"last_error":null,"output_key":"b","output":null,"activated_incoming":[],"session_id":null}},"pending_interventions":[],"failed_nodes":[]})",
               run));

  // What the runner was given.
  ASSERT_EQ(runner_->calls().size(), 2u);
  // The size was asserted first because indexing a shorter list would be undefined behaviour; an
  // EXPECT would have let the test run on into it.
  const auto& a = runner_->calls()[0];
  EXPECT_EQ(a.context, (WorkflowTaskContext{"lin", run, "a", 1}));
  // The directory is named after the node id "a", not the task id "ta", so two nodes that share a
  // task still get separate directories within a run.
  EXPECT_EQ(a.workspace, RunDir(run) / "tasks" / "a");
  EXPECT_TRUE(std::filesystem::is_directory(a.workspace));
  EXPECT_EQ(a.prompt, "Research tides");
  EXPECT_EQ(a.target, (TaskTarget{TaskTarget::AgentId{"agent-1"}}));
  // "done a" is the content member of a's output, so this shows that one step's result reaches the
  // next step's prompt.
  EXPECT_EQ(runner_->calls()[1].prompt, "Summarise done a");
}

TEST_F(WorkflowScenario, DecisionRoutesByCondition) {
  // The two edges spell the path differently, one with a leading "context." and one without. Both
  // must find the decision's output, and exactly one of them holds for any value of matched.
  WorkflowRuntime runtime = Build({R"({"id":"dec","name":"D","nodes":[
      {"id":"check","kind":"decision","condition":"input.topic == 'tides'"},
      {"id":"yes","kind":"task","task_id":"t"},
      {"id":"no","kind":"task","task_id":"t"}],
    "edges":[{"from":"check","to":"yes","transition":{"type":"condition","value":"context.check.matched"}},
             {"from":"check","to":"no","transition":{"type":"condition","value":"!check.matched"}}]})"},
                                  {kTask});
  const WorkflowResponse response = Start(runtime, "dec");
  const std::string run = response.run_id;
  // The skip of no comes before yes is made ready, although yes stands first in the node list:
  // nodes that can't be reached are settled before the next ready list is run.
  EXPECT_EQ(Events(response),
            (std::vector<std::string>{
                Ev(R"({"type":"workflow_started","workflow_id":"dec","run_id":"$RUN"})", run),
                R"({"type":"node_ready","node_id":"check"})",
                R"({"type":"node_started","node_id":"check","attempt":1})",
                R"({"type":"node_completed","node_id":"check","output_key":"check"})",
                R"({"type":"node_skipped","node_id":"no"})",
                R"({"type":"node_ready","node_id":"yes"})",
                R"({"type":"node_started","node_id":"yes","attempt":1})",
                R"({"type":"node_completed","node_id":"yes","output_key":"yes"})",
                Ev(R"({"type":"workflow_completed","run_id":"$RUN","status":"completed"})", run)}));
  const WorkflowRunState state = LoadState(run);
  // A decision stores its result in the context under its node id like any other node, which is
  // what lets the edge conditions read check.matched.
  EXPECT_EQ(state.context.values.at("check"), (json::Value{{"matched", true}}));
  // Decision nodes count attempts and get a session id of the same form as task nodes.
  EXPECT_EQ(state.node_states.at("check").session_id, "wf-" + run + "-check-attempt-1");
  EXPECT_EQ(state.node_states.at("no").status, NodeRunStatus::Skipped);
  // The skip is stamped with the time at which it was decided. The decision took no time on the
  // scripted clock and yes hadn't run yet, so that is still 1000. No attempt is counted, since the
  // node was never started.
  EXPECT_EQ(state.node_states.at("no").completed_at, 1000u);
  EXPECT_EQ(state.node_states.at("no").attempts, 0u);
  EXPECT_EQ(state.status, WorkflowRunStatus::Completed);  // skipped nodes are no failures

  // The other way round.
  auto other = runtime.start_run(WorkflowRequest{"dec", json::Value{{"topic", "waves"}}});
  // This has to be an ASSERT, as the next line dereferences the result.
  ASSERT_TRUE(other.has_value());
  const WorkflowRunState routed = LoadState(other->run_id);
  EXPECT_EQ(routed.node_states.at("yes").status, NodeRunStatus::Skipped);
  EXPECT_EQ(routed.node_states.at("no").status, NodeRunStatus::Completed);
}

TEST_F(WorkflowScenario, JoinAndTransformNodes) {
  // The edge from a to join is listed twice, with b's edge in between, to pin down how repeated
  // edges are treated. The three transforms hang on join in the order pick, whole, none, and the
  // checks on whole below depend on that order.
  WorkflowRuntime runtime = Build({R"({"id":"j","name":"J","nodes":[
      {"id":"a","kind":"task","task_id":"t"},
      {"id":"b","kind":"task","task_id":"t"},
      {"id":"join","kind":"join"},
      {"id":"pick","kind":"transform","transform_id":"identity","input_key":"join.joined"},
      {"id":"whole","kind":"transform","transform_id":"identity"},
      {"id":"none","kind":"transform","transform_id":"identity","input_key":"nowhere"}],
    "edges":[{"from":"a","to":"join","transition":{"type":"always"}},
             {"from":"b","to":"join","transition":{"type":"on_success"}},
             {"from":"a","to":"join","transition":{"type":"always"}},
             {"from":"join","to":"pick","transition":{"type":"always"}},
             {"from":"join","to":"whole","transition":{"type":"always"}},
             {"from":"join","to":"none","transition":{"type":"always"}}]})"},
                                  {kTask});
  // join waits for b although a finished first.
  runner_->Script("b", WorkflowTaskOutput{"b done", "agent-2", {}, json::Value("b-out")});
  const WorkflowResponse response = Start(runtime, "j");
  ASSERT_EQ(response.status, WorkflowRunStatus::Completed);
  const WorkflowRunState state = LoadState(response.run_id);

  // One entry per incoming edge, in the order of the edges: a, b, a. Repeated sources are not
  // merged, and the order in which the nodes finished plays no part.
  const json::Value joined = {{"joined", {"a", "b", "a"}}};
  EXPECT_EQ(state.node_states.at("join").output, joined);
  EXPECT_EQ(state.node_states.at("join").activated_incoming,
            (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(state.context.values.at("b"), json::Value("b-out"));
  // The input_key "join.joined" walks into join's output object, so pick holds the bare array and
  // not the object around it.
  EXPECT_EQ(state.context.values.at("pick"), joined.at("joined"));
  // Without an input_key the transform sees every context value so far.
  const json::Value& whole = state.context.values.at("whole");
  // The five are a, b, input, join and pick. pick counts because it ran just before whole; whole
  // itself and none had no value yet. Reordering the transform nodes would change this number.
  EXPECT_EQ(whole.size(), 5u);
  for (const char* key : {"a", "b", "input", "join", "pick"}) {
    EXPECT_EQ(whole.at(key), state.context.values.at(key)) << key;
  }
  // A path that finds nothing gives null, which is stored as such.
  EXPECT_TRUE(state.context.values.at("none").is_null());
  // A missing path is not an error: the node completes, and later nodes can tell it ran because
  // its key exists with a null value.
  EXPECT_EQ(state.node_states.at("none").status, NodeRunStatus::Completed);
}

TEST_F(WorkflowScenario, FailureUnderEachPolicy) {
  // a and b are roots in one ready list; c hangs on a's success and d on
  // its failure.
  const std::string graph = R"("nodes":[
      {"id":"a","kind":"task","task_id":"t"},{"id":"b","kind":"task","task_id":"t"},
      {"id":"c","kind":"task","task_id":"t"},{"id":"d","kind":"task","task_id":"t"}],
    "edges":[{"from":"a","to":"c","transition":{"type":"on_success"}},
             {"from":"a","to":"d","transition":{"type":"on_failure"}}]})";
  // One row per failure policy. The graph and the scripted failure stay the same, so each
  // difference between the rows comes from the policy alone.
  struct Case {
    std::string policy;
    std::string status;
    std::vector<std::string> events;  // after node_started for a
    std::string a_status;
    std::vector<std::string> failed_nodes;
    std::vector<std::string> pending;  // nodes left pending
  };
  // With continue_best_effort, b still runs from the same ready list, then c is skipped and d runs
  // on a's failure. With fail_workflow the run ends at once: b never starts although it was ready
  // beside a, and c and d stay pending without being skipped. With pause_for_intervention there is
  // neither a node_failed nor a workflow_completed event, and a is not listed in failed_nodes,
  // since its fate is still open.
  const std::vector<Case> cases = {
      {"continue_best_effort", "completed_with_failures",
       {R"({"type":"node_failed","node_id":"a","error":"boom"})",
        R"({"type":"node_ready","node_id":"b"})",
        R"({"type":"node_started","node_id":"b","attempt":1})",
        R"({"type":"node_completed","node_id":"b","output_key":"b"})",
        R"({"type":"node_skipped","node_id":"c"})",
        R"({"type":"node_ready","node_id":"d"})",
        R"({"type":"node_started","node_id":"d","attempt":1})",
        R"({"type":"node_completed","node_id":"d","output_key":"d"})",
        R"({"type":"workflow_completed","run_id":"$RUN","status":"completed_with_failures"})"},
       "failed", {"a"}, {}},
      {"fail_workflow", "failed",
       {R"({"type":"node_failed","node_id":"a","error":"boom"})",
        R"({"type":"workflow_completed","run_id":"$RUN","status":"failed"})"},
       "failed", {"a"}, {"b", "c", "d"}},
      {"pause_for_intervention", "paused",
       {R"({"type":"intervention_requested","intervention_id":"$INT","node_id":"a","reason":"boom"})"},
       "paused", {}, {"b", "c", "d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    WorkflowRuntime runtime = Build(
        {R"({"id":"f","name":"F","failure_policy":")" + c.policy + R"(",)" + graph}, {kTask});
    runner_->Fail("a", "boom");
    // The cases share one clock, which earlier runs have moved on. Setting it back to 2000 makes
    // the times below the same for every case: a starts at 2000 and fails at 2100.
    clock_.Set(2000);
    const WorkflowResponse response = Start(runtime, "f");
    const std::string run = response.run_id;
    EXPECT_EQ(run_status_text(response.status), c.status);
    const WorkflowRunState state = LoadState(run);

    // The first three events are the same under every policy; each case adds only what follows a's
    // start.
    std::vector<std::string> expected = {
        Ev(R"({"type":"workflow_started","workflow_id":"f","run_id":"$RUN"})", run),
        R"({"type":"node_ready","node_id":"a"})",
        R"({"type":"node_started","node_id":"a","attempt":1})"};
    // The intervention id is made during the run, so it is read from the saved state. Putting it
    // into the expected event also checks that event and state name the same request. The other
    // policies have no request and no $INT mark, so the empty string is never used.
    const std::string intervention =
        state.pending_interventions.empty() ? "" : state.pending_interventions[0].id;
    for (const std::string& e : c.events) {
      expected.push_back(ReplaceAll(Ev(e, run), "$INT", intervention));
    }
    EXPECT_EQ(Events(response), expected);

    const NodeRunState& a = state.node_states.at("a");
    EXPECT_EQ(node_status_text(a.status), c.a_status);
    EXPECT_EQ(a.last_error, "boom");
    EXPECT_EQ(a.completed_at, 2100u);  // the runner took 100
    // A failed node has no output at all, which differs from a completed node whose output is
    // null.
    EXPECT_EQ(a.output, std::nullopt);
    EXPECT_EQ(state.failed_nodes, c.failed_nodes);
    for (const std::string& id : c.pending) {
      EXPECT_EQ(state.node_states.at(id).status, NodeRunStatus::Pending) << id;
    }
    if (c.policy == "pause_for_intervention") {
      // Asserted because the next check indexes the list.
      ASSERT_EQ(state.pending_interventions.size(), 1u);
      // The request is created at 2100, the moment a failed. The raw error appears after
      // "step_failure:", while the message for the person replying gives only the node and the
      // number of attempts. Both empty optionals show that nothing has answered it yet.
      InterventionRequest expected_request{
          intervention, "f", run, "a",
          "Node 'a' failed after 1 attempt(s). Reply with retry, skip, continue, or fail.",
          "step_failure:boom", std::nullopt, InterventionStatus::Pending, 2100, std::nullopt};
      EXPECT_EQ(state.pending_interventions[0], expected_request);
      // Searching backwards from position 0 can only match at the very start, so this is a prefix
      // test. The rest of the id is left open.
      EXPECT_EQ(intervention.rfind("int-", 0), 0u);
    }
  }
}

// Skipping spreads one round at a time when the nodes are listed against
// the direction of their edges; the run finishes only once nothing more can
// be skipped.
TEST_F(WorkflowScenario, SkippingGoesOnOverRounds) {
  // The nodes are listed c, b, a. After a fails, the first pass looks at c while b is still
  // pending and leaves it, then skips b. Only the next pass finds b skipped and skips c. If the
  // run ended as soon as nothing was ready, c would be left pending.
  WorkflowRuntime runtime = Build({R"({"id":"s","name":"S","nodes":[
      {"id":"c","kind":"task","task_id":"t"},{"id":"b","kind":"task","task_id":"t"},
      {"id":"a","kind":"task","task_id":"t"}],
    "edges":[{"from":"a","to":"b","transition":{"type":"on_success"}},
             {"from":"b","to":"c","transition":{"type":"on_success"}}]})"},
                                  {kTask});
  runner_->Fail("a", "boom");
  const WorkflowResponse response = Start(runtime, "s");
  const std::string run = response.run_id;
  EXPECT_EQ(Events(response),
            (std::vector<std::string>{
                Ev(R"({"type":"workflow_started","workflow_id":"s","run_id":"$RUN"})", run),
                R"({"type":"node_ready","node_id":"a"})",
                R"({"type":"node_started","node_id":"a","attempt":1})",
                R"({"type":"node_failed","node_id":"a","error":"boom"})",
                R"({"type":"node_skipped","node_id":"b"})",
                R"({"type":"node_skipped","node_id":"c"})",
                Ev(R"({"type":"workflow_completed","run_id":"$RUN","status":"completed_with_failures"})",
                   run)}));
}

TEST_F(WorkflowScenario, ASkipPassGoesOnceThroughTheNodesInDefinitionOrder) {
  // b's skip lets c be skipped in the same pass only when c comes after b;
  // otherwise c waits for the next round, after the ready node d has run.
  struct Case {
    // Members of the nodes array, spliced into the definition below; the edges are the same for
    // both orders.
    const char* order;
    std::vector<std::string> after_a_failed;
  };
  const Case cases[] = {
      {R"({"id":"a","kind":"task","task_id":"t"},{"id":"c","kind":"task","task_id":"t"},
          {"id":"b","kind":"task","task_id":"t"},{"id":"d","kind":"task","task_id":"t"})",
       {R"({"type":"node_skipped","node_id":"b"})", R"({"type":"node_ready","node_id":"d"})",
        R"({"type":"node_started","node_id":"d","attempt":1})",
        R"({"type":"node_completed","node_id":"d","output_key":"d"})",
        R"({"type":"node_skipped","node_id":"c"})"}},
      {R"({"id":"a","kind":"task","task_id":"t"},{"id":"b","kind":"task","task_id":"t"},
          {"id":"c","kind":"task","task_id":"t"},{"id":"d","kind":"task","task_id":"t"})",
       {R"({"type":"node_skipped","node_id":"b"})", R"({"type":"node_skipped","node_id":"c"})",
        R"({"type":"node_ready","node_id":"d"})",
        R"({"type":"node_started","node_id":"d","attempt":1})",
        R"({"type":"node_completed","node_id":"d","output_key":"d"})"}},
  };
  for (const Case& c : cases) {
    // The explicit std::string is needed because a raw literal and a const char* can't be added to
    // each other.
    WorkflowRuntime runtime = Build({std::string(R"({"id":"s","name":"S","nodes":[)") + c.order +
                                         R"(],"edges":[
        {"from":"a","to":"b","transition":{"type":"on_success"}},
        {"from":"b","to":"c","transition":{"type":"on_success"}},
        {"from":"a","to":"d","transition":{"type":"on_failure"}}]})"},
                                     {kTask});
    // This one failure drives both branches: the on_success edge to b can no longer be taken, and
    // the on_failure edge to d becomes active.
    runner_->Fail("a", "boom");
    const WorkflowResponse response = Start(runtime, "s");
    const std::string run = response.run_id;
    std::vector<std::string> expected = {
        Ev(R"({"type":"workflow_started","workflow_id":"s","run_id":"$RUN"})", run),
        R"({"type":"node_ready","node_id":"a"})",
        R"({"type":"node_started","node_id":"a","attempt":1})",
        R"({"type":"node_failed","node_id":"a","error":"boom"})"};
    expected.insert(expected.end(), c.after_a_failed.begin(), c.after_a_failed.end());
    expected.push_back(Ev(
        R"({"type":"workflow_completed","run_id":"$RUN","status":"completed_with_failures"})",
        run));
    // The node order is added to the message because the loop has no trace of its own to say which
    // case failed.
    EXPECT_EQ(Events(response), expected) << c.order;
  }
}

TEST_F(WorkflowScenario, RetriesRunAgainAfterTheRestOfTheReadyList) {
  // max_attempts counts the first try too, so 3 means one run and up to two retries. a and b have
  // no edges, so both are in the first ready list.
  WorkflowRuntime runtime = Build({R"({"id":"r","name":"R","nodes":[
      {"id":"a","kind":"task","task_id":"t","retry_policy":{"max_attempts":3}},
      {"id":"b","kind":"task","task_id":"t"}]})"},
                                  {kTask});
  // Three failures use up all three attempts. With only two, the last attempt would succeed and
  // the run would end without failures.
  runner_->Fail("a", "flaky", 3);
  const WorkflowResponse response = Start(runtime, "r");
  const std::string run = response.run_id;
  // A retry doesn't run on the spot: a is put off to the next round, so b gets its turn between
  // attempts 1 and 2. Each retry announces the node as ready again. The last failure gives
  // node_failed in place of node_retry_scheduled, so the failure counts against the run only once.
  EXPECT_EQ(Events(response),
            (std::vector<std::string>{
                Ev(R"({"type":"workflow_started","workflow_id":"r","run_id":"$RUN"})", run),
                R"({"type":"node_ready","node_id":"a"})",
                R"({"type":"node_started","node_id":"a","attempt":1})",
                R"({"type":"node_retry_scheduled","node_id":"a","attempt":1,"error":"flaky"})",
                R"({"type":"node_ready","node_id":"b"})",
                R"({"type":"node_started","node_id":"b","attempt":1})",
                R"({"type":"node_completed","node_id":"b","output_key":"b"})",
                R"({"type":"node_ready","node_id":"a"})",
                R"({"type":"node_started","node_id":"a","attempt":2})",
                R"({"type":"node_retry_scheduled","node_id":"a","attempt":2,"error":"flaky"})",
                R"({"type":"node_ready","node_id":"a"})",
                R"({"type":"node_started","node_id":"a","attempt":3})",
                R"({"type":"node_failed","node_id":"a","error":"flaky"})",
                Ev(R"({"type":"workflow_completed","run_id":"$RUN","status":"completed_with_failures"})",
                   run)}));
  const WorkflowRunState state = LoadState(run);
  const NodeRunState& a = state.node_states.at("a");
  EXPECT_EQ(a.attempts, 3u);
  // The node's record keeps the session id of the latest attempt, not of the first.
  EXPECT_EQ(a.session_id, "wf-" + run + "-a-attempt-3");
  // Every attempt of a node works in the same task directory.
  EXPECT_EQ(runner_->calls()[0].workspace, runner_->calls()[3].workspace);
}

TEST_F(WorkflowScenario, PolicyPrecedenceNodeThenTaskThenWorkflow) {
  // The node and task strings start with a comma because they follow other members, while the
  // workflow string ends with one because "nodes" comes after it. An empty string leaves that
  // level unset.
  struct Case {
    std::string node_policies;  // extra members of the node
    std::string task_policies;  // extra members of the inline task
    std::string workflow_policies;
    std::size_t attempts;
    WorkflowRunStatus status;
  };
  // Each level has its own limit, 2, 3 or 4, so the number of runner calls alone tells which level
  // was used.
  const std::string node_retry = R"(,"retry_policy":{"max_attempts":2})";
  const std::string task_retry = R"(,"retry_policy":{"max_attempts":3})";
  const std::string wf_retry = R"("retry_policy":{"max_attempts":4},)";
  // The first three rows drop one level at a time, giving 2, 3 and 4 attempts; with nothing set
  // there is one attempt and the run goes on to completed_with_failures. A node limit of 0 still
  // gives one attempt and does not fall back to the task's 3. The last three rows do the same for
  // failure policies: fail_workflow on the node beats the task's pause, and the task's pause beats
  // the workflow's fail_workflow.
  const std::vector<Case> cases = {
      {node_retry, task_retry, wf_retry, 2, WorkflowRunStatus::CompletedWithFailures},
      {"", task_retry, wf_retry, 3, WorkflowRunStatus::CompletedWithFailures},
      {"", "", wf_retry, 4, WorkflowRunStatus::CompletedWithFailures},
      {"", "", "", 1, WorkflowRunStatus::CompletedWithFailures},
      {R"(,"retry_policy":{"max_attempts":0})", task_retry, "", 1,
       WorkflowRunStatus::CompletedWithFailures},
      {R"(,"failure_policy":"fail_workflow")", R"(,"failure_policy":"pause_for_intervention")",
       R"("failure_policy":"continue_best_effort",)", 1, WorkflowRunStatus::Failed},
      {"", R"(,"failure_policy":"pause_for_intervention")",
       R"("failure_policy":"fail_workflow",)", 1, WorkflowRunStatus::Paused},
      {"", "", R"("failure_policy":"fail_workflow",)", 1, WorkflowRunStatus::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node_policies + " | " + c.task_policies + " | " + c.workflow_policies);
    WorkflowRuntime runtime = Build({R"({"id":"p","name":"P",)" + c.workflow_policies +
                                     R"("nodes":[{"id":"a","kind":"task")" + c.node_policies +
                                     R"(,"task":{"id":"i","target":{"type":"agent_id","value":"x"},"prompt":"p")" +
                                     c.task_policies + "}}]}"});
    // Ten failures are more than the highest limit of 4, so an attempt can't succeed by the script
    // running out, and the count shows the limit itself.
    runner_->Fail("a", "nope", 10);
    // Only the calls made by this case's run are counted, whatever the runner had recorded before
    // it.
    const std::size_t calls_before = runner_->calls().size();
    const WorkflowResponse response = Start(runtime, "p");
    EXPECT_EQ(runner_->calls().size() - calls_before, c.attempts);
    EXPECT_EQ(response.status, c.status);
    // A case uses at most 4 of its 10 scripted failures. The fresh runner, on the same clock,
    // keeps the rest from carrying over, and it is set here so that it is in place before the next
    // case calls Build.
    runner_ = std::make_shared<testing::ScriptedRunner>(&clock_);
  }
}

}  // namespace
}  // namespace vesk
