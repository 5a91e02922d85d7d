/*
 * Carries a workflow run forward in rounds: replies to interventions are applied, nodes that can
 * no longer run are skipped, and ready nodes are executed until the run pauses, fails or has
 * nothing left to do. Starting a run writes its definition snapshot and first state to the run
 * directory before entering the loop; resuming reads both back and enters the same loop. The loop
 * works on a state in memory, appends events as it goes and saves that state on leaving normally;
 * an error return passes over this save. A reply from outside is only stored in the state, and a
 * later resume acts on it.
 */
#include "core/workflow/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/json/writer.h"
#include "core/util/clock.h"
#include "core/util/fs.h"
#include "core/util/text.h"
#include "core/workflow/expressions.h"
#include "core/workflow/node_step.h"

namespace vesk {
namespace {

// False for an empty list. Resolved requests do not count, so a run whose requests all have
// replies is free to go on.
bool HasPendingRequest(const WorkflowRunState& state) {
  return std::any_of(state.pending_interventions.begin(), state.pending_interventions.end(),
                     [](const InterventionRequest& request) {
                       return request.status == InterventionStatus::Pending;
                     });
}

// One call of the run loop: the state and definition it works on, and the
// events recorded during the call.
class RunLoop {
 public:
  // Takes over the state but keeps references to the runtime and the definition, so both must
  // outlive the loop. The queue is not built here but at the start of Run.
  RunLoop(const WorkflowRuntime& runtime, WorkflowRunState state,
          const WorkflowDefinition& definition)
      : runtime_(runtime),
        state_(std::move(state)),
        definition_(definition),
        graph_(definition),
        incoming_(definition) {}

  std::expected<WorkflowResponse, std::string> Run();

 private:
  // Appends the event under the state's own run_id, not under an id the caller passed in. The sink
  // may be null, as it is optional.
  std::expected<void, std::string> Record(WorkflowEvent event) {
    return append_run_event(runtime_.runs_dir(), state_.run_id, events_, event,
                            runtime_.event_sink());
  }

  // True when the rounds must end before this round's skip pass.
  bool StatusGateStops();
  std::expected<void, std::string> ApplyResolvedInterventions();
  std::expected<void, std::string> ApplyReply(const InterventionRequest& request,
                                              const WorkflowNodeDefinition& node);
  std::expected<bool, std::string> SkipUnreachableNodes();
  std::expected<std::vector<std::string>, std::string> ReadyNodes();
  void Skip(NodeRunState& node_state);
  // Tells the ready queue, when there is one, that node `node_id` may have
  // changed status.
  void Refresh(std::string_view node_id);
  std::expected<void, std::string> FinishRun();

