// The child of the crash test (crash_test.cc): a host, written against the
// exported functions, that works on one workspace home until it is killed.
//
// Usage: vesk_crash_child HOME SEED ROUNDS
//
// It first recovers what earlier processes left: it lists the workflow
// runs, inspects every one, answers the pending interventions of every run
// that has not ended and resumes it until it ends, and continues each
// agent's chat session with one turn. Then two host threads work side by
// side for ROUNDS rounds: one chats with the three agents (turns that write
// sessions and all three memory stores, and a tool call), the other starts
// workflow runs (flaky tasks with retries, a failure policy that pauses, a
// human gate) and answers some of the gates at once, leaving the others to
// the next process. Finally everything is freed and the process exits 0
// once every handler handle came back.
//
// The model answers "ok u=N", N being the number of user messages it was
// shown, so that every reply in a session file tells how much of the
// session the agent had loaded. A prompt containing "flaky" is answered
// with an LLM error now and then, which fails that task attempt.
//
// Standard output gets one line "recovered runs=R resumed=S" after the
// recovery. Any reply that a sound library cannot give ends the process
// with exit code 3 and a message on standard error.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "ffi/api.h"
#include "ffi/codec.h"
#include "ffi/crash_scenario.h"
#include "ffi/fake_host.h"

namespace vesk::crash {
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

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "crash child: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(kChildCheckFailed);
}

json::Value ParseReply(const std::string& what, const std::string& reply) {
  auto value = json::ParseDocument(reply);
  if (!value) Fail(what + " replied what is not JSON: " + reply);
  if (value->is_object() && value->contains("error")) Fail(what + " failed: " + reply);
  return std::move(*value);
}

// The scripted model of one agent; its draws are its own, behind a lock,
// since its agent's worker and nothing else calls it.
class Model {
 public:
  explicit Model(uint32_t seed) : random_(seed) {}

  HostObject::Reply Complete(const std::vector<std::string>& args) {
    auto messages = json::ParseDocument(args.at(1));
    if (!messages || !messages->is_array() || messages->empty()) {
      return {2, "messages are not a JSON array", std::nullopt};
    }
    int users = 0;
    for (const json::Value& m : *messages) users += m.value("role", "") == "User";
    const json::Value& last = messages->back();
    const std::string content = last.value("content", "");
    if (last.value("role", "") == "User") {
      if (content.find("flaky") != std::string::npos && Draw(5) < 2) {
        return {0, std::nullopt, "LLM error: flaky"};
      }
      if (content.find("use the tool") != std::string::npos) {
        return {0, std::nullopt, R"(Looking it up: {"tool":"lookup","args":{"q":"x"}})"};
      }
    }
    return {0, std::nullopt, "ok u=" + std::to_string(users)};
  }

 private:
  uint32_t Draw(uint32_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    return random_() % n;
  }

  std::mutex mu_;
  std::mt19937 random_;
};

class Child {
 public:
  Child(std::string home, uint32_t seed) : home_(std::move(home)), random_(seed) {
    testing::RegisterFakeHostTables();
    for (size_t i = 0; i < kAgentNames.size(); ++i) {
      models_.push_back(std::make_unique<Model>(seed * 7 + i));
    }
  }

  void Build() {
    for (size_t i = 0; i < kAgentNames.size(); ++i) {
      const std::string name(kAgentNames[i]);
      Model* model = models_[i].get();
      auto complete = [model](std::string_view, const std::vector<std::string>& args) {
        return model->Complete(args);
      };
      const uint64_t llm = objects_.New(complete).handle();
      CallStatus status = NewStatus();
      uint64_t agent = 0;
      if (name == "gamma") {
        auto execute = [](std::string_view, const std::vector<std::string>&) {
          return HostObject::Reply{0, std::nullopt, "found it"};
        };
        const uint64_t tools = objects_.New(execute).handle();
        agent = vesk_py_fn_constructor_veskagent_with_tools_and_llm(
            HostBuffer(name), HostBuffer("Be brief."), HostBuffer("m"), 4,
            LowerOptionalString(home_).Release(),
            LowerToolList({{"lookup", "looks up", "{}"}}).Release(), tools, llm, &status);
      } else {
        agent = vesk_py_fn_constructor_veskagent_with_llm(
            HostBuffer(name), HostBuffer("Be brief."), HostBuffer("m"), 4,
            LowerOptionalString(home_).Release(), llm, &status);
      }
      if (status.code != 0) Fail("agent constructor failed");
      vesk_py_fn_method_veskagent_configure_workflow(
          CloneAgent(agent), HostBuffer(name),
          LowerStringList({name == "beta" ? "review" : "write"}).Release(), &status);
      if (status.code != 0) Fail("configure_workflow failed");
      agents_.push_back(agent);
    }
    std::vector<uint64_t> listed;
    for (uint64_t agent : agents_) listed.push_back(CloneAgent(agent));
    CallStatus status = NewStatus();
    runtime_ = vesk_py_fn_constructor_veskworkflowruntime_new(
        LowerHandleList(listed).Release(), LowerStringList(TaskTexts()).Release(),
        LowerStringList({std::string(kWorkflow)}).Release(), LowerOptionalString(home_).Release(),
        &status);
    if (status.code != 0) Fail("workflow runtime constructor failed");
  }

