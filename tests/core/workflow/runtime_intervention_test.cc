// Pauses, replies and resumes: human gates, the reply words of a node paused
// after a failure, resuming runs in every status, the event sink, and the
// faults that end a call with an error.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/util/fs.h"
#include "core/workflow/runtime.h"
#include "runtime_test_support.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::Definition;
using testing::ReplaceAll;
using testing::RuntimeFixture;
using testing::ReadRaw;

// The one task of these tests, used by the task nodes of both graphs. Leaving it out of a runtime
// is how an unknown task is produced.
constexpr const char* kTask =
    R"({"id":"t","target":{"type":"agent_id","value":"agent-1"},"prompt":"Do it"})";

// The edge into publish is taken only if the value at review.approved in the context is true, so
// the answer to the gate decides between running publish and skipping it.
constexpr const char* kGate = R"({"id":"g","name":"G","nodes":[
    {"id":"draft","kind":"task","task_id":"t"},
    {"id":"review","kind":"human_gate","prompt":"Approve {{draft.content}}?"},
    {"id":"publish","kind":"task","task_id":"t"}],
  "edges":[{"from":"draft","to":"review","transition":{"type":"always"}},
           {"from":"review","to":"publish","transition":{"type":"condition","value":"review.approved"}}]})";

// a pauses for a reply when it fails; b follows a whatever happens to it.
constexpr const char* kPausing = R"({"id":"p","name":"P","nodes":[
    {"id":"a","kind":"task","task_id":"t","failure_policy":"pause_for_intervention"},
    {"id":"b","kind":"task","task_id":"t"}],
  "edges":[{"from":"a","to":"b","transition":{"type":"always"}}]})";

// Adds short forms for starting, answering and editing a run on top of the fixture's runtime
// builder, clock, runner and log readers.
class WorkflowIntervention : public RuntimeFixture {
 protected:
  // Reports an error without ending the test and then returns an empty response. ASSERT cannot be
  // used here because it needs a function that returns void.
  WorkflowResponse Ok(std::expected<WorkflowResponse, std::string> result) {
    if (!result) ADD_FAILURE() << result.error();
    return result.value_or(WorkflowResponse{});
  }
  // Starts with an empty object as input, since these graphs do not need any.
  WorkflowResponse Start(WorkflowRuntime& runtime, const std::string& id) {
    return Ok(runtime.start_run(WorkflowRequest{id, json::Value::object()}));
  }
  // Stores the reply and no more; the run goes on when resume_run is called. A failed ASSERT
  // leaves this helper, not the test that called it.
  void Submit(WorkflowRuntime& runtime, const std::string& run, const std::string& id,
              std::optional<std::string> reply) {
    auto submitted = runtime.submit_intervention(run, id, std::move(reply));
    ASSERT_TRUE(submitted.has_value()) << submitted.error();
  }
  // Rewrites the stored state of a run through `change`.
  template <class F>
  void EditState(const WorkflowRuntime& runtime, const std::string& run, F change) {
    // Goes through the files, not through the runtime, so a test can produce states that an
    // ordinary call would not leave. The next resume_run reads what is saved here.
    WorkflowRunState state = LoadState(run);
    change(state);
    ASSERT_TRUE(save_run_state(runtime.runs_dir(), run, state).has_value());
  }
  // Run and request ids are made up while the test runs, so expected events carry $RUN and $INT
  // and get the real ids here. A text without $INT is not affected by leaving the last argument
  // out.
  static std::string Ev(const std::string& text, const std::string& run,
                        const std::string& intervention = "") {
    return ReplaceAll(ReplaceAll(text, "$RUN", run), "$INT", intervention);
  }
};