  const WorkflowRuntime& runtime_;
  WorkflowRunState state_;
  const WorkflowDefinition& definition_;
  const WorkflowGraph graph_;
  // Judges the nodes round after round without scanning them all; absent
  // when the definition or state has a fault that the scanning rules
  // (ready_nodes, is_unreachable over incoming_) report.
  std::optional<ReadyQueue> queue_;
  const IncomingEdgeIndex incoming_;
  // Run moves this list into its response, so one RunLoop serves one call of Run.
  std::vector<WorkflowEvent> events_;
};

std::expected<WorkflowResponse, std::string> RunLoop::Run() {
  queue_ = ReadyQueue::Make(graph_, state_);
  // Only a fresh run is Pending, so a resumed one that was already Running or Paused does not
  // record a second WorkflowStarted.
  if (state_.status == WorkflowRunStatus::Pending) {
    state_.status = WorkflowRunStatus::Running;
    if (auto recorded =
            Record({WorkflowEvent::WorkflowStarted{definition_.id, state_.run_id}});
        !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
  }

  while (true) {
    // Replies come before the gate because they decide what it sees: a reply may fail the run, or
    // take away the last pending request that holds it paused.
    if (auto applied = ApplyResolvedInterventions(); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
    if (StatusGateStops()) break;
    auto skipped = SkipUnreachableNodes();
    if (!skipped) return std::unexpected(std::move(skipped.error()));
    auto ready = ReadyNodes();
    if (!ready) return std::unexpected(std::move(ready.error()));
    if (ready->empty()) {
      // A skip can settle nodes that the pass had already gone by, so the run is not finished yet.
      // With definition order C, A and an edge from A to C, skipping A may settle C only after the
      // pass has left it; the next round judges C.
      if (*skipped) continue;
      if (auto finished = FinishRun(); !finished) {
        return std::unexpected(std::move(finished.error()));
      }
      break;
    }
    for (const std::string& node_id : *ready) {
      // The ready list was made before any of its nodes ran, so the status is checked again ahead
      // of each one. If the first of three nodes pauses the run, the other two get neither a
      // NodeReady event nor a step in this round.
      if (state_.status == WorkflowRunStatus::Paused ||
          state_.status == WorkflowRunStatus::Failed) {
        break;  // the rest stay pending; the next round's gate decides
      }
      if (auto recorded = Record({WorkflowEvent::NodeReady{node_id}}); !recorded) {
        return std::unexpected(std::move(recorded.error()));
      }
      auto stepped = execute_node(runtime_, graph_, state_, node_id, events_);
      // The step writes straight into state_, so the queue has to be told before it is asked again
      // in the next round.
      Refresh(node_id);
      if (!stepped) return std::unexpected(std::move(stepped.error()));
    }
  }

  // Each normal way out of the loop arrives here, even when the gate stops the first round.
  // Resuming a run that has already ended therefore still saves it with a new updated_at.
  state_.updated_at = now_nanos();
  if (auto saved = runtime_.save_state(state_.run_id, state_); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  WorkflowResponse response;
  response.workflow_id = state_.workflow_id;
  response.run_id = state_.run_id;
  response.status = state_.status;
  response.context = state_.context;
  response.events = std::move(events_);
  return response;
}

// Also changes the state: a Paused run with no pending request left is set back to Running. A run
// that is already Running passes without a look at its requests, so open requests hold back the
// rounds only while the status is Paused.
bool RunLoop::StatusGateStops() {
  switch (state_.status) {
    case WorkflowRunStatus::Failed:
    case WorkflowRunStatus::Completed:
    case WorkflowRunStatus::CompletedWithFailures:
      return true;
    case WorkflowRunStatus::Paused:
      if (HasPendingRequest(state_)) return true;
      state_.status = WorkflowRunStatus::Running;
      return false;
    case WorkflowRunStatus::Pending:
    case WorkflowRunStatus::Running:
      return false;
  }
  return false;
}

std::expected<void, std::string> RunLoop::ApplyResolvedInterventions() {
  // The list is taken out whole and rebuilt from the requests still pending, in their old order;
  // those with a reply are used up. After an early error return the requests not yet reached are
  // missing from state_, so that state must not be saved; Run returns without saving it.
  std::vector<InterventionRequest> requests = std::move(state_.pending_interventions);
  state_.pending_interventions.clear();
  for (InterventionRequest& request : requests) {
    if (request.status == InterventionStatus::Pending) {
      state_.pending_interventions.push_back(std::move(request));
      continue;
    }
    // Recorded before the reply takes effect, so InterventionResolved stands ahead of the
    // NodeCompleted or NodeSkipped event that the reply may cause.
    if (auto recorded =
            Record({WorkflowEvent::InterventionResolved{request.id, request.node_id}});
        !recorded) {
      return recorded;
    }
    const auto position = graph_.find(request.node_id);
    if (!position) {
      return std::unexpected(fmt::format("Workflow node '{}' not found.", request.node_id));
    }
    // The graph's positions are indexes into definition_.nodes, as they are for the queue.
    const WorkflowNodeDefinition* node = &definition_.nodes[*position];
    auto applied = ApplyReply(request, *node);
    Refresh(node->id);
    if (!applied) return applied;
  }
  return {};
}

// Turns one reply into changes of the node, the context and the run status. A "human_gate" request
// takes any text as its answer, while for other reasons the reply is a command word. The caller
// refreshes the queue afterwards, so each branch may change the node's status freely.
std::expected<void, std::string> RunLoop::ApplyReply(const InterventionRequest& request,
                                                     const WorkflowNodeDefinition& node) {
  const std::string reply = request.response.value_or("");
  const auto entry = state_.node_states.find(node.id);
  // Null when the state has no entry for the node. The node's fields are then left alone, but the
  // run status, context and events are still updated.
  NodeRunState* node_state = entry == state_.node_states.end() ? nullptr : &entry->second;

  if (request.reason == "human_gate") {
    json::Value output = json::Value::object();
    // Only the verdict is derived from the reply; "response" keeps the text as given, neither
    // trimmed nor lowercased, unlike the command words below.
    output["approved"] = is_truthy(json::Value(reply));
    output["response"] = reply;
    const std::string key = node_state != nullptr ? node_state->output_key : node.id;
    if (node_state != nullptr) {
      node_state->status = NodeRunStatus::Completed;
      node_state->completed_at = now_nanos();
      // Copied here because the same value is moved into the context below; the node and the
      // context each hold their own.
      node_state->output = output;
      node_state->last_error.reset();
    }
    state_.context.values.insert_or_assign(key, std::move(output));
    // The run status is left as it is. With two gates open and one answered, the run stays Paused
    // until the gate check finds no pending request.
    return Record({WorkflowEvent::NodeCompleted{node.id, key}});
  }

  // Case and surrounding blanks do not matter: " Retry " is read as "retry".
  const std::string word = ascii_lowercase(trim(reply));
  if (word == "retry") {
    // Pending again, so that a later round can judge the node anew; no event marks the retry
    // itself.
    if (node_state != nullptr) node_state->status = NodeRunStatus::Pending;
    // Set here directly, so the rounds go on even if other requests are still pending. FinishRun
    // pauses the run again once nothing else can move.
    state_.status = WorkflowRunStatus::Running;
    return {};
  }
  if (word == "skip") {
    if (node_state != nullptr) {
      node_state->status = NodeRunStatus::Skipped;
      node_state->completed_at = now_nanos();
    }
    state_.status = WorkflowRunStatus::Running;
    return Record({WorkflowEvent::NodeSkipped{node.id}});
  }
  // "continue" keeps the run going with the node failed; any other reply
  // ("fail", the empty text, anything unknown) fails the run.
  if (node_state != nullptr) {
    node_state->status = NodeRunStatus::Failed;
    node_state->completed_at = now_nanos();
  }
  // Done for "continue" as well: a run that goes on past this node ends as CompletedWithFailures,
  // because FinishRun looks at failed_nodes.
  add_failed_node(state_, node.id);
  state_.status = word == "continue" ? WorkflowRunStatus::Running : WorkflowRunStatus::Failed;
  return {};
}

// Without a queue there is nothing to keep up to date, since the scanning rules read state_ afresh
// each time. An id the graph does not know is ignored.
void RunLoop::Refresh(std::string_view node_id) {
  if (!queue_) return;
  if (auto position = graph_.find(node_id)) queue_->Refresh(*position);
}

// Changes the node alone. The caller must refresh the queue, if there is one, and record
// NodeSkipped.
void RunLoop::Skip(NodeRunState& node_state) {
  node_state.status = NodeRunStatus::Skipped;
  node_state.completed_at = now_nanos();
}

// Tells whether any node was skipped, which Run needs to know whether an empty ready list means
// the end. Both branches leave ready nodes untouched for ReadyNodes.
std::expected<bool, std::string> RunLoop::SkipUnreachableNodes() {
  bool skipped_any = false;
  if (queue_) {
    // One pass in definition order over the settled nodes; a node that
    // settles behind the pass waits for the next round, as in a scan.
    for (auto node = queue_->NextSettled(std::nullopt); node;
         node = queue_->NextSettled(*node)) {
      // A settled node is either ready or can no longer run, so one that is not ready is skipped.
      // Readiness is judged against the current context values.
      if (queue_->Ready(*node, state_.context.values)) continue;
      Skip(queue_->state_of(*node));
      // Has to come before the next NextSettled call: nodes later in the order that settle through
      // this skip are then reached in the same pass.
      queue_->Refresh(*node);
      if (auto recorded = Record({WorkflowEvent::NodeSkipped{definition_.nodes[*node].id}});
          !recorded) {
        return std::unexpected(std::move(recorded.error()));
      }
      skipped_any = true;
    }
    return skipped_any;
  }
  for (const WorkflowNodeDefinition& node : definition_.nodes) {
    // Reads the live state, so a skip made earlier in this scan already counts for the nodes after
    // it.
    auto unreachable = is_unreachable(node, incoming_, state_);
    if (!unreachable) return std::unexpected(std::move(unreachable.error()));
    if (!*unreachable) continue;
    Skip(state_.node_states.at(node.id));
    if (auto recorded = Record({WorkflowEvent::NodeSkipped{node.id}}); !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
    skipped_any = true;
  }
  return skipped_any;
}

// Changes no status and returns ids as a snapshot, which stays valid while the steps change the
// queue. It runs after the skip pass, whose skips may have made further nodes ready.
std::expected<std::vector<std::string>, std::string> RunLoop::ReadyNodes() {
  if (!queue_) return ready_nodes(definition_, incoming_, state_);
  std::vector<std::string> ready;
  for (auto node = queue_->NextSettled(std::nullopt); node; node = queue_->NextSettled(*node)) {
    if (queue_->Ready(*node, state_.context.values)) ready.push_back(definition_.nodes[*node].id);
  }
  return ready;
}

// Reached only when a round neither skipped a node nor found one ready. A pending request then
// means waiting, not completion, so it is checked first.
std::expected<void, std::string> RunLoop::FinishRun() {
  if (HasPendingRequest(state_)) {
    state_.status = WorkflowRunStatus::Paused;
    return Record({WorkflowEvent::WorkflowPaused{state_.run_id, "Waiting for intervention"}});
  }
  state_.status = state_.failed_nodes.empty() ? WorkflowRunStatus::Completed
                                              : WorkflowRunStatus::CompletedWithFailures;
  return Record({WorkflowEvent::WorkflowCompleted{state_.run_id, state_.status}});
}

// Loads the stored state of a run that the caller is about to save again.
// A state.json that names another run (a copied or hand-edited directory)
// is refused before anything is written: the run loop records events and
// saves under the state's own run_id, which would write into that other
// run.
std::expected<WorkflowRunState, std::string> LoadStateToSave(const std::filesystem::path& runs_dir,
                                                             std::string_view run_id) {
  auto state = load_run_state(runs_dir, run_id);
  if (state && state->run_id != run_id) {
    return std::unexpected(fmt::format("Failed to load run '{}': its state.json names run '{}'.",
                                       run_id, state->run_id));
  }
  return state;
}

}  // namespace

// ---- Builder.

WorkflowRuntimeBuilder& WorkflowRuntimeBuilder::with_home(std::filesystem::path home) {
  home_ = std::move(home);
  return *this;
}

WorkflowRuntimeBuilder& WorkflowRuntimeBuilder::with_task(TaskDefinition task) {
  // The key is copied out before the task is moved from, so that it does not depend on a string
  // inside the moved object. with_workflow does the same.
  std::string id = task.id;
  tasks_.insert_or_assign(std::move(id), std::move(task));
  return *this;
}

WorkflowRuntimeBuilder& WorkflowRuntimeBuilder::with_workflow(WorkflowDefinition definition) {
  std::string id = definition.id;
  definitions_.insert_or_assign(std::move(id), std::move(definition));
  return *this;
}

WorkflowRuntimeBuilder& WorkflowRuntimeBuilder::with_transform(
    std::string name, std::shared_ptr<WorkflowTransform> transform) {
  transforms_.insert_or_assign(std::move(name), std::move(transform));
  return *this;
}

WorkflowRuntimeBuilder& WorkflowRuntimeBuilder::with_task_runner(
    std::shared_ptr<WorkflowTaskRunner> runner) {
  task_runner_ = std::move(runner);
  return *this;
}

WorkflowRuntimeBuilder& WorkflowRuntimeBuilder::with_event_sink(
    std::shared_ptr<WorkflowEventSink> sink) {
  event_sink_ = std::move(sink);
  return *this;
}

std::expected<WorkflowRuntime, std::string> WorkflowRuntimeBuilder::build() {
  // Checked before anything is moved, as is the directory below, so after either error the builder
  // still holds its contents and build can be called again.
  if (task_runner_ == nullptr) {
    return std::unexpected(std::string("WorkflowRuntimeBuilder requires a task runner."));
  }
  WorkflowRuntime runtime;
  runtime.paths_ = workflow_store_paths(home_.value_or(std::filesystem::path(".")));
  if (auto made = CurrentEnv()->CreateDirAll(runtime.paths_.runs_dir); !made) {
    return std::unexpected(fmt::format("Failed to create workflow workspace: {}", made.error()));
  }
  runtime.task_runner_ = std::move(task_runner_);
  runtime.tasks_ = std::move(tasks_);
  runtime.definitions_ = std::move(definitions_);
  runtime.transforms_ = std::move(transforms_);
  runtime.event_sink_ = std::move(event_sink_);
  *this = WorkflowRuntimeBuilder();
  // Validation reads the registries in their final place in the runtime. On a fault the runtime is
  // dropped and the builder is already empty, so a new attempt has to register everything again.
  for (const auto& [id, definition] : runtime.definitions_) {
    if (auto valid = validate_workflow(definition, runtime.tasks_, runtime.transforms_); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
  }
  return runtime;
}

// ---- Runtime operations.

std::expected<std::string, std::string> WorkflowRuntime::new_run_id() const {
  // Clock readings from unique_nanos never repeat within the process; a
  // directory left by another process or an earlier clock is passed over.
  while (true) {
    // Each pass makes a fresh id. Nothing is created here; start_run makes the directory.
    std::string run_id = make_id("wf-");
    auto exists = CurrentEnv()->Exists(runs_dir() / run_id);
    if (!exists) {
      return std::unexpected(
          fmt::format("Failed to create workflow run directory: {}", exists.error()));
    }
    if (!*exists) return run_id;
  }
}

std::expected<WorkflowResponse, std::string> WorkflowRuntime::start_run(
    WorkflowRequest request) const {
  const auto registered = definitions_.find(request.workflow_id);
  if (registered == definitions_.end()) {
    return std::unexpected(fmt::format("Workflow '{}' not found.", request.workflow_id));
  }
  // A reference into the registry, good for the whole run because the registries do not change
  // after build.
  const WorkflowDefinition& definition = registered->second;
  if (auto valid = validate_workflow(definition, tasks_, transforms_); !valid) {
    return std::unexpected(std::move(valid.error()));
  }

  // Checked before an id or directory exists, so a refused input leaves no trace in the store. A
  // depth equal to the limit is accepted.
  if (json::NestingDepth(request.input, kMaxContextValueDepth) > kMaxContextValueDepth) {
    return std::unexpected(
        fmt::format("Workflow input would nest deeper than {} levels.", kMaxContextValueDepth));
  }

  auto run_id = new_run_id();
  if (!run_id) return std::unexpected(std::move(run_id.error()));
  if (auto made = create_run_directory(runs_dir(), *run_id); !made) {
    return std::unexpected(std::move(made.error()));
  }
  // The run keeps its own copy of the definition. resume_run reads this one, so registering
  // another definition under the same id later does not change a run already begun.
  if (auto saved = save_run_definition(runs_dir(), *run_id, definition); !saved) {
    return std::unexpected(std::move(saved.error()));
  }

  WorkflowRunState state;
  // Reads the input that is moved into state.input further down, so it must stay ahead of that
  // move.
  insert_input_key(state.context.values, request.input);
  const u128 now = now_nanos();
  // Gives each node its state entry up front, with the output key already settled. A reply to a
  // human gate later stores its output under this key. A node without a task passes null.
  for (const WorkflowNodeDefinition& node : definition.nodes) {
    auto task = resolve_task(tasks_, node);
    if (!task) return std::unexpected(std::move(task.error()));
    NodeRunState node_state;
    node_state.node_id = node.id;
    node_state.output_key = resolve_output_key(node, *task ? &**task : nullptr);
    state.node_states.insert_or_assign(node.id, std::move(node_state));
  }
  state.workflow_id = definition.id;
  state.run_id = *run_id;
  state.status = WorkflowRunStatus::Pending;
  state.created_at = now;
  state.updated_at = now;
  state.input = std::move(request.input);
  // Stored as Pending before the first step. If the loop then returns an error before any later
  // save, resume_run can pick the run up from here.
  if (auto saved = save_state(*run_id, state); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return run_workflow(std::move(state), definition);
}

std::expected<WorkflowResponse, std::string> WorkflowRuntime::run_workflow(
    WorkflowRunState state, const WorkflowDefinition& definition) const {
  return RunLoop(*this, std::move(state), definition).Run();
}

std::expected<WorkflowResponse, std::string> WorkflowRuntime::resume_run(
    std::string_view run_id) const {
  if (auto ok = check_run_id(run_id); !ok) return std::unexpected(std::move(ok.error()));
  auto definition = load_run_definition(runs_dir(), run_id);
  if (!definition) return std::unexpected(std::move(definition.error()));
  // The snapshot may be older than the registries, so the tasks and transforms it relies on are
  // checked against what is registered now, before the state is loaded.
  if (auto valid = validate_workflow(*definition, tasks_, transforms_); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  auto state = LoadStateToSave(runs_dir(), run_id);
  if (!state) return std::unexpected(std::move(state.error()));
  return run_workflow(std::move(*state), *definition);
}

std::expected<WorkflowRunState, std::string> WorkflowRuntime::inspect_run(
    std::string_view run_id) const {
  if (auto ok = check_run_id(run_id); !ok) return std::unexpected(std::move(ok.error()));
  // Loads directly, without the check that state.json names this run, because nothing is written
  // back.
  return load_run_state(runs_dir(), run_id);
}

std::expected<std::vector<WorkflowRunState>, std::string> WorkflowRuntime::list_runs() const {
  return list_run_states(runs_dir());
}

std::expected<WorkflowRunState, std::string> WorkflowRuntime::submit_intervention(
    std::string_view run_id, std::string_view intervention_id,
    std::optional<std::string> response) const {
  if (auto ok = check_run_id(run_id); !ok) return std::unexpected(std::move(ok.error()));
  auto state = LoadStateToSave(runs_dir(), run_id);
  if (!state) return state;
  const auto request = std::find_if(
      state->pending_interventions.begin(), state->pending_interventions.end(),
      [&](const InterventionRequest& r) { return r.id == intervention_id; });
  // A request whose reply a resumed run has already applied and saved is gone from the list, so a
  // late second reply ends here.
  if (request == state->pending_interventions.end()) {
    return std::unexpected(
        fmt::format("Intervention '{}' not found for run '{}'.", intervention_id, run_id));
  }
  // No response is allowed; ApplyReply then reads it as the empty text. The request's status is
  // not checked, so a second reply before the next resume replaces the first: "retry" followed by
  // "skip" skips the node.
  request->response = std::move(response);
  // Only the request is resolved. The run's own status stays as stored until resume_run enters the
  // loop.
  request->status = InterventionStatus::Resolved;
  request->resolved_at = now_nanos();
  state->updated_at = now_nanos();
  if (auto saved = save_state(run_id, *state); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return state;
}

}  // namespace vesk
