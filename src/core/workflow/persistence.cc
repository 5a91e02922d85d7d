/*
 * Keeps workflow runs on disk, with each run in a directory of its own holding a definition, a
 * state, pending interventions and an event log. Functions that take a run id check it before
 * joining it to a path, then go through the current Env, and lower-level errors come back wrapped
 * in the name of the step that failed. Definition and state are rewritten whole through one shared
 * writer, while events are appended line by line. The saver does the same work as the plain state
 * save but remembers its last output per run, so an unchanged interventions file can be left
 * alone.
 */
#include "core/workflow/persistence.h"

#include <fmt/format.h>

#include <system_error>

#include "core/json/writer.h"
#include "core/util/fs.h"
#include "core/util/text.h"
#include "core/workflow/reading.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStateFile = "state.json";
constexpr std::string_view kInterventionsFile = "interventions.json";
constexpr std::string_view kDefinitionFile = "workflow.json";
constexpr std::string_view kEventsFile = "events.jsonl";

// Builds the error for any std::expected with a string error, whatever its value type. Wrapping
// nests: loading a run with id ".." gives "Failed to read workflow file: invalid run id ...", so
// the outer step comes first and the cause last.
std::unexpected<std::string> Failed(std::string_view what, std::string_view error) {
  return std::unexpected(fmt::format("Failed to {}: {}", what, error));
}

// Callers name T explicitly and pass the matching reader. A parsed value passes through untouched;
// only the reader's error is rewritten, which keeps a parse failure distinct from a read failure.
template <class T>
std::expected<T, std::string> Parse(std::string_view text,
                                    std::expected<T, std::string> (*read)(std::string_view)) {
  auto value = read(text);
  if (!value) return Failed("parse workflow file", value.error());
  return value;
}

}  // namespace

WorkflowStorePaths workflow_store_paths(fs::path home) {
  WorkflowStorePaths paths;
  paths.workflows_dir = std::move(home) / ".brellowick" / "workflows";
  paths.runs_dir = paths.workflows_dir / "runs";
  return paths;
}

// Only the exact names "." and ".." are special, so "..." and ".a" pass while "a/b" does not. NUL
// is refused because the operating system ends a path there: "a", NUL, "b" would open "a".
bool is_plain_path_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::expected<void, std::string> check_run_id(std::string_view run_id) {
  if (is_plain_path_component(run_id)) return {};
  // The id is quoted as a JSON string, so control characters in a refused id show up escaped in
  // the message.
  std::string quoted;
  json::AppendQuoted(quoted, run_id);
  return std::unexpected(
      fmt::format("invalid run id {}: a run id must be a single plain directory name", quoted));
}

std::expected<void, std::string> write_workflow_file(const fs::path& file,
                                                     std::string_view pretty_text) {
  Env* env = CurrentEnv();
  // A bare file name has an empty parent path, so there is no directory to create.
  if (file.has_parent_path()) {
    if (auto made = env->CreateDirAll(file.parent_path()); !made) {
      return Failed("create workflow directory", made.error());
    }
  }
  if (auto written = env->WriteFile(file, pretty_text); !written) {
    return Failed("write workflow state", written.error());
  }
  return {};
}

std::expected<std::string, std::string> read_workflow_file(const fs::path& file) {
  auto text = CurrentEnv()->ReadToString(file);
  if (!text) return Failed("read workflow file", text.error());
  return text;
}

std::expected<void, std::string> create_run_directory(const fs::path& runs_dir,
                                                      std::string_view run_id) {
  // This must come before the join below: with std::filesystem an absolute right-hand operand
  // replaces the left one, so an id such as "/x" would discard runs_dir altogether.
  if (auto ok = check_run_id(run_id); !ok) {
    return Failed("create workflow run directory", ok.error());
  }
  if (auto made = CurrentEnv()->CreateDirAll(runs_dir / run_id / "tasks"); !made) {
    return Failed("create workflow run directory", made.error());
  }
  return {};
}