// Follows one run through four calls: the start that stops at the gate, a resume with no answer
// yet, the resume that takes the answer, and a resume after the end.
TEST_F(WorkflowIntervention, HumanGatePausesThenTheAnswerCarriesTheRunOn) {
  WorkflowRuntime runtime = Build({kGate}, {kTask});
  const WorkflowResponse started = Start(runtime, "g");
  const std::string run = started.run_id;
  ASSERT_EQ(started.status, WorkflowRunStatus::Paused);
  WorkflowRunState paused = LoadState(run);
  ASSERT_EQ(paused.pending_interventions.size(), 1u);
  const InterventionRequest request = paused.pending_interventions[0];
  // The id is generated, so it is copied from the stored request, while the other fields are
  // fixed. The prompt is kept as the definition has it, with {{draft.content}} not filled in, and
  // the response and resolution time are empty.
  EXPECT_EQ(request, (InterventionRequest{request.id, "g", run, "review", "Approve {{draft.content}}?",
                                          "human_gate", std::nullopt, InterventionStatus::Pending,
                                          1100, std::nullopt}));
  // The gate is started like any node but gets no node_completed event. Its request comes first
  // and the pause of the run after it.
  EXPECT_EQ(EventTexts(started.events),
            (std::vector<std::string>{
                Ev(R"({"type":"workflow_started","workflow_id":"g","run_id":"$RUN"})", run),
                R"({"type":"node_ready","node_id":"draft"})",
                R"({"type":"node_started","node_id":"draft","attempt":1})",
                R"({"type":"node_completed","node_id":"draft","output_key":"draft"})",
                R"({"type":"node_ready","node_id":"review"})",
                R"({"type":"node_started","node_id":"review","attempt":1})",
                Ev(R"({"type":"intervention_requested","intervention_id":"$INT","node_id":"review","reason":"human_gate"})",
                   run, request.id),
                Ev(R"({"type":"workflow_paused","run_id":"$RUN","reason":"Human intervention required"})",
                   run)}));
  const NodeRunState& gate = paused.node_states.at("review");
  EXPECT_EQ(gate.status, NodeRunStatus::Paused);
  // A paused node has not finished, so it has no completion time, although it already has an
  // attempt and a session id.
  EXPECT_EQ(gate.completed_at, std::nullopt);
  EXPECT_EQ(gate.session_id, "wf-" + run + "-review-attempt-1");
  // publish is still pending and not skipped: as long as review is paused, its edge is undecided.
  EXPECT_EQ(paused.node_states.at("publish").status, NodeRunStatus::Pending);

  // Resuming before any answer changes nothing but updated_at.
  clock_.Set(7000);
  const WorkflowResponse waiting = Ok(runtime.resume_run(run));
  EXPECT_EQ(waiting.status, WorkflowRunStatus::Paused);
  EXPECT_TRUE(waiting.events.empty());
  // Changing one field in a copy and comparing the whole state proves that nothing else moved,
  // which checking single fields would not.
  WorkflowRunState expected = paused;
  expected.updated_at = 7000;
  EXPECT_EQ(LoadState(run), expected);

  Submit(runtime, run, request.id, "Yes");
  // Counted after the reply is submitted and before the resume, so that the lines beyond this
  // point are just what the resume adds.
  const std::size_t lines_before = EventLines(run).size();
  clock_.Set(8000);
  const WorkflowResponse resumed = Ok(runtime.resume_run(run));
  EXPECT_EQ(resumed.status, WorkflowRunStatus::Completed);
  const std::vector<std::string> resumed_events = EventTexts(resumed.events);
  // review completes without a second node_started, because the answer finishes the attempt that
  // was already open. Only then does publish become ready.
  EXPECT_EQ(resumed_events,
            (std::vector<std::string>{
                Ev(R"({"type":"intervention_resolved","intervention_id":"$INT","node_id":"review"})",
                   run, request.id),
                R"({"type":"node_completed","node_id":"review","output_key":"review"})",
                R"({"type":"node_ready","node_id":"publish"})",
                R"({"type":"node_started","node_id":"publish","attempt":1})",
                R"({"type":"node_completed","node_id":"publish","output_key":"publish"})",
                Ev(R"({"type":"workflow_completed","run_id":"$RUN","status":"completed"})", run)}));
  // The log holds the whole history; the reply only this call's part.
  const std::vector<std::string> lines = EventLines(run);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + lines_before, lines.end()), resumed_events);

  const WorkflowRunState done = LoadState(run);
  // "Yes" counts as approval whatever its case, and the response keeps the spelling of the reply.
  // This object is both the node's output and the context value, so review.approved is true and
  // the edge to publish is taken.
  const json::Value answer = {{"approved", true}, {"response", "Yes"}};
  EXPECT_EQ(done.context.values.at("review"), answer);
  EXPECT_EQ(done.node_states.at("review").output, answer);
  EXPECT_EQ(done.node_states.at("review").status, NodeRunStatus::Completed);
  // The gate's completion time comes from the clock at the resume, 8000, which is later than the
  // time at which the request was made.
  EXPECT_EQ(done.node_states.at("review").completed_at, 8000u);
  EXPECT_EQ(done.node_states.at("review").attempts, 1u);
  EXPECT_TRUE(done.pending_interventions.empty());
  // The answered request leaves the file as well as the state; the file stays behind with an empty
  // list.
  EXPECT_EQ(ReadRaw(RunDir(run) / "interventions.json"), "[]");

  // Resuming a finished run: nothing runs, nothing is recorded.
  clock_.Set(9000);
  const WorkflowResponse again = Ok(runtime.resume_run(run));
  EXPECT_EQ(again.status, WorkflowRunStatus::Completed);
  EXPECT_TRUE(again.events.empty());
  // Only the time stamp may differ from the finished state; the comparison with lines below shows
  // that the log has not grown either.
  WorkflowRunState stamped = done;
  stamped.updated_at = 9000;
  EXPECT_EQ(LoadState(run), stamped);
  EXPECT_EQ(EventLines(run), lines);
}

