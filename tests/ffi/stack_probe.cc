// A host, written against the exported functions, that takes the worker
// path of the library through everything that needs stack: agent turns with
// tools (the built-in ones and a host tool) and the file-backed memories, a
// custom loop, a turn with a step handler, JSON as deep as the readers
// accept, and every workflow request. The worker stack size is whatever
// VESK_THREAD_STACK_SIZE says; the stack-size test runs this program at the
// floor and below it, and a stack too small ends it with a signal.
//
// Usage: vesk_stack_probe HOME
//
// Each step that got the reply it should prints one line "ok {step}" to
// standard output, and at the end a line "worker stack {bytes}" tells the
// stack size that the agent's worker was given (0 where the platform does
// not tell). A wrong reply ends the process with exit code 3 and a message
// on standard error; success is exit code 0.
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json/reader.h"
#include "ffi/api.h"
#include "ffi/codec.h"
#include "ffi/fake_host.h"

namespace vesk::stack_probe {
namespace {

using ffi::LowerHandleList;
using ffi::LowerOptionalString;
using ffi::LowerStringList;
using ffi::LowerToolList;
using testing::CloneAgent;
using testing::CloneRuntime;
using testing::DriveFuture;
using testing::HostBuffer;
using testing::HostObject;
using testing::HostObjects;
using testing::NewStatus;

constexpr int kCheckFailed = 3;

// The readers accept arrays and objects nested 127 deep.
constexpr int kDeepest = 127;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "stack probe: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(kCheckFailed);
}

void Passed(const std::string& step) {
  std::printf("ok %s\n", step.c_str());
  std::fflush(stdout);
}

// `levels` arrays nested in each other around 1: [[[1]]] for 3.
std::string Nested(int levels) {
  return std::string(levels, '[') + "1" + std::string(levels, ']');
}

// The stack size of the calling thread, or 0 where it cannot be asked.
size_t ThisThreadStackSize() {
#if defined(__linux__)
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 0;
  size_t size = 0;
  ::pthread_attr_getstacksize(&attr, &size);
  ::pthread_attr_destroy(&attr);
  return size;
#else
  return 0;
#endif
}

// What the model, called on the agent's worker, found.
std::atomic<size_t> g_worker_stack{0};

// The model: each user message starts a chain of tool calls written into
// the prose of the reply (write_file, read_file, exec, then the host tool with
// arguments nested as deep as a reply may be), after which it answers
// "done" inside a reply document nested as deep as the reader accepts.
HostObject::Reply Complete(const std::vector<std::string>& args) {
  g_worker_stack.store(ThisThreadStackSize());
  auto messages = json::ParseDocument(args.at(1));
  if (!messages || !messages->is_array() || messages->empty()) {
    return {2, "messages are not a JSON array", std::nullopt};
  }
  int tool_results = 0;
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    const std::string role = it->value("role", "");
    if (role == "User") break;
    tool_results += role == "Tool";
  }
  switch (tool_results) {
    case 0:
      return {0, std::nullopt, R"(Writing: {"tool":"write_file","args":{"path":"notes/a.txt","content":"hello"}})"};
    case 1:
      return {0, std::nullopt, R"(Reading: {"tool":"read_file","args":{"path":"notes/a.txt"}})"};
    case 2:
      return {0, std::nullopt, R"(Running: {"tool":"exec","args":{"cmd":"echo hi"}})"};
    case 3:
      // The call object takes one level.
      return {0, std::nullopt, R"(Looking up: {"tool":"lookup","args":)" + Nested(kDeepest - 1) + "}"};
    default:
      return {0, std::nullopt, R"({"content":"done","extra":)" + Nested(kDeepest - 1) + "}"};
  }
}

// The custom loop's reply replaces the conversation with messages whose
// payload holds a value nested so deep that the session file, which adds
// three levels around it, is as deep as its reader accepts.
HostObject::Reply RunLoop(const std::vector<std::string>&) {
  return {0, std::nullopt,
          R"({"content":"looped","messages":[{"role":"user","content":"hi"},)"
          R"({"role":"assistant","content":"looped","deep":)" +
              Nested(kDeepest - 3) + "}]}"};
}

std::string TaskText() {
  return R"({"id":"write","target":{"type":"agent_id","value":"probe"},)"
         R"("prompt":"write about {{input.topic}} {{input.deep}}"})";
}