  // Every listed run can be inspected; every run that has not ended is
  // carried to its end; every chat session takes one more turn.
  void Recover() {
    const json::Value runs =
        Call("list_runs", vesk_py_fn_method_veskworkflowruntime_list_runs_json(CloneRuntime(runtime_)));
    if (!runs.is_array()) Fail("list_runs is not an array");
    int resumed = 0;
    for (const json::Value& run : runs) {
      const std::string run_id = run.at("run_id").get<std::string>();
      const json::Value inspected = Inspect(run_id);
      if (inspected.at("run_id") != run_id) Fail("inspect of " + run_id + " gave another run");
      if (!IsTerminal(inspected.at("status").get<std::string>())) {
        FinishRun(run_id, inspected);
        ++resumed;
      }
    }
    std::printf("recovered runs=%zu resumed=%d\n", runs.size(), resumed);
    std::fflush(stdout);
    // The phrase makes every memory store write, the structured one too.
    for (size_t i = 0; i < agents_.size(); ++i) Chat(i, "my name is Kim");
  }

  void Work(int rounds) {
    std::thread chat([&] {
      for (int round = 0; round < rounds; ++round) {
        Chat(0, "my name is Ann" + std::to_string(round));
        Chat(1, "i like tea number " + std::to_string(round));
        Chat(2, "use the tool please " + std::to_string(round));
      }
    });
    for (int round = 0; round < rounds; ++round) {
      const json::Value started = Call(
          "start", vesk_py_fn_method_veskworkflowruntime_start_json(
                       CloneRuntime(runtime_), HostBuffer(R"({"workflow_id":"crash","input":{"topic":"t)" +
                                                std::to_string(round) + "\"}}")));
      // Half of the paused runs wait for the next process.
      if (started.at("status") == "paused" && Draw(2) == 0) {
        const std::string run_id = started.at("run_id").get<std::string>();
        FinishRun(run_id, Inspect(run_id));
      }
    }
    chat.join();
  }

  void Shutdown() {
    CallStatus status = NewStatus();
    vesk_py_fn_free_veskworkflowruntime(runtime_, &status);
    for (uint64_t agent : agents_) vesk_py_fn_free_veskagent(agent, &status);
    if (!testing::Eventually([&] { return objects_.AllGivenBackOnce(); })) {
      Fail("a handler handle was not given back exactly once");
    }
  }

 private:
  static bool IsTerminal(const std::string& status) {
    return status == "completed" || status == "completed_with_failures" || status == "failed";
  }

  uint32_t Draw(uint32_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    return random_() % n;
  }

  json::Value Call(const std::string& what, uint64_t future) {
    const testing::FutureOutcome outcome = DriveFuture(future);
    if (outcome.code != 0) Fail(what + " completed with code " + std::to_string(outcome.code));
    return ParseReply(what, outcome.bytes);
  }

  json::Value Inspect(const std::string& run_id) {
    return Call("inspect " + run_id, vesk_py_fn_method_veskworkflowruntime_inspect_json(
                                         CloneRuntime(runtime_), HostBuffer(run_id)));
  }

  // Answers every pending intervention and resumes, until the run ends.
  void FinishRun(const std::string& run_id, json::Value state) {
    for (int step = 0; step < 16; ++step) {
      if (IsTerminal(state.at("status").get<std::string>())) return;
      for (const json::Value& request : state.at("pending_interventions")) {
        if (request.at("status") != "pending") continue;
        const std::string reason = request.at("reason").get<std::string>();
        const std::string answer = reason == "human_gate" ? (Draw(4) == 0 ? "no" : "yes")
                                                          : (Draw(2) == 0 ? "retry" : "skip");
        Call("submit_intervention " + run_id,
             vesk_py_fn_method_veskworkflowruntime_submit_intervention_json(
                 CloneRuntime(runtime_), HostBuffer(run_id), HostBuffer(request.at("id").get<std::string>()),
                 LowerOptionalString(answer).Release()));
      }
      const json::Value resumed =
          Call("resume " + run_id,
               vesk_py_fn_method_veskworkflowruntime_resume_json(CloneRuntime(runtime_), HostBuffer(run_id)));
      if (resumed.at("run_id") != run_id) Fail("resume of " + run_id + " answered for another run");
      state = Inspect(run_id);
    }
    Fail("run " + run_id + " did not end: " + json::ToCompact(state));
  }

  void Chat(size_t agent, const std::string& message) {
    const std::string session = "chat-" + std::string(kAgentNames[agent]);
    const testing::FutureOutcome outcome = DriveFuture(vesk_py_fn_method_veskagent_run(
        CloneAgent(agents_[agent]), HostBuffer(session), HostBuffer(message)));
    if (outcome.code != 0 || !outcome.bytes.starts_with("ok u=")) {
      Fail("turn in " + session + " replied (" + std::to_string(outcome.code) + ") " +
           outcome.bytes);
    }
  }

  const std::string home_;
  HostObjects objects_;
  std::vector<std::unique_ptr<Model>> models_;
  std::vector<uint64_t> agents_;
  uint64_t runtime_ = 0;
  std::mutex mu_;
  std::mt19937 random_;
};

}  // namespace
}  // namespace vesk::crash

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s HOME SEED ROUNDS\n", argv[0]);
    return 2;
  }
  vesk::crash::Child child(argv[1], static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)));
  child.Build();
  child.Recover();
  child.Work(std::atoi(argv[3]));
  child.Shutdown();
  return 0;
}