// An answer without a response still resolves the gate. It counts as a refusal, not as a reason to
// go on waiting.
TEST_F(WorkflowIntervention, GateAnsweredWithoutResponseIsNotApproved) {
  WorkflowRuntime runtime = Build({kGate}, {kTask});
  const WorkflowResponse started = Start(runtime, "g");
  const std::string id = LoadState(started.run_id).pending_interventions[0].id;
  Submit(runtime, started.run_id, id, std::nullopt);
  const WorkflowResponse resumed = Ok(runtime.resume_run(started.run_id));
  EXPECT_EQ(resumed.status, WorkflowRunStatus::Completed);
  const WorkflowRunState state = LoadState(started.run_id);
  // The missing response is stored as an empty string, so the object has the same two members as
  // an approved one.
  EXPECT_EQ(state.context.values.at("review"),
            (json::Value{{"approved", false}, {"response", ""}}));
  // The condition is false and review has finished, so publish can no longer run. It is skipped,
  // and the run still ends as completed.
  EXPECT_EQ(state.node_states.at("publish").status, NodeRunStatus::Skipped);
}

// Node a fails once and pauses; each row then answers with another reply. Blanks around the word
// and its case do not matter, but the word must match as a whole, and anything else counts as
// fail.
TEST_F(WorkflowIntervention, ReplyWordsToAFailedNode) {
  // One reply with the state it must lead to. The events leave out the first one, which is the
  // same for all rows and is added in the loop.
  struct Case {
    std::optional<std::string> reply;
    WorkflowRunStatus status;
    NodeRunStatus a;
    NodeRunStatus b;
    std::vector<std::string> failed_nodes;
    std::vector<std::string> events;  // after intervention_resolved
  };
  // b is reached over an "always" edge, so it runs in the same way after a was retried, skipped or
  // passed over as failed.
  const std::vector<std::string> b_runs = {
      R"({"type":"node_ready","node_id":"b"})", R"({"type":"node_started","node_id":"b","attempt":1})",
      R"({"type":"node_completed","node_id":"b","output_key":"b"})"};
  // Joins two event lists. The head is taken by value because it is extended and returned.
  auto then = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // The paused attempt was number 1, so the retry starts as attempt 2. It succeeds because the
  // runner was told to fail just once.
  const std::vector<std::string> retried = then(
      {R"({"type":"node_ready","node_id":"a"})", R"({"type":"node_started","node_id":"a","attempt":2})",
       R"({"type":"node_completed","node_id":"a","output_key":"a"})"},
      then(b_runs, {R"({"type":"workflow_completed","run_id":"$RUN","status":"completed"})"}));
  // skip and continue both let b run, but they differ in the record: skip leaves failed_nodes
  // empty and ends as completed, while continue keeps a as failed, lists it and ends as
  // completed_with_failures. With fail, or with a word such as "retry!", b stays pending and no
  // event follows the resolution.
  const std::vector<Case> cases = {
      {"retry", WorkflowRunStatus::Completed, NodeRunStatus::Completed, NodeRunStatus::Completed, {}, retried},
      {" Retry \n", WorkflowRunStatus::Completed, NodeRunStatus::Completed, NodeRunStatus::Completed, {}, retried},
      {"RETRY", WorkflowRunStatus::Completed, NodeRunStatus::Completed, NodeRunStatus::Completed, {}, retried},
      {"skip", WorkflowRunStatus::Completed, NodeRunStatus::Skipped, NodeRunStatus::Completed, {},
       then({R"({"type":"node_skipped","node_id":"a"})"},
            then(b_runs, {R"({"type":"workflow_completed","run_id":"$RUN","status":"completed"})"}))},
      {"Continue", WorkflowRunStatus::CompletedWithFailures, NodeRunStatus::Failed,
       NodeRunStatus::Completed, {"a"},
       then(b_runs, {R"({"type":"workflow_completed","run_id":"$RUN","status":"completed_with_failures"})"})},
      {"fail", WorkflowRunStatus::Failed, NodeRunStatus::Failed, NodeRunStatus::Pending, {"a"}, {}},
      {"retry!", WorkflowRunStatus::Failed, NodeRunStatus::Failed, NodeRunStatus::Pending, {"a"}, {}},
      {"", WorkflowRunStatus::Failed, NodeRunStatus::Failed, NodeRunStatus::Pending, {"a"}, {}},
      {std::nullopt, WorkflowRunStatus::Failed, NodeRunStatus::Failed, NodeRunStatus::Pending, {"a"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.value_or("(none)"));
    WorkflowRuntime runtime = Build({kPausing}, {kTask});
    // The failure is used up by the first attempt, which leaves the next call for a free to
    // succeed.
    runner_->Fail("a", "boom");
    const WorkflowResponse started = Start(runtime, "p");
    const std::string run = started.run_id;
    ASSERT_EQ(started.status, WorkflowRunStatus::Paused);
    const std::string id = LoadState(run).pending_interventions.at(0).id;
    Submit(runtime, run, id, c.reply);
    // Moves the clock well past the start, so that a completion time of 50000 can come only from
    // the resume.
    clock_.Set(50000);
    const WorkflowResponse resumed = Ok(runtime.resume_run(run));
    EXPECT_EQ(resumed.status, c.status);
    std::vector<std::string> expected = {
        Ev(R"({"type":"intervention_resolved","intervention_id":"$INT","node_id":"a"})", run, id)};
    for (const std::string& e : c.events) expected.push_back(Ev(e, run));
    EXPECT_EQ(EventTexts(resumed.events), expected);
    const WorkflowRunState state = LoadState(run);
    EXPECT_EQ(state.node_states.at("a").status, c.a);
    EXPECT_EQ(state.node_states.at("b").status, c.b);
    EXPECT_EQ(state.failed_nodes, c.failed_nodes);
    EXPECT_TRUE(state.pending_interventions.empty());
    // Skipping a node or leaving it failed also ends it, so it gets a completion time. The retried
    // rows are left out because their time is set by the run of the node itself.
    if (c.a == NodeRunStatus::Skipped || c.a == NodeRunStatus::Failed) {
      EXPECT_EQ(state.node_states.at("a").completed_at, 50000u);
    }
  }
}

// Puts three requests into one run, two for a and one for b, to show how several answers are
// combined and what an open request does to a run that goes on.
TEST_F(WorkflowIntervention, SeveralRequestsTheLastReplyWinsAndPendingOnesPauseAgain) {
  WorkflowRuntime runtime = Build({kPausing}, {kTask});
  runner_->Fail("a", "boom");
  const std::string run = Start(runtime, "p").run_id;
  // A copy of the request under another id, answered after the first.
  EditState(runtime, run, [](WorkflowRunState& state) {
    // Must be a copy and not a reference: push_back may move the elements of the vector, and the
    // copy is changed and added a second time below.
    InterventionRequest copy = state.pending_interventions[0];
    copy.id = "int-copy";
    state.pending_interventions.push_back(copy);
    // This third request keeps its pending status and gets no reply. It names b, yet b itself is
    // still pending, so the request does not keep it from running.
    copy.id = "int-later";
    copy.node_id = "b";
    copy.reason = "human_gate";
    state.pending_interventions.push_back(copy);
  });
  const std::string first = LoadState(run).pending_interventions[0].id;
  // The replies are applied in the order of the list: "fail" ends the run first, and "retry" then
  // makes a pending and the run active again.
  Submit(runtime, run, first, "fail");
  Submit(runtime, run, "int-copy", "retry");
  const WorkflowResponse resumed = Ok(runtime.resume_run(run));
  // "fail" listed a as failed; "retry" then set the run going again, so a
  // runs once more and b as well, and the request still waiting pauses the
  // run at the end.
  EXPECT_EQ(resumed.status, WorkflowRunStatus::Paused);
  const std::vector<std::string> events = EventTexts(resumed.events);
  // Guards the fixed indexes below, which would otherwise read past the end if the resume had
  // stopped early.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], Ev(R"({"type":"intervention_resolved","intervention_id":"$INT","node_id":"a"})", run, first));
  EXPECT_EQ(events[1], Ev(R"({"type":"intervention_resolved","intervention_id":"int-copy","node_id":"a"})", run));
  EXPECT_EQ(events[2], R"({"type":"node_ready","node_id":"a"})");
  // The reason differs from the one given when a gate pauses the run: here no node has just asked,
  // an older request is still open.
  EXPECT_EQ(events.back(),
            Ev(R"({"type":"workflow_paused","run_id":"$RUN","reason":"Waiting for intervention"})", run));
  const WorkflowRunState state = LoadState(run);
  EXPECT_EQ(state.node_states.at("a").status, NodeRunStatus::Completed);
  EXPECT_EQ(state.node_states.at("b").status, NodeRunStatus::Completed);
  // a completed in the end but stays listed. The retry does not take back the entry made by
  // "fail", so the list can name a node that has since succeeded.
  EXPECT_EQ(state.failed_nodes, std::vector<std::string>{"a"});
  ASSERT_EQ(state.pending_interventions.size(), 1u);
  // Answered requests are removed and the waiting one stays, still under its own id.
  EXPECT_EQ(state.pending_interventions[0].id, "int-later");
}

// A retry given as a reply allows one more attempt even though the policy's three are used up. It
// does not start a new round of three.
TEST_F(WorkflowIntervention, RetryAfterTheLastAttemptFailsAgainAtOnce) {
  WorkflowRuntime runtime = Build({R"({"id":"p","name":"P","nodes":[
      {"id":"review","kind":"task","task_id":"t","retry_policy":{"max_attempts":3},
       "failure_policy":"pause_for_intervention"}]})"},
                                  {kTask});
  // Four failures cover the three attempts of the first call and the one after the reply, so the
  // node does not get to succeed.
  runner_->Fail("review", "bad", 4);
  const std::string run = Start(runtime, "p").run_id;
  WorkflowRunState state = LoadState(run);
  ASSERT_EQ(state.pending_interventions.size(), 1u);
  // The prompt counts the attempts made so far, so it says 3 here and 4 after the retry.
  EXPECT_EQ(state.pending_interventions[0].prompt,
            "Node 'review' failed after 3 attempt(s). Reply with retry, skip, continue, or fail.");
  Submit(runtime, run, state.pending_interventions[0].id, "retry");
  const WorkflowResponse resumed = Ok(runtime.resume_run(run));
  EXPECT_EQ(resumed.status, WorkflowRunStatus::Paused);
  state = LoadState(run);
  // The resolution, the node being ready, its start as attempt 4 and the new request: the failed
  // retry ends in a request without further attempts, and no workflow_paused event follows.
  ASSERT_EQ(resumed.events.size(), 4u);
  EXPECT_EQ(write_event_compact(resumed.events[2]),
            R"({"type":"node_started","node_id":"review","attempt":4})");
  EXPECT_EQ(resumed.events[3],
            (WorkflowEvent{WorkflowEvent::InterventionRequested{
                state.pending_interventions.at(0).id, "review", "bad"}}));
  // The old request is gone and the new one has taken its place, so the list does not grow with
  // each failed retry.
  ASSERT_EQ(state.pending_interventions.size(), 1u);
  EXPECT_EQ(state.pending_interventions[0].prompt,
            "Node 'review' failed after 4 attempt(s). Reply with retry, skip, continue, or fail.");
  EXPECT_EQ(state.node_states.at("review").attempts, 4u);
  // Three calls in the first round and one after the reply; a fifth would mean that the retry
  // policy had started over.
  EXPECT_EQ(runner_->calls().size(), 4u);
}

