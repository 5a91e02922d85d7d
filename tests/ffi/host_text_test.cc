// Texts a C host hands back that are not UTF-8 (model replies, tool outputs,
// custom-loop replies) and ids it gives that end up in error objects: each
// invalid sequence becomes U+FFFD where the text enters the library, so the
// replies and every file the library writes read back. Strings inside
// serialised arguments keep their conversion errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "core/util/text.h"
#include "ffi/api.h"
#include "ffi/codec.h"
#include "ffi/fatal.h"
#include "ffi/handlers.h"
#include "host/fake_handlers.h"
#include "support/temp_dir.h"
#include "ffi/fake_host.h"

namespace vesk::ffi {
namespace {

using testing::AgentWithModel;
using testing::CloneAgent;
using testing::CloneRuntime;
using testing::DriveFuture;
using testing::Eventually;
using testing::FreeAgent;
using testing::FreeRuntime;
using testing::HostBuffer;
using testing::HostObject;
using testing::NewStatus;
using testing::TakeBuffer;

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

struct HostText {
  const char* name;
  std::string bytes;  // what the host answers
  std::string read;   // what the library takes
};

// Each kind of ill-formed sequence, at the start, in the middle and at the
// end, and a valid text that must pass byte for byte.
const HostText kHostTexts[] = {
    {"lone continuation byte at the start", "\x80ok", kR + "ok"},
    {"truncated sequence in the middle", "a\xE2\x82 b", "a" + kR + " b"},
    {"overlong form in the middle", "x\xC0\xAFy", "x" + kR + kR + "y"},
    {"encoded surrogate at the start", "\xED\xA0\x80!", kR + kR + kR + "!"},
    {"0xFF at the end", "ok \xFF", "ok " + kR},
    {"truncated sequence at the end", "done \xF0\x9F\x98", "done " + kR},
    {"valid text", "h\xC3\xA9llo \xF0\x9F\x98\x80 \xEF\xBF\xBD.", "h\xC3\xA9llo \xF0\x9F\x98\x80 \xEF\xBF\xBD."},
};

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every regular file below `root` that is not UTF-8; empty when all are.
std::vector<std::string> FilesNotUtf8(const std::filesystem::path& root) {
  std::vector<std::string> bad;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && !is_valid_utf8(ReadFile(entry.path()))) {
      bad.push_back(entry.path().string());
    }
  }
  return bad;
}

bool Contains(std::string_view text, std::string_view piece) {
  return text.find(piece) != std::string_view::npos;
}

constexpr const char* kTask =
    R"({"id":"t","target":{"type":"agent_id","value":"writer"},"prompt":"Write"})";
constexpr const char* kWorkflow =
    R"({"id":"w","name":"W","nodes":[{"id":"a","kind":"task","task_id":"t"}],"edges":[]})";

// The run id of a start's reply.
std::string RunIdOf(const std::string& reply) {
  const std::string key = "\"run_id\":\"";
  const size_t start = reply.find(key);
  if (start == std::string::npos) return "";
  const size_t from = start + key.size();
  return reply.substr(from, reply.find('"', from) - from);
}

class HostTexts : public ::testing::Test {
 protected:
  void SetUp() override { testing::RegisterFakeHostTables(); }

  ByteBuffer Home() { return LowerOptionalString(home_.path().string()).Release(); }

  vesk::testing::TempDir home_;
};

TEST_F(HostTexts, TextResultsOfTheThreeTextMethodsAreTakenWithReplacements) {
  for (const HostText& c : kHostTexts) {
    HostObject host;
    host.respond = [&](std::string_view, const std::vector<std::string>&) {
      return HostObject::Reply{0, std::nullopt, c.bytes};
    };
    {
      LlmHandlerProxy llm(HostHandle(HandlerKind::kLlm, host.handle()));
      EXPECT_EQ(llm.complete("m", "[]", "[]"), c.read) << c.name;
    }
    {
      ToolHandlerProxy tool(HostHandle(HandlerKind::kTool, host.handle()));
      EXPECT_EQ(tool.execute("t", "{}", "a", "w", "s"), c.read) << c.name;
    }
    {
      AgentLoopHandlerProxy loop(HostHandle(HandlerKind::kAgentLoop, host.handle()));
      EXPECT_EQ(loop.run("{}"), c.read) << c.name;
    }
    EXPECT_EQ(host.frees, 3) << c.name;
  }
}

