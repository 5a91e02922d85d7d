// Texts a C host hands over that are not UTF-8: what its handlers answer
// (model replies, tool outputs, custom-loop replies) and the text arguments
// of the exports (user messages, session ids, agent names, system prompts,
// models, workflow agent ids, run and intervention ids). Each invalid
// sequence becomes U+FFFD where the text enters the library, so the replies
// and every file the library writes read back. Strings inside serialised
// arguments keep their conversion errors.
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

// Stands for one replacement in the expected texts below. It is a std::string so that `kR + "ok"`
// concatenates, and it must stay above the tables built from it, because namespace-scope objects
// of one source file are initialised in the order they are written.
const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

// One row drives a whole pass of a test: `bytes` goes in from the host side, `read` is looked for
// in replies, steps and requests, and `name` only labels failures.
struct HostText {
  const char* name;
  // Built from a plain literal, so a zero byte would cut it short. A hex escape also swallows any
  // hex digits after it, so the character following one must not be 0-9 or a-f.
  std::string bytes;  // what the host answers
  // The number of replacements is part of the contract. A truncated but well-begun sequence counts
  // once: E2 82 before a space gives one U+FFFD. Bytes that cannot begin or continue a sequence
  // count singly: C0 AF gives two, and ED A0 80 gives three, because A0 may not follow ED. Valid
  // text has `read` equal to `bytes`.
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

// Opens in binary mode so that the bytes checked are the bytes on disk, with no newline
// translation. An empty file gives an empty string.
std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every regular file below `root` that is not UTF-8; empty when all are.
std::vector<std::string> FilesNotUtf8(const std::filesystem::path& root) {
  // Collects paths instead of returning a bool, so that comparing the result with an empty vector
  // prints the offending files when a test fails.
  std::vector<std::string> bad;
  // This iterator throws if `root` does not exist, so the check has to run while the temporary
  // directory is still there.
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

// The target is matched by agent id, so a runtime that loads this task needs an agent known as
// "writer".
constexpr const char* kTask =
    R"({"id":"t","target":{"type":"agent_id","value":"writer"},"prompt":"Write"})";
// A single node that refers to task id "t". A test that supplies its own task has to keep that id
// for this workflow to find it.
constexpr const char* kWorkflow =
    R"({"id":"w","name":"W","nodes":[{"id":"a","kind":"task","task_id":"t"}],"edges":[]})";

// The run id of a start's reply.
std::string RunIdOf(const std::string& reply) {
  // The key includes the opening quote of the value, so the id starts right after the match. In
  // {"run_id":"wf-1"} the match is at 1 and the key is 10 long, so the id starts at 11, the
  // closing quote is at 15, and 4 characters are taken.
  const std::string key = "\"run_id\":\"";
  const size_t start = reply.find(key);
  // An absent key gives an empty string, which callers assert against before using the id in
  // further requests.
  if (start == std::string::npos) return "";
  const size_t from = start + key.size();
  return reply.substr(from, reply.find('"', from) - from);
}

// The test framework builds a new fixture for each test, so tests never share a home directory,
// while the passes of a loop inside one test do unless they make their own.
class HostTexts : public ::testing::Test {
 protected:
  // Runs before each test body, so the fake host's tables are registered before any proxy or
  // export is given a host object's handle.
  void SetUp() override { testing::RegisterFakeHostTables(); }

  // Builds a new buffer on every call and gives up ownership of it through Release, so each export
  // call needs its own Home() and the result must not be kept for a second use.
  ByteBuffer Home() { return LowerOptionalString(home_.path().string()).Release(); }

  // A workflow runtime over the one agent reference `agent` (taken over),
  // with the task `kTask` and the workflow `kWorkflow` (none when `plain`).
  uint64_t WriterRuntime(uint64_t agent, bool plain = false) {
    // Because the agent reference is taken over, a caller that still needs its agent passes
    // CloneAgent(agent) and later frees its own handle. A caller that passes the handle itself
    // must not free it.
    CallStatus status = NewStatus();
    const std::vector<std::string> tasks = plain ? std::vector<std::string>{} : std::vector<std::string>{kTask};
    const std::vector<std::string> workflows =
        plain ? std::vector<std::string>{} : std::vector<std::string>{kWorkflow};
    const uint64_t runtime = vesk_py_fn_constructor_veskworkflowruntime_new(
        LowerHandleList({agent}).Release(), LowerStringList(tasks).Release(), LowerStringList(workflows).Release(),
        Home(), &status);
    // EXPECT and not ASSERT: the fatal form returns without a value, which does not compile in a
    // function that returns a handle.
    EXPECT_EQ(status.code, 0);
    return runtime;
  }

  // Lives as long as the test, so later turns and requests can read what earlier ones wrote.
  vesk::testing::TempDir home_;
};

// Calls the proxies directly, without an agent or runtime, so a failure here points at the
// conversion of the handler's result and not at anything built on it.
TEST_F(HostTexts, TextResultsOfTheThreeTextMethodsAreTakenWithReplacements) {
  for (const HostText& c : kHostTexts) {
    HostObject host;
    // The answer ignores the method name and arguments, so one responder serves the model, the
    // tool and the loop alike.
    host.respond = [&](std::string_view, const std::vector<std::string>&) {
      return HostObject::Reply{0, std::nullopt, c.bytes};
    };
    {
      // The braces around each proxy end its life before the next one starts, and with it the hold
      // on the host object.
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
    // One release for each of the three proxies. Fewer would mean a leaked handle and more a
    // double release. The host object is new for each text, so the count starts afresh.
    EXPECT_EQ(host.frees, 3) << c.name;
  }
}

// The counterpart of the replacing methods: here the conversion must stay strict, and the error
// must say where the bad bytes are.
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
  // Needs the responder set above, since recall asks the host for the list at once.
  MemoryHandlerProxy memory(HostHandle(HandlerKind::kMemory, host.handle()));
  try {
    memory.recall("notes", "s", "q", 6);
    // Reached only if recall returns. Without this line a recall that accepted the text would pass
    // the test silently.
    ADD_FAILURE() << "the recall was read";
  } catch (const FatalError& error) {
    // C3 opens a two-byte sequence but 28 cannot continue it, so just the one byte is invalid. The
    // index counts from the start of that string, not of the reply: the string begins 13 bytes in
    // (4 + 5 + 4), yet the error says 0.
    EXPECT_STREQ(error.what(),
                 "Callback interface failure: CallbackError { reason: \"invalid utf-8 sequence of "
                 "1 bytes from index 0\" }");
  }
}

// The built-in loop with a host tool, then the custom loop on the same
// session: the replies, the steps, the session and the memory files all
// carry the texts as the library took them.
TEST_F(HostTexts, AgentTurnsRepliesStepsAndFilesReadBack) {
  // All texts share one home directory, so each needs a session of its own or it would load the
  // history of the text before it.
  int n = 0;
  for (const HostText& c : kHostTexts) {
    // The increment comes after the value is used, so the first pass runs session "s0" with "Agent
    // 1".
    const std::string session = "s" + std::to_string(n++);
    HostObject llm, tool, loop;
    llm.respond = [&](std::string_view, const std::vector<std::string>& args) {
      // First a call of the host tool, then the final reply.
      const bool called = Contains(args[1], "\"role\":\"Tool\"");
      // The second argument holds the messages. A message with role Tool is there only once the
      // tool has answered, so the first request gets the tool call and the next one the text under
      // test. Without the switch the model would ask for the tool again each time.
      return HostObject::Reply{0, std::nullopt,
                               called ? c.bytes : std::string(R"(Calling {"tool":"probe","args":{}})")};
    };
    tool.respond = [&](std::string_view, const std::vector<std::string>&) {
      // The "out " prefix tells the tool's text from the model's, which carries the same bytes;
      // otherwise one could satisfy the check meant for the other.
      return HostObject::Reply{0, std::nullopt, "out " + c.bytes};
    };
    loop.respond = [&](std::string_view, const std::vector<std::string>&) {
      // The raw bytes are pasted inside JSON strings, so they must be replaced before the reply is
      // parsed. The pasting works because no text in the table holds a quote or a backslash; a new
      // row must keep to that.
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

    // Each method call is given a clone, so `agent` itself stays valid until FreeAgent below.
    const auto first = DriveFuture(
        vesk_py_fn_method_veskagent_run_with_trace(CloneAgent(agent), HostBuffer(session), HostBuffer("hi")));
    ASSERT_EQ(first.code, 0) << c.name;
    auto trace = LiftRunTrace(OwnedBuffer::Copy(first.bytes));
    // Fatal, because the lines below dereference the trace.
    ASSERT_TRUE(trace) << c.name;
    EXPECT_EQ(trace->output, c.read) << c.name;
    bool tool_result_seen = false;
    // The trace also holds steps of other kinds, so the tool's text is searched for among them
    // instead of at a fixed position.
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
    // The custom loop reported exactly one step, so the trace must carry that one and none left
    // over from the built-in loop's turn.
    ASSERT_EQ(trace->steps.size(), 1u) << c.name;
    EXPECT_EQ(trace->steps[0].detail, c.read) << c.name;
    const std::vector<std::string> requests = loop.Calls();
    // The loop handler was set after the first turn, so it has seen the second turn only.
    ASSERT_EQ(requests.size(), 1u) << c.name;
    // The quotes on both sides pin the whole message: the model's reply must be stored as `read`,
    // with nothing before or after it. The next check covers the tool's output.
    EXPECT_TRUE(Contains(requests[0], "\"content\":\"" + c.read + "\"")) << c.name << ": " << requests[0];
    EXPECT_TRUE(Contains(requests[0], "out " + c.read)) << c.name;

    FreeAgent(agent);
    // Polls because the last release may come after FreeAgent has returned. Waiting here also
    // keeps the three host objects, locals of this pass, alive until the library has let go of
    // them.
    EXPECT_TRUE(Eventually([&] { return llm.frees == 1 && tool.frees == 1 && loop.frees == 1; })) << c.name;
  }
  EXPECT_EQ(FilesNotUtf8(home_.path()), std::vector<std::string>{});
}

TEST_F(HostTexts, WorkflowRunWithAModelReplyThatIsNotUtf8CanBeInspectedResumedAndListed) {
  HostObject llm;
  const uint64_t agent = AgentWithModel(llm, "", "writer", Home());
  // The responder may run on another thread than the test, so `reply` is written and read under
  // this lock.
  std::mutex mu;
  std::string reply;
  // Replaces the fixed answer AgentWithModel was given, and does so before the runtime exists, so
  // no model call can meet the change half done.
  llm.respond = [&](std::string_view, const std::vector<std::string>&) {
    std::lock_guard<std::mutex> lock(mu);
    return HostObject::Reply{0, std::nullopt, reply};
  };
  // The runtime takes the agent over, which is why the end of the test frees only the runtime.
  const uint64_t runtime = WriterRuntime(agent);

  for (const HostText& c : kHostTexts) {
    {
      // The inner block drops the lock before the run starts. Held across DriveFuture, it would
      // block the responder and the run would never finish.
      std::lock_guard<std::mutex> lock(mu);
      reply = c.bytes;
    }
    // Used for both the start and the inspect reply, so the text returned at once and the text
    // read back later are held to the same form.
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
    // Resuming a run that has already completed must answer with its completed state, which means
    // its stored state has to load again.
    const auto resumed =
        DriveFuture(vesk_py_fn_method_veskworkflowruntime_resume_json(CloneRuntime(runtime), HostBuffer(run_id)));
    EXPECT_TRUE(Contains(resumed.bytes, R"("status":"completed")")) << c.name << ": " << resumed.bytes;
    const auto listed = DriveFuture(vesk_py_fn_method_veskworkflowruntime_list_runs_json(CloneRuntime(runtime)));
    // Looks for this run's entry instead of comparing the whole list, because the list grows by
    // one run with each text.
    EXPECT_TRUE(Contains(listed.bytes, "\"run_id\":\"" + run_id + "\"")) << c.name << ": " << listed.bytes;
    EXPECT_TRUE(is_valid_utf8(listed.bytes)) << c.name;
  }
  EXPECT_EQ(FilesNotUtf8(home_.path()), std::vector<std::string>{});
  FreeRuntime(runtime);
  EXPECT_TRUE(Eventually([&] { return llm.frees == 1; }));
}

// An error object that echoes an id the host gave is UTF-8 JSON.
TEST_F(HostTexts, ErrorObjectsEchoIdsWithReplacements) {
  HostObject llm;
  const uint64_t agent = AgentWithModel(llm, "written", "writer", Home());
  // Given a clone, since `agent` is freed separately at the end.
  const uint64_t runtime = WriterRuntime(CloneAgent(agent));
  CallStatus status = NewStatus();
  const auto started = DriveFuture(
      vesk_py_fn_method_veskworkflowruntime_start_json(CloneRuntime(runtime), HostBuffer(R"({"workflow_id":"w"})")));
  // The unknown-intervention case needs a run that exists; otherwise the reply would complain
  // about the run and never reach the intervention id.
  const std::string run_id = RunIdOf(started.bytes);
  ASSERT_FALSE(run_id.empty()) << started.bytes;

  // Two agents under one id that is not UTF-8: every request of that
  // runtime gets the start-up failure.
  HostObject twin_llm;
  // The same agent is passed twice to one runtime, and its id must appear in the error with FF
  // turned into a single replacement.
  const uint64_t twin = AgentWithModel(twin_llm, "x", "tw\xFF", Home());
  const uint64_t broken = vesk_py_fn_constructor_veskworkflowruntime_new(
      LowerHandleList({CloneAgent(twin), CloneAgent(twin)}).Release(), LowerStringList({}).Release(),
      LowerStringList({}).Release(), Home(), &status);
  // The duplicate does not fail the constructor; it shows up in the replies to later requests,
  // which the last case below relies on.
  ASSERT_EQ(status.code, 0);

  struct Case {
    const char* name;
    // A function and not a started future, so each call is made only when the loop reaches it.
    std::function<uint64_t()> call;
    // The complete expected reply, JSON escapes included, so a change of wording in these errors
    // shows up here.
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
    // These errors are ordinary replies: the call succeeds and the JSON object carries the
    // message.
    EXPECT_EQ(outcome.code, 0) << c.name;
    EXPECT_EQ(outcome.bytes, c.reply) << c.name;
  }
  FreeRuntime(runtime);
  FreeRuntime(broken);
  FreeAgent(agent);
  FreeAgent(twin);
  EXPECT_TRUE(Eventually([&] { return llm.frees == 1 && twin_llm.frees == 1; }));
}

// Text arguments of the exports: ill-formed sequences of each kind, and a
// valid multi-byte text that must pass byte for byte.
const HostText kArgTexts[] = {
    {"0xFF 0xFE in the middle", "hello \xFF\xFE world", "hello " + kR + kR + " world"},
    {"overlong form", "x\xC0\xAFy", "x" + kR + kR + "y"},
    {"encoded surrogate", "s\xED\xA0\x80", "s" + kR + kR + kR},
    {"valid multi-byte text", "h\xC3\xA9llo \xF0\x9F\x98\x80", "h\xC3\xA9llo \xF0\x9F\x98\x80"},
};

// A turn's session id and user message: the trace of the turn reads back
// (its first step names the session), and the next turn of that session
// loads the first from its file and shows it to the model.
TEST_F(HostTexts, SessionIdAndUserMessageAreTakenWithReplacementsAndTheSessionLoadsAgain) {
  // Only one of the two arguments is ill-formed in a pass, so a failure names the argument
  // responsible.
  for (const bool in_session_id : {true, false}) {
    for (const HostText& c : kArgTexts) {
      SCOPED_TRACE(std::string(in_session_id ? "session id: " : "user message: ") + c.name);
      // The user-message passes all use session "s". A home of their own keeps one text's history
      // out of the next one's requests.
      vesk::testing::TempDir home;
      HostObject llm;
      const uint64_t agent = AgentWithModel(llm, "ok", "Agent", LowerOptionalString(home.path().string()).Release());
      const std::string session = in_session_id ? c.bytes : "s";
      const std::string session_read = in_session_id ? c.read : "s";
      const std::string message_read = in_session_id ? "first" : c.read;

      const auto first = DriveFuture(vesk_py_fn_method_veskagent_run_with_trace(
          CloneAgent(agent), HostBuffer(session), HostBuffer(in_session_id ? "first" : c.bytes)));
      EXPECT_EQ(first.code, 0);
      auto trace = LiftRunTrace(OwnedBuffer::Copy(first.bytes));
      ASSERT_TRUE(trace) << trace.error();
      EXPECT_EQ(trace->output, "ok");
      ASSERT_FALSE(trace->steps.empty());
      // The trace names the session as the library took it: the bytes s ED A0 80 must read as "s"
      // followed by three U+FFFD.
      EXPECT_EQ(trace->steps[0].detail, "Starting run for session `" + session_read + "`");
      // Passes the raw id again, not the replaced one, so the same bytes must lead to the same
      // session file both times.
      const auto second =
          DriveFuture(vesk_py_fn_method_veskagent_run(CloneAgent(agent), HostBuffer(session), HostBuffer("again")));
      EXPECT_EQ(second.code, 0);
      EXPECT_EQ(second.bytes, "ok");

      const std::vector<std::string> calls = llm.Calls();  // "complete:model|messages|tools"
      EXPECT_EQ(calls.size(), 2u);
      // The last request belongs to the "again" turn, so finding the first turn's message there
      // shows that it came from the stored session.
      EXPECT_TRUE(Contains(calls.back(), "\"content\":\"" + message_read + "\"")) << calls.back();
      FreeAgent(agent);
      EXPECT_TRUE(Eventually([&] { return llm.frees == 1; }));
      EXPECT_EQ(FilesNotUtf8(home.path()), std::vector<std::string>{});
    }
  }
}

// The texts of an agent constructor reach every session of the agent: its
// name, its system prompt, and the model name its handler is given.
TEST_F(HostTexts, AgentTextsAreTakenWithReplacementsAndEverySessionLoadsAgain) {
  // Selects which constructor text is ill-formed; the other two keep plain values, and the
  // expectations below switch on the same choice.
  enum class Arg { kName, kSystemPrompt, kModel };
  const std::pair<Arg, const char*> args[] = {
      {Arg::kName, "name"}, {Arg::kSystemPrompt, "system prompt"}, {Arg::kModel, "model"}};
  for (const auto& [arg, arg_name] : args) {
    for (const HostText& c : kArgTexts) {
      SCOPED_TRACE(std::string(arg_name) + ": " + c.name);
      vesk::testing::TempDir home;
      HostObject llm;
      llm.respond = [](std::string_view, const std::vector<std::string>&) {
        return HostObject::Reply{0, std::nullopt, "ok"};
      };
      CallStatus status = NewStatus();
      const uint64_t agent = vesk_py_fn_constructor_veskagent_with_llm(
          HostBuffer(arg == Arg::kName ? c.bytes : "Agent"),
          HostBuffer(arg == Arg::kSystemPrompt ? c.bytes : "Be brief."),
          HostBuffer(arg == Arg::kModel ? c.bytes : "m"), 4, LowerOptionalString(home.path().string()).Release(),
          llm.handle(), &status);
      ASSERT_EQ(status.code, 0);
      // Two sessions of two turns each: the first turn starts a session and the second has to load
      // it. That makes the four model calls asserted below.
      for (const char* session : {"s1", "s2"}) {
        for (const char* turn : {"first", "second"}) {
          const auto reply =
              DriveFuture(vesk_py_fn_method_veskagent_run(CloneAgent(agent), HostBuffer(session), HostBuffer(turn)));
          EXPECT_EQ(reply.bytes, "ok") << session << " " << turn;
        }
      }
      // The system prompt opens with "You are {name}.\n{system prompt} ".
      const std::string model = arg == Arg::kModel ? c.read : "m";
      // The newline is written as backslash and n because the messages are compared as JSON text.
      // The space at the end shows that the prompt stops where expected, with no stray bytes after
      // it.
      const std::string opening = "\"content\":\"You are " + (arg == Arg::kName ? c.read : "Agent") + ".\\n" +
                                  (arg == Arg::kSystemPrompt ? c.read : "Be brief.") + " ";
      const std::vector<std::string> calls = llm.Calls();  // "complete:model|messages|tools"
      ASSERT_EQ(calls.size(), 4u);
      for (const std::string& call : calls) {
        // Cuts the record at its first bar to isolate the model name. This works as long as no
        // text in the table contains a bar.
        EXPECT_EQ(call.substr(0, call.find('|')), "complete:" + model);
        EXPECT_TRUE(Contains(call, opening)) << call;
      }
      FreeAgent(agent);
      EXPECT_TRUE(Eventually([&] { return llm.frees == 1; }));
      EXPECT_EQ(FilesNotUtf8(home.path()), std::vector<std::string>{});
    }
  }
}

// A workflow task reaches the agent by its name (the task names the
// replaced text) or by capability under the id configure_workflow gave; the
// run's state holds that id, and the run reads back.
TEST_F(HostTexts, WorkflowAgentIdsAreTakenWithReplacementsAndTheRunReadsBack) {
  for (const bool by_capability : {true, false}) {
    for (const HostText& c : kArgTexts) {
      SCOPED_TRACE(std::string(by_capability ? "configured id, by capability: " : "agent name, by id: ") + c.name);
      vesk::testing::TempDir home;
      // A lambda because both the agent and the runtime constructor take a buffer of their own.
      const auto home_buffer = [&] { return LowerOptionalString(home.path().string()).Release(); };
      HostObject llm;
      const uint64_t agent = AgentWithModel(llm, "written", by_capability ? "writer" : c.bytes, home_buffer());
      std::string target = R"({"type":"capabilities","value":["write"]})";
      if (by_capability) {
        CallStatus status = NewStatus();
        // The configured id is the ill-formed text here, while the agent's name stays "writer".
        // The task finds the agent through the "write" capability, so the id matters only in the
        // run's state.
        vesk_py_fn_method_veskagent_configure_workflow(CloneAgent(agent), HostBuffer(c.bytes),
                                                       LowerStringList({"write"}).Release(), &status);
        ASSERT_EQ(status.code, 0);
      } else {
        // The task is a string of a serialised list, where ill-formed bytes would be refused, so
        // it names the replaced text. The match succeeds only if the agent's name was replaced in
        // the same way.
        target = R"({"type":"agent_id","value":")" + c.read + R"("})";
      }
      const std::string task = R"({"id":"t","target":)" + target + R"(,"prompt":"Write"})";
      CallStatus status = NewStatus();
      const uint64_t runtime = vesk_py_fn_constructor_veskworkflowruntime_new(
          LowerHandleList({CloneAgent(agent)}).Release(), LowerStringList({task}).Release(),
          LowerStringList({kWorkflow}).Release(), home_buffer(), &status);
      ASSERT_EQ(status.code, 0);

      // The same id is expected in the start reply and again on inspection, which covers both the
      // live run and its stored state.
      const std::string agent_id = "\"agent_id\":\"" + c.read + "\"";
      const auto started = DriveFuture(vesk_py_fn_method_veskworkflowruntime_start_json(
          CloneRuntime(runtime), HostBuffer(R"({"workflow_id":"w"})")));
      EXPECT_TRUE(is_valid_utf8(started.bytes));
      EXPECT_TRUE(Contains(started.bytes, R"("status":"completed")")) << started.bytes;
      EXPECT_TRUE(Contains(started.bytes, agent_id)) << started.bytes;
      const std::string run_id = RunIdOf(started.bytes);
      ASSERT_FALSE(run_id.empty()) << started.bytes;
      const auto inspected =
          DriveFuture(vesk_py_fn_method_veskworkflowruntime_inspect_json(CloneRuntime(runtime), HostBuffer(run_id)));
      EXPECT_TRUE(Contains(inspected.bytes, R"("status":"completed")")) << inspected.bytes;
      EXPECT_TRUE(Contains(inspected.bytes, agent_id)) << inspected.bytes;
      const auto listed = DriveFuture(vesk_py_fn_method_veskworkflowruntime_list_runs_json(CloneRuntime(runtime)));
      EXPECT_TRUE(Contains(listed.bytes, "\"run_id\":\"" + run_id + "\"")) << listed.bytes;

      FreeRuntime(runtime);
      FreeAgent(agent);
      EXPECT_TRUE(Eventually([&] { return llm.frees == 1; }));
      EXPECT_EQ(FilesNotUtf8(home.path()), std::vector<std::string>{});
    }
  }
}

// Run and intervention ids that name nothing: the error objects echo them
// as the library took them.
TEST_F(HostTexts, RunAndInterventionIdsAreTakenWithReplacements) {
  HostObject llm;
  const uint64_t agent = AgentWithModel(llm, "written", "writer", Home());
  const uint64_t runtime = WriterRuntime(agent);
  const auto started = DriveFuture(
      vesk_py_fn_method_veskworkflowruntime_start_json(CloneRuntime(runtime), HostBuffer(R"({"workflow_id":"w"})")));
  const std::string run_id = RunIdOf(started.bytes);
  ASSERT_FALSE(run_id.empty()) << started.bytes;

  for (const HostText& c : kArgTexts) {
    // A run id that is no plain directory name is echoed in its error.
    const std::string bad_run = c.bytes + "/x";
    struct Call {
      const char* name;
      uint64_t future;
    };
    // Building this array already makes all four calls; the loop below then drives each future to
    // its end.
    const Call calls[] = {
        {"inspect", vesk_py_fn_method_veskworkflowruntime_inspect_json(CloneRuntime(runtime), HostBuffer(bad_run))},
        {"resume", vesk_py_fn_method_veskworkflowruntime_resume_json(CloneRuntime(runtime), HostBuffer(bad_run))},
        {"intervention of an unknown run",
         vesk_py_fn_method_veskworkflowruntime_submit_intervention_json(
             CloneRuntime(runtime), HostBuffer(bad_run), HostBuffer("int-1"), LowerOptionalString("yes").Release())},
        {"unknown intervention",
         vesk_py_fn_method_veskworkflowruntime_submit_intervention_json(
             CloneRuntime(runtime), HostBuffer(run_id), HostBuffer(c.bytes), LowerOptionalString("yes").Release())},
    };
    for (const Call& call : calls) {
      const auto outcome = DriveFuture(call.future);
      EXPECT_EQ(outcome.code, 0) << c.name << ", " << call.name;
      EXPECT_TRUE(outcome.bytes.starts_with(R"({"error":")")) << c.name << ", " << call.name << ": " << outcome.bytes;
      EXPECT_TRUE(is_valid_utf8(outcome.bytes)) << c.name << ", " << call.name;
      // The four messages are worded differently, so only the echoed text is compared. `read`
      // occurs in a reply only if the replacements match in number and place.
      EXPECT_TRUE(Contains(outcome.bytes, c.read)) << c.name << ", " << call.name << ": " << outcome.bytes;
    }
  }
  FreeRuntime(runtime);
  EXPECT_TRUE(Eventually([&] { return llm.frees == 1; }));
  EXPECT_EQ(FilesNotUtf8(home_.path()), std::vector<std::string>{});
}

TEST_F(HostTexts, StringsInsideSerialisedArgumentsKeepTheirConversionErrors) {
  HostObject llm;
  const uint64_t agent = AgentWithModel(llm, "written", "writer", Home());
  // No run is started here, so the runtime needs neither the task nor the workflow.
  const uint64_t runtime = WriterRuntime(CloneAgent(agent), /*plain=*/true);
  CallStatus status = NewStatus();
  // One message fits all three cases because each bad string has two good bytes before FF: "ab",
  // "ok" and "{}". A new case must keep that length or bring its own message.
  const std::string bad = "invalid utf-8 sequence of 1 bytes from index 2";

  vesk_py_fn_method_veskagent_configure_workflow(CloneAgent(agent), HostBuffer("writer"),
                                                 LowerStringList({"ab\xFF"}).Release(), &status);
  EXPECT_EQ(status.code, 2);
  EXPECT_EQ(TakeBuffer(status.error_buf), "Failed to convert arg 'capabilities':\n" + bad);

  // No run "wf-1" exists, and that must not matter: the response is converted before the run is
  // looked up, so the outcome is a conversion error and not an error object with code 0.
  const auto submitted = DriveFuture(vesk_py_fn_method_veskworkflowruntime_submit_intervention_json(
      CloneRuntime(runtime), HostBuffer("wf-1"), HostBuffer("int-1"), LowerOptionalString("ok\xFF").Release()));
  EXPECT_EQ(submitted.code, 2);
  EXPECT_EQ(submitted.bytes, "Failed to convert arg 'response':\n" + bad);

  // Starts from a clean status, because the failed call above left its code there and its error
  // buffer has already been taken.
  status = NewStatus();
  // A failed constructor returns handle 0, so there is no runtime to free for it.
  EXPECT_EQ(vesk_py_fn_constructor_veskworkflowruntime_new(LowerHandleList({}).Release(),
                                                           LowerStringList({"{}\xFF"}).Release(),
                                                           LowerStringList({}).Release(), Home(), &status),
            0u);
  EXPECT_EQ(status.code, 2);
  EXPECT_EQ(TakeBuffer(status.error_buf), "Failed to convert arg 'tasks_json':\n" + bad);

  FreeRuntime(runtime);
  FreeAgent(agent);
  // The single release also covers the failed calls: had one of them kept the agent clone it was
  // given, the model handler would never be let go.
  EXPECT_TRUE(Eventually([&] { return llm.frees == 1; }));
}

}  // namespace
}  // namespace vesk::ffi