// A run keeps the graph it was started with, in workflow.json in its own directory, while tasks
// are looked up in the runtime that resumes it.
TEST_F(WorkflowIntervention, ResumeUsesTheSnapshotAndTheCurrentRegistries) {
  WorkflowRuntime runtime = Build({kGate}, {kTask});
  const std::string run = Start(runtime, "g").run_id;
  const std::string id = LoadState(run).pending_interventions[0].id;
  Submit(runtime, run, id, "yes");

  // A runtime whose "g" has no publish node still runs the stored graph.
  const std::string changed = R"({"id":"g","name":"G2","nodes":[
      {"id":"review","kind":"human_gate","prompt":"p"}]})";
  WorkflowRuntime other = Build({changed}, {kTask});
  // Without the task the snapshot names, resuming fails and writes nothing.
  WorkflowRuntime no_task = Build({changed});
  // Taken after the reply was submitted, so the comparison shows that the refused resume did not
  // use up the answer.
  const std::string state_before = ReadRaw(RunDir(run) / "state.json");
  EXPECT_EQ(no_task.resume_run(run).error(), "Workflow 'g' references unknown task 't'.");
  EXPECT_EQ(ReadRaw(RunDir(run) / "state.json"), state_before);

  // The same run is resumed again after the refusal. The reply is still stored, so the gate is
  // answered now.
  const WorkflowResponse resumed = Ok(other.resume_run(run));
  EXPECT_EQ(resumed.status, WorkflowRunStatus::Completed);
  // The runtime's own "g" has no such node, so publish can have come from the stored graph alone.
  EXPECT_EQ(LoadState(run).node_states.at("publish").status, NodeRunStatus::Completed);

  // No snapshot: the read fails before the state is opened.
  fs::remove(RunDir(run) / "workflow.json");
  // The message names the workflow file, not the state, although state.json is still there.
  EXPECT_EQ(runtime.resume_run(run).error(),
            "Failed to read workflow file: No such file or directory (os error 2)");
}

