// The workflow run store.
//
// Below a workspace home the store is ".brellowick/workflows/runs"; each run
// has one directory there, named by its run id, holding
//   workflow.json       the run's definition, pretty, written once at start
//   state.json          the run state, pretty, rewritten whole on each save
//   interventions.json  the state's pending interventions, pretty
//   events.jsonl        one compact event per line, only ever appended to
//   tasks/<node id>     the task nodes' working directories
//
// Every operation here is a plain synchronous function over a runs
// directory; failures are texts. Files go through CurrentEnv(). Whole files
// are written to a temporary file that then replaces the old one, so a
// failed save never leaves a truncated file.
//
// A run id is used as exactly one path component. Each operation refuses an
// id that is empty, "." or "..", or holds '/' or NUL before it builds any
// path, so such an id can never reach a file outside the runs directory.
//
// No lock is taken: callers serialise the operations on one run.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/fs.h"
#include "core/util/recent.h"
#include "core/workflow/model.h"

namespace vesk {

struct WorkflowStorePaths {
  std::filesystem::path workflows_dir;  // home/.brellowick/workflows
  std::filesystem::path runs_dir;       // workflows_dir/runs
};

// Joins the components onto `home` without touching the disk; an empty home
// gives relative paths starting with ".brellowick".
WorkflowStorePaths workflow_store_paths(std::filesystem::path home);

// Whether `name` is one plain directory name: not empty, not "." or "..",
// without '/' or NUL, so joining it to a directory stays inside it.
bool is_plain_path_component(std::string_view name);

// Succeeds for an id that is one plain path component; otherwise the error
// describes the refused id.
std::expected<void, std::string> check_run_id(std::string_view run_id);

// Receives every event that append_run_event records, after its line is in
// the log and the event is on the caller's list. An error returned here
// becomes the append's error. Called on the caller's thread.
class WorkflowEventSink {
 public:
  virtual ~WorkflowEventSink() = default;
  virtual std::expected<void, std::string> emit(const WorkflowEvent& event) = 0;
};

// ---- Files written whole and read whole.

// Creates the file's parent directories, then writes `pretty_text` as the
// whole file. Errors: "Failed to create workflow directory: {}",
// "Failed to write workflow state: {}".
std::expected<void, std::string> write_workflow_file(const std::filesystem::path& file,
                                                     std::string_view pretty_text);
// The file's text. Error: "Failed to read workflow file: {}" (missing file,
// I/O error, invalid UTF-8).
std::expected<std::string, std::string> read_workflow_file(const std::filesystem::path& file);

// ---- Run directory and definition snapshot.

// Creates runs_dir/run_id/tasks with every missing ancestor. Error:
// "Failed to create workflow run directory: {}".
std::expected<void, std::string> create_run_directory(const std::filesystem::path& runs_dir,
                                                      std::string_view run_id);
// Writes workflow.json; the errors of write_workflow_file.
std::expected<void, std::string> save_run_definition(const std::filesystem::path& runs_dir,
                                                     std::string_view run_id,
                                                     const WorkflowDefinition& definition);
// Reads workflow.json. Errors: "Failed to read workflow file: {}",
// "Failed to parse workflow file: {}".
std::expected<WorkflowDefinition, std::string> load_run_definition(
    const std::filesystem::path& runs_dir, std::string_view run_id);

// ---- Run state.

// Writes state.json, then (only if that worked) interventions.json, both in
// the directory of `run_id` (not of state.run_id). The first error is the
// result; a refused id fails with "Failed to create workflow directory: {}".
std::expected<void, std::string> save_run_state(const std::filesystem::path& runs_dir,
                                                std::string_view run_id,
                                                const WorkflowRunState& state);
// Saves run states with the same effects and results as save_run_state,
// keeping what it wrote for the runs it saved last, so that a save of a
// run costs in proportion to what changed and to the bytes written:
// state.json is rendered by a RunStateRenderer per run, and
// interventions.json is written only when its text differs from the text
// last written or the file's identity (Env::Stat) is no longer the one it
// had right after that write; a file that was changed or removed from
// outside is thus written again. At most `capacity` runs are kept, the
// least recently saved dropped first. Not thread-safe.
class RunStateSaver {
 public:
  static constexpr size_t kDefaultCapacity = 2;

  explicit RunStateSaver(size_t capacity = kDefaultCapacity) : runs_(capacity) {}

  std::expected<void, std::string> Save(const std::filesystem::path& runs_dir,
                                        std::string_view run_id, const WorkflowRunState& state);

 private:
  struct Run {
    std::filesystem::path path;  // the run's directory
    RunStateRenderer state;
    std::string interventions;  // the text last written
    std::optional<FileIdentity> interventions_identity;
  };

  RecentByPath<Run> runs_;  // keyed by the run's directory
};

// Reads state.json. Errors: "Failed to read workflow file: {}",
// "Failed to parse workflow file: {}".
std::expected<WorkflowRunState, std::string> load_run_state(const std::filesystem::path& runs_dir,
                                                            std::string_view run_id);

// Every run whose state.json loads, ordered by the states' own run_id (byte
// order; equal ids keep the order of their directory names). Plain files
// and symbolic links in runs_dir are passed over; runs that fail to load
// are left out. Errors: "Failed to read workflow runs: {}" (opening
// runs_dir), "Failed to iterate workflow runs: {}" (taking the next entry),
// "Failed to inspect workflow run entry: {}".
std::expected<std::vector<WorkflowRunState>, std::string> list_run_states(
    const std::filesystem::path& runs_dir);

// ---- Event log.

// Appends the event's compact line and a line feed to events.jsonl,
// creating the run directory and the file when missing. Errors:
// "Failed to create workflow event directory: {}" (also for a refused id),
// "Failed to open workflow event log: {}", "Failed to append workflow event: {}".
std::expected<void, std::string> append_run_event(const std::filesystem::path& runs_dir,
                                                  std::string_view run_id,
                                                  const WorkflowEvent& event);
// The above; only when it succeeded, a copy of the event goes to the end of
// `events`, and then to `sink` when one is given (the sink's error is the
// result, with the event already logged and listed).
std::expected<void, std::string> append_run_event(const std::filesystem::path& runs_dir,
                                                  std::string_view run_id,
                                                  std::vector<WorkflowEvent>& events,
                                                  const WorkflowEvent& event,
                                                  WorkflowEventSink* sink = nullptr);
// Same as the list-taking append_run_event.
std::expected<void, std::string> record_event(const std::filesystem::path& runs_dir,
                                              std::string_view run_id,
                                              std::vector<WorkflowEvent>& events,
                                              const WorkflowEvent& event,
                                              WorkflowEventSink* sink = nullptr);

}  // namespace vesk