std::expected<void, std::string> save_run_definition(const fs::path& runs_dir,
                                                     std::string_view run_id,
                                                     const WorkflowDefinition& definition) {
  if (auto ok = check_run_id(run_id); !ok) return Failed("create workflow directory", ok.error());
  return write_workflow_file(runs_dir / run_id / kDefinitionFile,
                             write_definition_pretty(definition));
}

std::expected<WorkflowDefinition, std::string> load_run_definition(const fs::path& runs_dir,
                                                                   std::string_view run_id) {
  if (auto ok = check_run_id(run_id); !ok) return Failed("read workflow file", ok.error());
  auto text = read_workflow_file(runs_dir / run_id / kDefinitionFile);
  if (!text) return std::unexpected(std::move(text.error()));
  return Parse<WorkflowDefinition>(*text, read_workflow_definition);
}

std::expected<void, std::string> save_run_state(const fs::path& runs_dir, std::string_view run_id,
                                                const WorkflowRunState& state) {
  if (auto ok = check_run_id(run_id); !ok) return Failed("create workflow directory", ok.error());
  const fs::path run_dir = runs_dir / run_id;
  // The state goes first because it is what load_run_state reads back; the interventions file
  // repeats a part of it. If the second write fails, the new state is already in place although
  // the call reports an error.
  if (auto saved = write_workflow_file(run_dir / kStateFile, write_run_state_pretty(state));
      !saved) {
    return saved;
  }
  return write_workflow_file(run_dir / kInterventionsFile,
                             write_interventions_pretty(state.pending_interventions));
}

std::expected<void, std::string> RunStateSaver::Save(const fs::path& runs_dir,
                                                     std::string_view run_id,
                                                     const WorkflowRunState& state) {
  if (auto ok = check_run_id(run_id); !ok) return Failed("create workflow directory", ok.error());
  const fs::path run_dir = runs_dir / run_id;
  Run* run = runs_.FindOrAdd(run_dir);
  // Without a kept entry there is nothing to compare with, so both files are written by the plain
  // save.
  if (run == nullptr) return save_run_state(runs_dir, run_id, state);
  Run& kept = *run;

  if (auto saved = write_workflow_file(run_dir / kStateFile, kept.state.Render(state)); !saved) {
    return saved;
  }
  const fs::path interventions_file = run_dir / kInterventionsFile;
  std::string interventions = write_interventions_pretty(state.pending_interventions);
  // Skipping the write takes both checks: equal text shows that the content wanted is the content
  // last written, and equal identity shows that the file is still that one. A missing identity, as
  // on a run's first save here, or a failed Stat leads to a write.
  if (kept.interventions_identity && interventions == kept.interventions) {
    auto identity = CurrentEnv()->Stat(interventions_file);
    if (identity && *identity == *kept.interventions_identity) return {};
  }
  // Cleared before writing so that a failed write cannot leave a stale match. Say text A was
  // saved, saving B fails, and A is saved next: A equals the kept text, but with no identity the
  // file is written again.
  kept.interventions_identity.reset();
  if (auto saved = write_workflow_file(interventions_file, interventions); !saved) return saved;
  kept.interventions = std::move(interventions);
  // A failed Stat does not fail the save, since the file is already written. The identity stays
  // empty and the next save simply writes the file once more.
  if (auto identity = CurrentEnv()->Stat(interventions_file)) {
    kept.interventions_identity = *identity;
  }
  return {};
}

std::expected<WorkflowRunState, std::string> load_run_state(const fs::path& runs_dir,
                                                            std::string_view run_id) {
  if (auto ok = check_run_id(run_id); !ok) return Failed("read workflow file", ok.error());
  auto text = read_workflow_file(runs_dir / run_id / kStateFile);
  if (!text) return std::unexpected(std::move(text.error()));
  return Parse<WorkflowRunState>(*text, read_run_state);
}