// Feeds resume_run with states that a cut-off call or an edit from outside could leave, each built
// from the same paused run.
TEST_F(WorkflowIntervention, StoredStatesThatNeedCare) {
  WorkflowRuntime runtime = Build({kPausing}, {kTask});
  runner_->Fail("a", "boom");
  const std::string run = Start(runtime, "p").run_id;
  // Kept so that the later cases can write it back and start from the same point, whatever the
  // earlier resumes did.
  const WorkflowRunState paused = LoadState(run);

  // A state left "running" by a cut-off call: no start event, the unfinished
  // node runs again.
  EditState(runtime, run, [](WorkflowRunState& state) {
    state.status = WorkflowRunStatus::Running;
    state.pending_interventions.clear();
    state.node_states.at("a").status = NodeRunStatus::Pending;
  });
  const WorkflowResponse resumed = Ok(runtime.resume_run(run));
  EXPECT_EQ(resumed.status, WorkflowRunStatus::Completed);
  // A run that is already marked running does not record workflow_started, so the first event is
  // the node becoming ready.
  EXPECT_EQ(write_event_compact(resumed.events.at(0)), R"({"type":"node_ready","node_id":"a"})");

  // A paused run whose requests are gone is set going again.
  ASSERT_TRUE(save_run_state(runtime.runs_dir(), run, paused).has_value());
  EditState(runtime, run, [](WorkflowRunState& state) { state.pending_interventions.clear(); });
  const WorkflowResponse unpaused = Ok(runtime.resume_run(run));
  // With a paused there is nothing ready and nothing that can be skipped, so the loop ends. With
  // no open request left either, the run is reported as completed although neither node is.
  EXPECT_EQ(unpaused.status, WorkflowRunStatus::Completed);  // a stays paused, b waits on it
  EXPECT_EQ(LoadState(run).node_states.at("b").status, NodeRunStatus::Pending);

  // The attempt counter stops at its largest value instead of wrapping to 0.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  ASSERT_TRUE(save_run_state(runtime.runs_dir(), run, paused).has_value());
  EditState(runtime, run, [&](WorkflowRunState& state) {
    state.status = WorkflowRunStatus::Running;
    state.pending_interventions.clear();
    state.node_states.at("a").status = NodeRunStatus::Pending;
    // Set to the largest value, so that the next start would overflow an ordinary increment.
    state.node_states.at("a").attempts = kMax;
  });
  // The node has to fail once more, because the prompt checked below is written only when it
  // pauses again.
  runner_->Fail("a", "again");
  const WorkflowResponse saturated = Ok(runtime.resume_run(run));
  // Index 0 is node_ready. The start then carries the full 64-bit number, which a conversion to a
  // double or a signed integer would alter.
  EXPECT_EQ(write_event_compact(saturated.events.at(1)),
            R"({"type":"node_started","node_id":"a","attempt":18446744073709551615})");
  const WorkflowRunState state = LoadState(run);
  EXPECT_EQ(state.node_states.at("a").attempts, kMax);
  // The session id is made from the same counter, so it repeats the number of the attempt before.
  EXPECT_EQ(state.node_states.at("a").session_id, "wf-" + run + "-a-attempt-18446744073709551615");
  EXPECT_EQ(state.pending_interventions.at(0).prompt,
            "Node 'a' failed after 18446744073709551615 attempt(s). Reply with retry, skip, "
            "continue, or fail.");
}

