// Runs one agent turn in-process with a small scripted model: the model asks
// for write_file, then exec, then answers. Prints every step, the reply and
// how many messages the session file kept. The agent's files go under a
// directory of the system's temporary directory, which the demo removes as
// it ends.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "core/agent/agent.h"
#include "core/message/message.h"

namespace {

class ScriptedModel : public vesk::LlmProvider {
 public:
  vesk::LlmResult complete_with_tools(const std::vector<vesk::LlmMessage>& messages,
                                      const std::vector<vesk::LlmToolSpec>&) override {
    ++calls_;
    if (calls_ == 1) {
      return Reply("I will write the file.",
                   {R"({"id":"call-1","type":"function","function":{"name":"write_file",)"
                    R"("arguments":"{\"path\":\"hello.txt\",\"content\":\"Hello from the demo.\\n\"}"}})"});
    }
    if (calls_ == 2) {
      // A call written into the text, as a model without native tool calls does.
      return Reply(R"({"tool": "exec", "args": {"cmd": "cat hello.txt && wc -c < hello.txt"}})", {});
    }
    return Reply("Done. The last tool said:\n" + messages.back().content, {});
  }
  std::string name() const override { return "scripted"; }

 private:
  static vesk::LlmResult Reply(std::string content, std::vector<std::string> tool_calls) {
    return vesk::LlmResponse{std::move(content), std::nullopt, std::move(tool_calls), "demo",
                             std::nullopt};
  }
  int calls_ = 0;
};

// Removes the demo's home however main returns.
class RemovedAtEnd {
 public:
  explicit RemovedAtEnd(std::filesystem::path path) : path_(std::move(path)) {
    std::filesystem::remove_all(path_);  // a home left by a demo that was killed
  }
  ~RemovedAtEnd() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

int main() {
  const RemovedAtEnd home(std::filesystem::temp_directory_path() / "vesk-demo");

  auto agent = vesk::Agent::New(vesk::AgentDefinition{"Demo Agent", "Be brief.", "demo", 5},
                                home.path().string(),
                                std::make_unique<vesk::DefaultToolCaller>(), {},
                                std::make_unique<ScriptedModel>(), nullptr);
  if (!agent) {
    std::fprintf(stderr, "agent: %s\n", agent.error().c_str());
    return 1;
  }
  auto on_step = std::make_shared<std::function<void(vesk::ExecutionStep)>>(
      [](vesk::ExecutionStep s) {
        std::printf("step %llu [%s] %s: %s\n", static_cast<unsigned long long>(s.index),
                    s.phase.c_str(), s.kind.c_str(), s.detail.c_str());
      });
  vesk::AgentRunResult result =
      vesk::run_agent_block(**agent, "demo session", "Write hello.txt and show it.", {}, on_step);
  std::printf("\nreply: %s\n", result.content.c_str());
  auto session = vesk::load_session((*agent)->workspace.sessions_dir, "demo session");
  if (!session) {
    std::fprintf(stderr, "session: %s\n", session.error().c_str());
    return 1;
  }
  std::printf("session: %zu messages saved; %s is removed as the demo ends\n", session->size(),
              home.path().c_str());
  return 0;
}