std::expected<std::vector<WorkflowRunState>, std::string> list_run_states(
    const fs::path& runs_dir) {
  auto dir = CurrentEnv()->OpenDir(runs_dir);
  if (!dir) return Failed("read workflow runs", dir.error());
  std::vector<std::string> run_ids;
  for (;;) {
    auto next = (*dir)->Next();
    if (!next) return Failed("iterate workflow runs", next.error());
    // Next has three outcomes: an error, an empty optional at the end of the directory, or a name.
    if (!*next) break;
    const std::string& name = **next;
    std::error_code ec;
    // The entry's own type: a symbolic link is not a run, even when it
    // points at one.
    const fs::file_status status = fs::symlink_status(runs_dir / name, ec);
    // An entry that cannot be inspected ends the whole listing, unlike a run that cannot be
    // loaded, which is dropped further down.
    if (ec) return Failed("inspect workflow run entry", os_error_text(ec.value()));
    if (status.type() != fs::file_type::directory) continue;
    run_ids.push_back(lossy_utf8(name));
  }
  // Directory order is unspecified, so names are sorted first to give the later stable sort a
  // fixed order for ties.
  std::stable_sort(run_ids.begin(), run_ids.end());
  std::vector<WorkflowRunState> states;
  for (const std::string& run_id : run_ids) {
    auto state = load_run_state(runs_dir, run_id);
    if (state) states.push_back(std::move(*state));
  }
  // The run_id inside a state file need not equal its directory name, hence a second sort. If
  // directories "a" and "b" both hold run_id "x", the state from "a" stays first.
  std::stable_sort(states.begin(), states.end(),
                   [](const WorkflowRunState& a, const WorkflowRunState& b) {
                     return a.run_id < b.run_id;
                   });
  return states;
}

std::expected<void, std::string> append_run_event(const fs::path& runs_dir,
                                                  std::string_view run_id,
                                                  const WorkflowEvent& event) {
  if (auto ok = check_run_id(run_id); !ok) {
    return Failed("create workflow event directory", ok.error());
  }
  Env* env = CurrentEnv();
  const fs::path run_dir = runs_dir / run_id;
  if (auto made = env->CreateDirAll(run_dir); !made) {
    return Failed("create workflow event directory", made.error());
  }
  std::string line = write_event_compact(event);
  // The line feed joins the text before the append, so that record and terminator are handed over
  // in one call.
  line.push_back('\n');
  auto file = env->NewAppendableFile(run_dir / kEventsFile);
  if (!file) return Failed("open workflow event log", file.error());
  if (auto appended = (*file)->Append(line); !appended) {
    return Failed("append workflow event", appended.error());
  }
  // A failed close may mean the line never reached the file. An interrupted
  // one counts as written, as in Env::AppendToFile: appending the line
  // again could double it.
  if (auto closed = (*file)->Close(); !closed && !is_interrupted_close(closed.error())) {
    return Failed("append workflow event", closed.error());
  }
  return {};
}

std::expected<void, std::string> append_run_event(const fs::path& runs_dir,
                                                  std::string_view run_id,
                                                  std::vector<WorkflowEvent>& events,
                                                  const WorkflowEvent& event,
                                                  WorkflowEventSink* sink) {
  // The log comes first, so the list never gains an event whose append reported failure. After a
  // sink error the event is already recorded, and calling again would add a second line and a
  // second list entry.
  if (auto appended = append_run_event(runs_dir, run_id, event); !appended) return appended;
  events.push_back(event);
  if (sink != nullptr) return sink->emit(event);
  return {};
}

std::expected<void, std::string> record_event(const fs::path& runs_dir, std::string_view run_id,
                                              std::vector<WorkflowEvent>& events,
                                              const WorkflowEvent& event,
                                              WorkflowEventSink* sink) {
  return append_run_event(runs_dir, run_id, events, event, sink);
}

}  // namespace vesk