// These faults lie in the stored data or in the definition, not in a node's work, so they end the
// call with an error instead of failing the node.
TEST_F(WorkflowIntervention, BookkeepingFaultsEndTheCallWithoutSaving) {
  WorkflowRuntime runtime = Build({kPausing}, {kTask});
  runner_->Fail("a", "boom");
  const std::string run = Start(runtime, "p").run_id;
  const WorkflowRunState paused = LoadState(run);

  // A resolved request for a node the graph lacks: its resolution is logged,
  // then the call fails, and the stored state keeps the request resolved.
  EditState(runtime, run, [](WorkflowRunState& state) {
    state.pending_interventions[0].node_id = "ghost";
    state.pending_interventions[0].status = InterventionStatus::Resolved;
  });
  // Read after the edit, since the edited text is what has to survive the failed call.
  const std::string before = ReadRaw(RunDir(run) / "state.json");
  EXPECT_EQ(runtime.resume_run(run).error(), "Workflow node 'ghost' not found.");
  EXPECT_EQ(ReadRaw(RunDir(run) / "state.json"), before);
  EXPECT_EQ(EventLines(run).back(),
            R"({"type":"intervention_resolved","intervention_id":")" +
                paused.pending_interventions[0].id + R"(","node_id":"ghost"})");

  // A node without a state.
  ASSERT_TRUE(save_run_state(runtime.runs_dir(), run, paused).has_value());
  EditState(runtime, run, [](WorkflowRunState& state) {
    state.pending_interventions.clear();
    // The graph still has b, so looking up its state fails once the nodes are examined.
    state.node_states.erase("b");
  });
  EXPECT_EQ(runtime.resume_run(run).error(), "Missing node state for 'b'.");

  // Faults that only an unchecked definition can reach.
  WorkflowRunState fresh = paused;
  fresh.status = WorkflowRunStatus::Running;
  fresh.pending_interventions.clear();
  fresh.node_states.at("a").status = NodeRunStatus::Pending;
  // resume_run refuses an unknown task before the run starts, so the definition is changed here
  // and passed directly. That is why the message for "nope" is worded differently from the one for
  // a snapshot.
  WorkflowDefinition no_task = Definition(kPausing);
  std::get<WorkflowNodeKind::Task>(no_task.nodes[0].kind.value).task_id.reset();
  EXPECT_EQ(runtime.run_workflow(fresh, no_task).error(), "Workflow node 'a' is missing a task.");
  // The start is logged before the task is looked up, so the log shows attempt 2 although no agent
  // was called for it.
  EXPECT_EQ(EventLines(run).back(), R"({"type":"node_started","node_id":"a","attempt":2})");
  WorkflowDefinition unknown = Definition(kPausing);
  std::get<WorkflowNodeKind::Task>(unknown.nodes[0].kind.value).task_id = "nope";
  EXPECT_EQ(runtime.run_workflow(fresh, unknown).error(), "Unknown task 'nope'.");
}

