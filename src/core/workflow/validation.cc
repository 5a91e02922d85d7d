/*
 * Validates a workflow definition in stages, and answers which task a node runs and under which
 * key its output goes. validate_workflow first walks the nodes, filling an id-to-index map and
 * checking each kind, then turns the edges into successor lists and incoming counts, and last
 * checks the joins and searches for cycles. Later stages rely on earlier ones: edges need the
 * complete map, and the join check and CycleSearch need all the edges. The first failure ends the
 * validation, so the order of stages decides which message the caller sees.
 */
#include "core/workflow/validation.h"

#include <fmt/format.h>

#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/util/text.h"

namespace vesk {
namespace {

bool IsBlank(std::string_view text) { return trim(text).empty(); }

// std::unexpected converts to a std::expected of any value type with this error type, so functions
// returning void and those returning a task can share this helper.
std::unexpected<std::string> Fail(std::string message) {
  return std::unexpected(std::move(message));
}

std::expected<void, std::string> CheckTaskNode(const WorkflowDefinition& definition,
                                               const WorkflowNodeDefinition& node,
                                               const WorkflowNodeKind::Task& kind,
                                               const WorkflowTasks& tasks) {
  if (!kind.task_id && !kind.task) {
    return Fail(fmt::format("Workflow '{}' node '{}' must define a task_id or inline task.",
                            definition.id, node.id));
  }
  // Past this check exactly one of task_id and task is set, which is what makes the dereference of
  // kind.task below valid.
  if (kind.task_id && kind.task) {
    return Fail(fmt::format("Workflow '{}' node '{}' cannot define both task_id and inline task.",
                            definition.id, node.id));
  }
  if (kind.task_id) {
    if (!tasks.contains(*kind.task_id)) {
      return Fail(fmt::format("Workflow '{}' references unknown task '{}'.", definition.id,
                              *kind.task_id));
    }
    return {};
  }
  const TaskTarget& target = kind.task->target;
  if (const auto* agent = std::get_if<TaskTarget::AgentId>(&target.value)) {
    // This and the next check read only the target of an inline task; a task_id has already
    // returned above.
    if (IsBlank(agent->agent_id)) return Fail("Task target agent_id cannot be empty.");
  } else if (std::get<TaskTarget::Capabilities>(target.value).capabilities.empty()) {
    return Fail("Task target capabilities cannot be empty.");
  }
  return {};
}

std::expected<void, std::string> CheckNodeKind(const WorkflowDefinition& definition,
                                               const WorkflowNodeDefinition& node,
                                               const WorkflowTasks& tasks,
                                               const WorkflowTransforms& transforms) {
  const auto& kind = node.kind.value;
  if (const auto* task = std::get_if<WorkflowNodeKind::Task>(&kind)) {
    return CheckTaskNode(definition, node, *task, tasks);
  }
  if (const auto* decision = std::get_if<WorkflowNodeKind::Decision>(&kind)) {
    if (IsBlank(decision->condition)) {
      return Fail(fmt::format("Workflow '{}' decision node '{}' must define a condition.",
                              definition.id, node.id));
    }
    return {};
  }
  if (const auto* gate = std::get_if<WorkflowNodeKind::HumanGate>(&kind)) {
    if (IsBlank(gate->prompt)) {
      return Fail(fmt::format("Workflow '{}' human_gate node '{}' must define a prompt.",
                              definition.id, node.id));
    }
    return {};
  }
  if (const auto* transform = std::get_if<WorkflowNodeKind::Transform>(&kind)) {
    const auto it = transforms.find(transform->transform_id);
    // A null entry must be refused here as well, since apply_transform fails on it in the same way
    // as on a missing name.
    if (it == transforms.end() || it->second == nullptr) {
      return Fail(
          fmt::format("Workflow '{}' transform node '{}' references unknown transform '{}'.",
                      definition.id, node.id, transform->transform_id));
    }
    return {};
  }
  // Every kind without a branch above ends here and passes, so a new kind with rules of its own
  // needs a branch before this line.
  return {};  // join: checked once the edges are known
}

// Depth-first search for a cycle over node indices, with an explicit stack
// in place of recursion. Visits start nodes in index order and successors in
// list order, exactly as the recursive search would, so it names the same
// node: the first one met again while it is still on the current path.
class CycleSearch {
 public:
  // Both arguments are kept by reference and must outlive the search. successors needs one list
  // per node, in definition order, because the same index is used for mark_, successors_ and
  // definition_.nodes.
  CycleSearch(const WorkflowDefinition& definition,
              const std::vector<std::vector<std::size_t>>& successors)
      : definition_(definition), successors_(successors), mark_(successors.size(), kUnseen) {}

