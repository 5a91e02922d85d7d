// The workflow engine object and its builder.
//
// A WorkflowRuntime holds the registered workflow definitions, tasks and
// transforms, the task runner through which task attempts reach agents, an
// optional event sink, and the two directories of the run store. Every run
// lives in its own directory below runs_dir, and each operation reads and
// writes those files (core/workflow/persistence.h); the runtime keeps only
// what its RunStateSaver keeps of the last saves to spare work, never a
// run's state itself. The registries never change after build.
//
// Every operation is synchronous and runs to completion on the caller's
// thread, including every task attempt of a run. The runtime has no lock:
// the caller runs one operation at a time (the host layer's workflow worker
// serves one request at a time). Failures are texts.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/workflow/engine_interfaces.h"
#include "core/workflow/model.h"
#include "core/workflow/persistence.h"
#include "core/workflow/transforms.h"
#include "core/workflow/validation.h"

namespace vesk {

class WorkflowRuntime {
 public:
  WorkflowRuntime(WorkflowRuntime&&) = default;
  WorkflowRuntime& operator=(WorkflowRuntime&&) = default;
  WorkflowRuntime(const WorkflowRuntime&) = delete;
  WorkflowRuntime& operator=(const WorkflowRuntime&) = delete;

  const std::filesystem::path& workflows_dir() const { return paths_.workflows_dir; }
  const std::filesystem::path& runs_dir() const { return paths_.runs_dir; }
  const WorkflowTasks& tasks() const { return tasks_; }
  const std::map<std::string, WorkflowDefinition>& definitions() const { return definitions_; }
  const WorkflowTransforms& transforms() const { return transforms_; }
  WorkflowTaskRunner& task_runner() const { return *task_runner_; }
  WorkflowEventSink* event_sink() const { return event_sink_.get(); }

  // save_run_state in this runtime's runs directory, through the runtime's
  // RunStateSaver. Every save of a run's state goes through here.
  std::expected<void, std::string> save_state(std::string_view run_id,
                                              const WorkflowRunState& state) const {
    return state_saver_->Save(runs_dir(), run_id, state);
  }

  // Starts a run of the registered workflow `request.workflow_id` and runs
  // it until it pauses or ends. Creates runs_dir/<run id> with "tasks",
  // "workflow.json", "state.json" and "interventions.json" first. The run id
  // is "wf-" and a clock reading that no earlier id of this process used; a
  // reading whose directory already exists is passed over, so an existing
  // run is never written to. Errors: "Workflow '{}' not found.", the
  // validation texts, the store's texts, the run loop's texts.
  std::expected<WorkflowResponse, std::string> start_run(WorkflowRequest request) const;

  // Continues a stored run with its own definition snapshot: reads and
  // validates "workflow.json" against the current registries, loads
  // "state.json", and hands both to the run loop. Refuses a run id that is
  // not one plain directory name before opening any file, and a state.json
  // whose run_id is not `run_id` ("Failed to load run '{}': its state.json
  // names run '{}'.", the run asked for first) before writing anything.
  std::expected<WorkflowResponse, std::string> resume_run(std::string_view run_id) const;

  // The stored state of one run, as read. Refuses ids as resume_run does.
  std::expected<WorkflowRunState, std::string> inspect_run(std::string_view run_id) const;

  // The stored state of every readable run, ordered by the states' run_id.
  std::expected<std::vector<WorkflowRunState>, std::string> list_runs() const;

  // The registered definitions by workflow id (byte order). Touches no file.
  const std::map<std::string, WorkflowDefinition>& list_workflows() const { return definitions_; }

  // Records a reply to the request `intervention_id` of a stored run (the
  // first request with that id, whatever its status): sets its response,
  // resolves it, stamps it, saves the state and returns it. Runs nothing and
  // records no event; the next resume_run acts on the reply. Errors:
  // "Intervention '{}' not found for run '{}'.", the refusal of a state.json
  // that names another run (as resume_run), and the store's texts; nothing
  // is saved after any of them.
  std::expected<WorkflowRunState, std::string> submit_intervention(
      std::string_view run_id, std::string_view intervention_id,
      std::optional<std::string> response) const;

  // The run loop: carries `state` along `definition` as far as it can go in
  // one call, saves the state once at the end, and answers with the events
  // recorded during this call. Used by start_run and resume_run.
  std::expected<WorkflowResponse, std::string> run_workflow(WorkflowRunState state,
                                                            const WorkflowDefinition& definition) const;

 private:
  friend class WorkflowRuntimeBuilder;
  WorkflowRuntime() = default;

  // "wf-{nanos}" for a run directory that does not exist yet.
  std::expected<std::string, std::string> new_run_id() const;

  WorkflowStorePaths paths_;
  std::shared_ptr<WorkflowTaskRunner> task_runner_;
  WorkflowTasks tasks_;
  std::map<std::string, WorkflowDefinition> definitions_;
  WorkflowTransforms transforms_;
  std::shared_ptr<WorkflowEventSink> event_sink_;
  // What the last saves wrote; the runtime's operations run one at a time.
  std::unique_ptr<RunStateSaver> state_saver_ = std::make_unique<RunStateSaver>();
};

// Collects what a WorkflowRuntime is built from. Each with_* call replaces
// an earlier entry under the same id or name (or the earlier home, runner
// or sink) and returns the builder for chaining. Not thread-safe.
class WorkflowRuntimeBuilder {
 public:
  WorkflowRuntimeBuilder() = default;

  WorkflowRuntimeBuilder& with_home(std::filesystem::path home);
  WorkflowRuntimeBuilder& with_task(TaskDefinition task);
  WorkflowRuntimeBuilder& with_workflow(WorkflowDefinition definition);
  WorkflowRuntimeBuilder& with_transform(std::string name,
                                         std::shared_ptr<WorkflowTransform> transform);
  WorkflowRuntimeBuilder& with_task_runner(std::shared_ptr<WorkflowTaskRunner> runner);
  WorkflowRuntimeBuilder& with_event_sink(std::shared_ptr<WorkflowEventSink> sink);

  // Builds the runtime, moving the builder's contents into it (the builder
  // is left empty). Without a task runner: "WorkflowRuntimeBuilder requires
  // a task runner." and nothing is created. Otherwise creates
  // (home or ".")/.brellowick/workflows/runs ("Failed to create workflow
  // workspace: {}"), then validates every definition in workflow-id order;
  // the first fault's text is the error.
  std::expected<WorkflowRuntime, std::string> build();

 private:
  std::optional<std::filesystem::path> home_;
  WorkflowTasks tasks_;
  std::map<std::string, WorkflowDefinition> definitions_;
  WorkflowTransforms transforms_;
  std::shared_ptr<WorkflowTaskRunner> task_runner_;
  std::shared_ptr<WorkflowEventSink> event_sink_;
};

}  // namespace vesk