// The sink receives the same events in the same order as the response. When it returns an error,
// that error becomes the result of the call, with its text unchanged.
TEST_F(WorkflowIntervention, EventSinkSeesEveryEventAndItsErrorEndsTheCall) {
  // Shared with the runtime, so the test can read the events and set the fault after the runtime
  // has been built.
  auto sink = std::make_shared<testing::RecordingSink>();
  auto built = Builder().with_workflow(Definition(kGate)).with_task(testing::Task(kTask))
                   .with_event_sink(sink).build();
  ASSERT_TRUE(built.has_value());
  const WorkflowResponse started = Start(*built, "g");
  EXPECT_EQ(sink->events, started.events);

  // Emptied so that index 0 below is the start event of the second run and not of the first.
  sink->events.clear();
  sink->fail_at = 3;  // the third event of the next start: node_started
  auto failed = built->start_run(WorkflowRequest{"g", json::Value::object()});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "sink down");
  // The event was logged before the sink saw it; the call saved nothing.
  ASSERT_EQ(sink->events.size(), 3u);
  // A failed start_run returns an error and no run id, so the id is taken from the first event.
  const std::string run = std::get<WorkflowEvent::WorkflowStarted>(sink->events[0].value).run_id;
  EXPECT_EQ(EventLines(run).size(), 3u);
  // The state was stored as pending before the start event, and the call ended before its next
  // save, so that first version is still on disk.
  EXPECT_EQ(LoadState(run).status, WorkflowRunStatus::Pending);
}