TEST_F(HostTexts, RecalledEntryThatIsNotUtf8StaysAReadingError) {
  // The entries arrive as strings of a serialised list: a text that is not
  // UTF-8 there fails the reading like any other malformed list.
  const std::string entry = std::string("\0\0\0\1", 4) + std::string("\0\0\0\1k", 5) +
                            std::string("\0\0\0\2\xC3\x28", 6) + std::string("\0\0\0\1", 4) +
                            std::string(12, '\0');
  HostObject host;
  host.respond = [&](std::string_view, const std::vector<std::string>&) {
    return HostObject::Reply{0, std::nullopt, entry};
  };
  MemoryHandlerProxy memory(HostHandle(HandlerKind::kMemory, host.handle()));
  try {
    memory.recall("notes", "s", "q", 6);
    ADD_FAILURE() << "the recall was read";
  } catch (const FatalError& error) {
    EXPECT_STREQ(error.what(),
                 "Callback interface failure: CallbackError { reason: \"invalid utf-8 sequence of "
                 "1 bytes from index 0\" }");
  }
}

// The built-in loop with a host tool, then the custom loop on the same
// session: the replies, the steps, the session and the memory files all
// carry the texts as the library took them.
TEST_F(HostTexts, AgentTurnsRepliesStepsAndFilesReadBack) {
  int n = 0;
  for (const HostText& c : kHostTexts) {
    const std::string session = "s" + std::to_string(n++);
    HostObject llm, tool, loop;
    llm.respond = [&](std::string_view, const std::vector<std::string>& args) {
      // First a call of the host tool, then the final reply.
      const bool called = Contains(args[1], "\"role\":\"Tool\"");
      return HostObject::Reply{0, std::nullopt,
                               called ? c.bytes : std::string(R"(Calling {"tool":"probe","args":{}})")};
    };
    tool.respond = [&](std::string_view, const std::vector<std::string>&) {
      return HostObject::Reply{0, std::nullopt, "out " + c.bytes};
    };
    loop.respond = [&](std::string_view, const std::vector<std::string>&) {
      return HostObject::Reply{
          0, std::nullopt,
          R"({"content":")" + c.bytes + R"(","steps":[{"index":1,"phase":"Act","kind":"note","detail":")" +
              c.bytes + R"("}]})"};
    };
    CallStatus status = NewStatus();
    const uint64_t agent = vesk_py_fn_constructor_veskagent_with_tools_and_llm(
        HostBuffer("Agent " + std::to_string(n)), HostBuffer("p"), HostBuffer("m"), 4, Home(),
        LowerToolList({{"probe", "", "{}"}}).Release(), tool.handle(), llm.handle(), &status);
    ASSERT_EQ(status.code, 0);

    const auto first = DriveFuture(
        vesk_py_fn_method_veskagent_run_with_trace(CloneAgent(agent), HostBuffer(session), HostBuffer("hi")));
    ASSERT_EQ(first.code, 0) << c.name;
    auto trace = LiftRunTrace(OwnedBuffer::Copy(first.bytes));
    ASSERT_TRUE(trace) << c.name;
    EXPECT_EQ(trace->output, c.read) << c.name;
    bool tool_result_seen = false;
    for (const VeskExecutionStep& step : trace->steps) {
      tool_result_seen |= step.kind == "tool_result" && Contains(step.detail, "out " + c.read);
    }
    EXPECT_TRUE(tool_result_seen) << c.name;

    // The custom loop's request holds the first turn, read back from the
    // session file; its reply and step come back with replacements.
    vesk_py_fn_method_veskagent_set_agent_loop_handler(CloneAgent(agent), loop.handle(), &status);
    ASSERT_EQ(status.code, 0);
    const auto second = DriveFuture(
        vesk_py_fn_method_veskagent_run_with_trace(CloneAgent(agent), HostBuffer(session), HostBuffer("again")));
    ASSERT_EQ(second.code, 0) << c.name;
    trace = LiftRunTrace(OwnedBuffer::Copy(second.bytes));
    ASSERT_TRUE(trace) << c.name;
    EXPECT_EQ(trace->output, c.read) << c.name;
    ASSERT_EQ(trace->steps.size(), 1u) << c.name;
    EXPECT_EQ(trace->steps[0].detail, c.read) << c.name;
    const std::vector<std::string> requests = loop.Calls();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_TRUE(Contains(requests[0], "\"content\":\"" + c.read + "\"")) << c.name << ": " << requests[0];
    EXPECT_TRUE(Contains(requests[0], "out " + c.read)) << c.name;

    FreeAgent(agent);
    EXPECT_TRUE(Eventually([&] { return llm.frees == 1 && tool.frees == 1 && loop.frees == 1; })) << c.name;
  }
  EXPECT_EQ(FilesNotUtf8(home_.path()), std::vector<std::string>{});
}