constexpr const char* kWorkflow =
    R"({"id":"probe","name":"Probe","nodes":[)"
    R"({"id":"write","kind":"task","task_id":"write"},)"
    R"({"id":"shape","kind":"transform","transform_id":"extract_content","input_key":"write"},)"
    R"({"id":"gate","kind":"human_gate","prompt":"Publish {{input.topic}}?"},)"
    R"({"id":"after","kind":"task","task_id":"write"}],)"
    R"("edges":[{"from":"write","to":"shape","transition":{"type":"on_success"}},)"
    R"({"from":"shape","to":"gate","transition":{"type":"always"}},)"
    R"({"from":"gate","to":"after","transition":{"type":"condition","value":"gate.approved"}}]})";

class Probe {
 public:
  explicit Probe(std::string home) : home_(std::move(home)) { testing::RegisterFakeHostTables(); }

  void Build() {
    const uint64_t llm =
        objects_.New([](std::string_view, const std::vector<std::string>& args) { return Complete(args); })
            .handle();
    const uint64_t tools = objects_
                               .New([](std::string_view, const std::vector<std::string>& args) {
                                 return HostObject::Reply{0, std::nullopt, "found " + args.at(1).substr(0, 8)};
                               })
                               .handle();
    CallStatus status = NewStatus();
    agent_ = vesk_py_fn_constructor_veskagent_with_tools_and_llm(
        HostBuffer("probe"), HostBuffer("Be brief."), HostBuffer("m"), 8, LowerOptionalString(home_).Release(),
        LowerToolList({{"lookup", "looks up", R"({"type":"object"})"}}).Release(), tools, llm, &status);
    if (status.code != 0) Fail("agent constructor failed");
    vesk_py_fn_method_veskagent_configure_workflow(CloneAgent(agent_), HostBuffer("probe"),
                                                    LowerStringList({"write"}).Release(), &status);
    if (status.code != 0) Fail("configure_workflow failed");
    runtime_ = vesk_py_fn_constructor_veskworkflowruntime_new(
        LowerHandleList({CloneAgent(agent_)}).Release(), LowerStringList({TaskText()}).Release(),
        LowerStringList({kWorkflow}).Release(), LowerOptionalString(home_).Release(), &status);
    if (status.code != 0) Fail("workflow runtime constructor failed");
  }

  void Turns() {
    // A new session recalls memory (none yet); every store then writes.
    Turn("first turn", "s", "my name is Kim and i like tea");
    // The session file is read back; the memories are consulted no more.
    Turn("second turn", "s", "go on");
    // Without its session file, the session starts anew and recalls what
    // the memories kept of it.
    std::filesystem::remove(std::filesystem::path(home_) / ".brellowick" / "agents" / "probe" /
                            "sessions" / "s.json");
    Turn("recalling turn", "s", "once more");

    const uint64_t steps = objects_.New().handle();
    const testing::FutureOutcome events = DriveFuture(vesk_py_fn_method_veskagent_run_with_events(
        CloneAgent(agent_), HostBuffer("e"), HostBuffer("with events"), steps));
    if (events.code != 0) Fail("run_with_events failed: " + events.bytes);
    if (objects_.size() == 0 || HostObject::From(steps)->Calls().empty()) Fail("no step was reported");
    Passed("turn with events");
    const testing::FutureOutcome trace = DriveFuture(vesk_py_fn_method_veskagent_run_with_trace(
        CloneAgent(agent_), HostBuffer("t"), HostBuffer("with trace")));
    if (trace.code != 0) Fail("run_with_trace failed: " + trace.bytes);
    Passed("turn with trace");

    const uint64_t loop = objects_.New([](std::string_view, const std::vector<std::string>& args) {
                                    return RunLoop(args);
                                  }).handle();
    CallStatus status = NewStatus();
    vesk_py_fn_method_veskagent_set_agent_loop_handler(CloneAgent(agent_), loop, &status);
    if (status.code != 0) Fail("set_agent_loop_handler failed");
    Turn("custom loop turn", "c", "loop", "looped");
    vesk_py_fn_method_veskagent_clear_agent_loop_handler(CloneAgent(agent_), &status);
    if (status.code != 0) Fail("clear_agent_loop_handler failed");
    // The next turn reads the session file that the custom loop left.
    Turn("turn after the custom loop", "c", "back to tools");
  }