// Events are appended before the state is saved. A fault can therefore leave the log ahead of
// state.json, but the stored state stays a complete earlier one.
TEST_F(WorkflowIntervention, FailedSaveOrAppendLeavesTheLastSavedState) {
  WorkflowRuntime runtime = Build({kGate}, {kTask});
  // Declared before scoped, which is given its address, so that it is destroyed after it.
  FaultInjectingEnv env(Env::Default());
  ScopedEnvForTesting scoped(&env);
  // The first append (workflow_started) fails: the stored state stays
  // pending, so the next resume records the start again.
  env.FailNth(FaultInjectingEnv::Op::kNewAppendableFile, 1, "disk full");
  auto failed = runtime.start_run(WorkflowRequest{"g", json::Value::object()});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Failed to open workflow event log: disk full");
  std::string run;
  // The id is not returned on failure, so it is read from the directory of runs, which holds a
  // single entry at this point.
  for (const auto& entry : fs::directory_iterator(RunDir(""))) run = entry.path().filename();
  EXPECT_EQ(LoadState(run).status, WorkflowRunStatus::Pending);
  const WorkflowResponse resumed = Ok(runtime.resume_run(run));
  // The stored status was still pending, so the resume treats the run as not yet started and
  // records the start. The fault was set for one append and does not come again.
  EXPECT_EQ(event_type_text(resumed.events.at(0)), "workflow_started");
  EXPECT_EQ(resumed.status, WorkflowRunStatus::Paused);

  // The node step's save fails after its events: state.json keeps what the
  // previous save wrote.
  env.FailNth(FaultInjectingEnv::Op::kNewWritableFile, 4, "disk full");
  auto second = runtime.start_run(WorkflowRequest{"g", json::Value::object()});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Failed to write workflow state: disk full");
  std::string second_run;
  for (const auto& entry : fs::directory_iterator(RunDir(""))) {
    // There are two runs by now, and directory order is not fixed, so the new one is found by not
    // being the first.
    if (entry.path().filename() != run) second_run = entry.path().filename();
  }
  // Still pending, although the log already has draft as completed: the save that would have
  // stored that result is the one that failed.
  EXPECT_EQ(LoadState(second_run).status, WorkflowRunStatus::Pending);
  EXPECT_EQ(EventLines(second_run).back(),
            R"({"type":"node_completed","node_id":"draft","output_key":"draft"})");
}

}  // namespace
}  // namespace vesk