TEST_F(HostTexts, WorkflowRunWithAModelReplyThatIsNotUtf8CanBeInspectedResumedAndListed) {
  HostObject llm;
  const uint64_t agent = AgentWithModel(llm, "", "writer", Home());
  std::mutex mu;
  std::string reply;
  llm.respond = [&](std::string_view, const std::vector<std::string>&) {
    std::lock_guard<std::mutex> lock(mu);
    return HostObject::Reply{0, std::nullopt, reply};
  };
  CallStatus status = NewStatus();
  const uint64_t runtime = vesk_py_fn_constructor_veskworkflowruntime_new(
      LowerHandleList({agent}).Release(),
      LowerStringList({kTask}).Release(), LowerStringList({kWorkflow}).Release(),
      Home(), &status);
  ASSERT_EQ(status.code, 0);

  for (const HostText& c : kHostTexts) {
    {
      std::lock_guard<std::mutex> lock(mu);
      reply = c.bytes;
    }
    const std::string content = "\"content\":\"" + c.read + "\"";
    const auto started = DriveFuture(vesk_py_fn_method_veskworkflowruntime_start_json(
        CloneRuntime(runtime), HostBuffer(R"({"workflow_id":"w"})")));
    ASSERT_EQ(started.code, 0) << c.name;
    EXPECT_TRUE(Contains(started.bytes, R"("status":"completed")")) << c.name << ": " << started.bytes;
    EXPECT_TRUE(Contains(started.bytes, content)) << c.name << ": " << started.bytes;
    const std::string run_id = RunIdOf(started.bytes);
    ASSERT_FALSE(run_id.empty()) << started.bytes;

    const auto inspected =
        DriveFuture(vesk_py_fn_method_veskworkflowruntime_inspect_json(CloneRuntime(runtime), HostBuffer(run_id)));
    EXPECT_TRUE(Contains(inspected.bytes, R"("status":"completed")")) << c.name << ": " << inspected.bytes;
    EXPECT_TRUE(Contains(inspected.bytes, content)) << c.name;
    const auto resumed =
        DriveFuture(vesk_py_fn_method_veskworkflowruntime_resume_json(CloneRuntime(runtime), HostBuffer(run_id)));
    EXPECT_TRUE(Contains(resumed.bytes, R"("status":"completed")")) << c.name << ": " << resumed.bytes;
    const auto listed = DriveFuture(vesk_py_fn_method_veskworkflowruntime_list_runs_json(CloneRuntime(runtime)));
    EXPECT_TRUE(Contains(listed.bytes, "\"run_id\":\"" + run_id + "\"")) << c.name << ": " << listed.bytes;
    EXPECT_TRUE(is_valid_utf8(listed.bytes)) << c.name;
  }
  EXPECT_EQ(FilesNotUtf8(home_.path()), std::vector<std::string>{});
  FreeRuntime(runtime);
  EXPECT_TRUE(Eventually([&] { return llm.frees == 1; }));
}