  // With nodes a, b, c and edges a->b, b->c, c->b, the stack grows to a, b, c; c's successor b is
  // still on the path, so the error names b.
  std::expected<void, std::string> Run() {
    for (std::size_t start = 0; start < successors_.size(); ++start) {
      // The stack is empty here, so no node is on the path and a start node is either unseen or
      // finished. A finished one pushes nothing and the inner loop is skipped.
      if (auto entered = Enter(start); !entered) return entered;
      while (!stack_.empty()) {
        Frame& frame = stack_.back();
        const std::vector<std::size_t>& next = successors_[frame.node];
        if (frame.next_successor < next.size()) {
          // The position advances before Enter is called, because Enter may grow stack_ and leave
          // frame dangling. next stays valid, as it refers to successors_.
          const std::size_t successor = next[frame.next_successor++];
          if (auto entered = Enter(successor); !entered) return entered;
        } else {
          // Only now are all successors explored. In a diamond a->b, a->c, b->d, c->d, node d is
          // finished when c reaches it, so the second meeting is no cycle.
          mark_[frame.node] = kFinished;
          stack_.pop_back();
        }
      }
    }
    return {};
  }

 private:
  // A node is kOnPath exactly while it has a frame on stack_.
  enum Mark : unsigned char { kUnseen, kOnPath, kFinished };
  struct Frame {
    std::size_t node;
    std::size_t next_successor;
  };

  std::expected<void, std::string> Enter(std::size_t node) {
    if (mark_[node] == kFinished) return {};
    if (mark_[node] == kOnPath) {
      return Fail(fmt::format("Workflow graph contains a cycle at node '{}'.",
                              definition_.nodes[node].id));
    }
    mark_[node] = kOnPath;
    stack_.push_back(Frame{node, 0});
    return {};
  }

  const WorkflowDefinition& definition_;
  const std::vector<std::vector<std::size_t>>& successors_;
  std::vector<Mark> mark_;
  std::vector<Frame> stack_;
};

}  // namespace

std::expected<void, std::string> validate_workflow(const WorkflowDefinition& definition,
                                                   const WorkflowTasks& tasks,
                                                   const WorkflowTransforms& transforms) {
  // Node id -> index of the node in definition order. Ids are unique once
  // the node checks have passed.
  std::unordered_map<std::string_view, std::size_t> index;
  // The keys are views of the ids inside definition, so the map is usable only while those strings
  // stay in place.
  index.reserve(definition.nodes.size());
  for (std::size_t i = 0; i < definition.nodes.size(); ++i) {
    const WorkflowNodeDefinition& node = definition.nodes[i];
    // emplace leaves an existing entry alone and reports false, so a repeated id is reported
    // before the second node's kind is looked at.
    if (!index.emplace(node.id, i).second) {
      return Fail(
          fmt::format("Workflow '{}' has duplicate node '{}'.", definition.id, node.id));
    }
    if (auto checked = CheckNodeKind(definition, node, tasks, transforms); !checked) {
      return checked;
    }
  }

  std::vector<std::size_t> incoming(definition.nodes.size(), 0);
  std::vector<std::vector<std::size_t>> successors(definition.nodes.size());
  for (const WorkflowEdgeDefinition& edge : definition.edges) {
    const auto from = index.find(edge.from);
    const auto to = index.find(edge.to);
    if (from == index.end() || to == index.end()) {
      return Fail(fmt::format("Workflow '{}' edge '{}' -> '{}' references an unknown node.",
                              definition.id, edge.from, edge.to));
    }
    // Repeated edges are kept: two edges a->b list b twice and count 2 incoming. The cycle search
    // then finds b finished the second time.
    successors[from->second].push_back(to->second);
    ++incoming[to->second];
  }

  for (std::size_t i = 0; i < definition.nodes.size(); ++i) {
    const WorkflowNodeDefinition& node = definition.nodes[i];
    if (std::holds_alternative<WorkflowNodeKind::Join>(node.kind.value) && incoming[i] == 0) {
      return Fail(fmt::format("Workflow '{}' join node '{}' must have at least one incoming edge.",
                              definition.id, node.id));
    }
  }

  return CycleSearch(definition, successors).Run();
}

std::expected<std::optional<TaskDefinition>, std::string> resolve_task(
    const WorkflowTasks& tasks, const WorkflowNodeDefinition& node) {
  const auto* kind = std::get_if<WorkflowNodeKind::Task>(&node.kind.value);
  // An empty optional is a success, not an error, so callers have to test both the expected and
  // the optional inside it.
  if (kind == nullptr) return std::optional<TaskDefinition>();
  if (kind->task_id && !kind->task) {
    const auto it = tasks.find(*kind->task_id);
    if (it == tasks.end()) return Fail(fmt::format("Unknown task '{}'.", *kind->task_id));
    return std::optional<TaskDefinition>(it->second);
  }
  if (kind->task && !kind->task_id) return std::optional<TaskDefinition>(*kind->task);
  return std::optional<TaskDefinition>();
}

std::string resolve_output_key(const WorkflowNodeDefinition& node, const TaskDefinition* task) {
  if (node.output_key) return *node.output_key;
  if (task != nullptr && task->output_key) return *task->output_key;
  return node.id;
}

}  // namespace vesk
