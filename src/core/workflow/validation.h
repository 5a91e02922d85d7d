// Checks of workflow definitions, and the two resolutions that the start of
// a run and the node step share: the task a task node runs and the key under
// which a node's output is stored.
//
// All functions are pure: they read their arguments only and change
// nothing. Thread-safe.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>

#include "core/workflow/model.h"
#include "core/workflow/transforms.h"

namespace vesk {

using WorkflowTasks = std::map<std::string, TaskDefinition>;

// Checks `definition` against the registered tasks and transforms and
// returns the message of the first fault: node ids unique and each node's
// kind well formed (in node order), edge ends known (in edge order), every
// join reached by an edge, and no cycle. A transform registered with a null
// pointer counts as not registered.
//
// The cycle search keeps its own stack, so a definition of any length is
// checked without deep recursion; it names the node that a depth-first
// search from the nodes in definition order, following edges in edge order,
// first meets again while it is still on the current path.
std::expected<void, std::string> validate_workflow(const WorkflowDefinition& definition,
                                                   const WorkflowTasks& tasks,
                                                   const WorkflowTransforms& transforms);

// The task that `node` runs: a copy of the registered task named by its
// task_id, or of its inline task; none for other kinds and for a task node
// that sets both or neither. Error: "Unknown task '{}'." when the task_id is
// not registered.
std::expected<std::optional<TaskDefinition>, std::string> resolve_task(
    const WorkflowTasks& tasks, const WorkflowNodeDefinition& node);

// The node's output_key if set (also when empty), else the task's if a task
// is given and sets one, else the node id.
std::string resolve_output_key(const WorkflowNodeDefinition& node, const TaskDefinition* task);

}  // namespace vesk