  void Workflows() {
    const json::Value workflows = Call("list_workflows", vesk_py_fn_method_veskworkflowruntime_list_workflows_json(
                                                             CloneRuntime(runtime_)));
    if (!workflows.is_array() || workflows.size() != 1) Fail("list_workflows: " + json::ToCompact(workflows));
    Passed("list_workflows");

    const json::Value started = Start(R"({"workflow_id":"probe","input":{"topic":"tea","deep":[1]}})");
    if (started.at("status") != "paused") Fail("start did not pause: " + json::ToCompact(started));
    const std::string run_id = started.at("run_id").get<std::string>();
    Passed("start");
    const json::Value inspected = Inspect(run_id);
    Passed("inspect");
    const json::Value runs =
        Call("list_runs", vesk_py_fn_method_veskworkflowruntime_list_runs_json(CloneRuntime(runtime_)));
    if (!runs.is_array() || runs.empty()) Fail("list_runs: " + json::ToCompact(runs));
    Passed("list_runs");
    const std::string request_id = inspected.at("pending_interventions").at(0).at("id").get<std::string>();
    Call("submit_intervention", vesk_py_fn_method_veskworkflowruntime_submit_intervention_json(
                                    CloneRuntime(runtime_), HostBuffer(run_id), HostBuffer(request_id),
                                    LowerOptionalString("yes").Release()));
    Passed("submit_intervention");
    const json::Value resumed =
        Call("resume", vesk_py_fn_method_veskworkflowruntime_resume_json(CloneRuntime(runtime_), HostBuffer(run_id)));
    if (resumed.at("status") != "completed") Fail("resume did not complete: " + json::ToCompact(resumed));
    Passed("resume");
    if (Inspect(run_id).at("status") != "completed") Fail("inspect after resume");

    // An input as deep as a start accepts (124 levels, so that the state
    // file, three levels deeper, reads back): "deep" is one level inside
    // it. Its prompt renders the deep value; inspect reads it back.
    const json::Value deep = Start(R"({"workflow_id":"probe","input":{"topic":"deep","deep":)" +
                                   Nested(kDeepest - 4) + "}}");
    if (deep.at("status") != "paused") Fail("deep start did not pause: " + json::ToCompact(deep));
    if (Inspect(deep.at("run_id").get<std::string>()).at("status") != "paused") Fail("deep inspect");
    Passed("deep start");
  }

  void Shutdown() {
    CallStatus status = NewStatus();
    vesk_py_fn_free_veskworkflowruntime(runtime_, &status);
    vesk_py_fn_free_veskagent(agent_, &status);
    if (!testing::Eventually([&] { return objects_.AllGivenBackOnce(); })) {
      Fail("a handler handle was not given back exactly once");
    }
    Passed("shutdown");
    std::printf("worker stack %zu\n", g_worker_stack.load());
  }

 private:
  void Turn(const std::string& step, const std::string& session, const std::string& message,
            const std::string& expected = "done") {
    const testing::FutureOutcome outcome =
        DriveFuture(vesk_py_fn_method_veskagent_run(CloneAgent(agent_), HostBuffer(session), HostBuffer(message)));
    if (outcome.code != 0 || outcome.bytes != expected) {
      Fail(step + " replied (" + std::to_string(outcome.code) + ") " + outcome.bytes);
    }
    Passed(step);
  }

  json::Value Call(const std::string& what, uint64_t future) {
    const testing::FutureOutcome outcome = DriveFuture(future);
    if (outcome.code != 0) Fail(what + " completed with code " + std::to_string(outcome.code));
    const std::string& reply = outcome.bytes;
    auto value = json::ParseDocument(reply);
    if (!value) Fail(what + " replied what is not JSON: " + reply);
    if (value->is_object() && value->contains("error")) Fail(what + " failed: " + reply);
    return std::move(*value);
  }

  json::Value Start(const std::string& request) {
    return Call("start", vesk_py_fn_method_veskworkflowruntime_start_json(CloneRuntime(runtime_), HostBuffer(request)));
  }

  json::Value Inspect(const std::string& run_id) {
    return Call("inspect", vesk_py_fn_method_veskworkflowruntime_inspect_json(CloneRuntime(runtime_),
                                                                              HostBuffer(run_id)));
  }

  const std::string home_;
  HostObjects objects_;
  uint64_t agent_ = 0;
  uint64_t runtime_ = 0;
};

}  // namespace
}  // namespace vesk::stack_probe

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s HOME\n", argv[0]);
    return 2;
  }
  vesk::stack_probe::Probe probe(argv[1]);
  probe.Build();
  probe.Turns();
  probe.Workflows();
  probe.Shutdown();
  return 0;
}