// Top-level string arguments are taken as they are; an error object that
// echoes one is still UTF-8 JSON.
TEST_F(HostTexts, ErrorObjectsEchoIdsWithReplacements) {
  HostObject llm;
  const uint64_t agent = AgentWithModel(llm, "written", "writer", Home());
  CallStatus status = NewStatus();
  const uint64_t runtime = vesk_py_fn_constructor_veskworkflowruntime_new(
      LowerHandleList({CloneAgent(agent)}).Release(),
      LowerStringList({kTask}).Release(), LowerStringList({kWorkflow}).Release(),
      Home(), &status);
  ASSERT_EQ(status.code, 0);
  const auto started = DriveFuture(
      vesk_py_fn_method_veskworkflowruntime_start_json(CloneRuntime(runtime), HostBuffer(R"({"workflow_id":"w"})")));
  const std::string run_id = RunIdOf(started.bytes);
  ASSERT_FALSE(run_id.empty()) << started.bytes;

  // Two agents under one id that is not UTF-8: every request of that
  // runtime gets the start-up failure.
  HostObject twin_llm;
  const uint64_t twin = AgentWithModel(twin_llm, "x", "tw\xFF", Home());
  const uint64_t broken = vesk_py_fn_constructor_veskworkflowruntime_new(
      LowerHandleList({CloneAgent(twin), CloneAgent(twin)}).Release(), LowerStringList({}).Release(),
      LowerStringList({}).Release(), Home(), &status);
  ASSERT_EQ(status.code, 0);

  struct Case {
    const char* name;
    std::function<uint64_t()> call;
    std::string reply;
  };
  const Case cases[] = {
      {"intervention id",
       [&] {
         return vesk_py_fn_method_veskworkflowruntime_submit_intervention_json(
             CloneRuntime(runtime), HostBuffer(run_id), HostBuffer("int-\xC0\xAF"),
             LowerOptionalString("yes").Release());
       },
       R"({"error":"Intervention 'int-)" + kR + kR + "' not found for run '" + run_id + R"('."})"},
      {"run id that is not a plain name",
       [&] {
         return vesk_py_fn_method_veskworkflowruntime_inspect_json(CloneRuntime(runtime), HostBuffer("wf-\xFF/x"));
       },
       R"({"error":"Workflow run not found: invalid run id \"wf-)" + kR +
           R"(/x\": a run id must be a single plain directory name"})"},
      {"duplicate agent id",
       [&] { return vesk_py_fn_method_veskworkflowruntime_list_runs_json(CloneRuntime(broken)); },
       R"({"error":"Initialization error: duplicate workflow agent_id 'tw)" + kR + R"('."})"},
  };
  for (const Case& c : cases) {
    const auto outcome = DriveFuture(c.call());
    EXPECT_EQ(outcome.code, 0) << c.name;
    EXPECT_EQ(outcome.bytes, c.reply) << c.name;
  }
  FreeRuntime(runtime);
  FreeRuntime(broken);
  FreeAgent(agent);
  FreeAgent(twin);
  EXPECT_TRUE(Eventually([&] { return llm.frees == 1 && twin_llm.frees == 1; }));
}

TEST_F(HostTexts, StringsInsideSerialisedArgumentsKeepTheirConversionErrors) {
  HostObject llm;
  const uint64_t agent = AgentWithModel(llm, "written", "writer", Home());
  CallStatus status = NewStatus();
  const uint64_t runtime = vesk_py_fn_constructor_veskworkflowruntime_new(
      LowerHandleList({CloneAgent(agent)}).Release(), LowerStringList({}).Release(), LowerStringList({}).Release(),
      Home(), &status);
  ASSERT_EQ(status.code, 0);
  const std::string bad = "invalid utf-8 sequence of 1 bytes from index 2";

  vesk_py_fn_method_veskagent_configure_workflow(CloneAgent(agent), HostBuffer("writer"),
                                                 LowerStringList({"ab\xFF"}).Release(), &status);
  EXPECT_EQ(status.code, 2);
  EXPECT_EQ(TakeBuffer(status.error_buf), "Failed to convert arg 'capabilities':\n" + bad);

  const auto submitted = DriveFuture(vesk_py_fn_method_veskworkflowruntime_submit_intervention_json(
      CloneRuntime(runtime), HostBuffer("wf-1"), HostBuffer("int-1"), LowerOptionalString("ok\xFF").Release()));
  EXPECT_EQ(submitted.code, 2);
  EXPECT_EQ(submitted.bytes, "Failed to convert arg 'response':\n" + bad);

  status = NewStatus();
  EXPECT_EQ(vesk_py_fn_constructor_veskworkflowruntime_new(LowerHandleList({}).Release(),
                                                           LowerStringList({"{}\xFF"}).Release(),
                                                           LowerStringList({}).Release(), Home(), &status),
            0u);
  EXPECT_EQ(status.code, 2);
  EXPECT_EQ(TakeBuffer(status.error_buf), "Failed to convert arg 'tasks_json':\n" + bad);

  FreeRuntime(runtime);
  FreeAgent(agent);
  EXPECT_TRUE(Eventually([&] { return llm.frees == 1; }));
}

}  // namespace
}  // namespace vesk::ffi
