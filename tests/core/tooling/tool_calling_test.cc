/*
 * Checks how a tool registry is built, described to a model and called. A registry comes from
 * build_tool_registry, with or without host tools, or is filled by hand with the stub tools below.
 * DefaultToolCaller then looks a tool up by registry key: call_tool returns the reply text, and
 * tool_message puts the same text into a JSON object. JSON results are compared as compact text,
 * so the order of keys is part of what is checked.
 */
#include "core/tooling/tool_calling.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json/writer.h"
#include "core/tooling/builtin_tools.h"
#include "core/util/fs.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

using json::Value;

// A host-like tool that answers with its own label and the compact text of
// the arguments it received.
class EchoTool final : public Tool {
 public:
  EchoTool(std::string name, std::string label) : name_(std::move(name)), label_(std::move(label)) {}
  std::string_view name() const override { return name_; }
  // The label doubles as the description, so one string identifies an instance both in tool
  // definitions and in replies.
  std::string_view description() const override { return label_; }
  Value parameters() const override { return Value::object(); }
  std::string execute(const Value& arguments, const ToolContext&) const override {
    return label_ + ":" + json::ToCompact(arguments);
  }

 private:
  std::string name_;
  std::string label_;
};

// Returns the keys in the registry's own iteration order, unsorted, so that comparing the result
// checks the order as well as the content.
std::vector<std::string> Keys(const ToolRegistry& registry) {
  std::vector<std::string> keys;
  for (const auto& [key, tool] : registry) keys.push_back(key);
  return keys;
}

TEST(BuildToolRegistry, BuiltinsAlone) {
  ToolRegistry registry = build_tool_registry();
  EXPECT_EQ(Keys(registry), (std::vector<std::string>{"exec", "read_file", "write_file"}));
  // Calls look up the key while definitions use the tool's name, so the two must agree for a model
  // to call what it was told about.
  for (const auto& [key, tool] : registry) EXPECT_EQ(tool->name(), key);
}

TEST(BuildToolRegistry, HostToolsJoinInByteOrderAndReplaceBuiltins) {
  ToolRegistry host;
  host["zeta"] = std::make_shared<EchoTool>("zeta", "z");
  host["alpha"] = std::make_shared<EchoTool>("alpha", "a");
  host["read_file"] = std::make_shared<EchoTool>("read_file", "host");
  // Upper case sorts before lower case in byte order ('Z' is 0x5A, 'a' is 0x61), so this key comes
  // first; an order that ignored case would put it last.
  host["Zulu"] = std::make_shared<EchoTool>("Zulu", "Z");
  ToolRegistry registry = build_tool_registry(std::move(host));
  EXPECT_EQ(Keys(registry), (std::vector<std::string>{"Zulu", "alpha", "exec", "read_file",
                                                      "write_file", "zeta"}));
  // The key list looks the same whichever read_file was kept; only the "host" label in the reply
  // shows that the host's tool replaced the builtin.
  EXPECT_EQ(DefaultToolCaller().call_tool(registry, "read_file", Value{{"path", "x"}}, {}),
            R"(host:{"path":"x"})");
}

TEST(ToolDefinitions, BuiltinsText) {
  // The adjacent literals join into one text. Object keys come out sorted, so "content" precedes
  // "path" under "properties", while the "required" array keeps its own order, path first.
  EXPECT_EQ(
      json::ToCompact(tool_definitions(build_tool_registry())),
      R"({"exec":{"description":"Execute shell command safely.","parameters":{"properties":)"
      R"({"cmd":{"type":"string"}},"required":["cmd"],"type":"object"}},)"
      R"("read_file":{"description":"Read file content.","parameters":{"properties":)"
      R"({"path":{"type":"string"}},"required":["path"],"type":"object"}},)"
      R"("write_file":{"description":"Write content to file.","parameters":{"properties":)"
      R"({"content":{"type":"string"},"path":{"type":"string"}},"required":["path","content"],)"
      R"("type":"object"}}})");
}

TEST(ToolDefinitions, KeyedByToolNameLaterEntryWins) {
  ToolRegistry registry;
  // Keys "a" and "b" hold tools that share one name. They are visited in key order, so "b"
  // overwrites the definition from "a", and three entries give two definitions.
  registry["a"] = std::make_shared<EchoTool>("shared", "first");
  registry["b"] = std::make_shared<EchoTool>("shared", "second");
  registry["c"] = std::make_shared<EchoTool>("own", "third");
  EXPECT_EQ(json::ToCompact(tool_definitions(registry)),
            R"({"own":{"description":"third","parameters":{}},)"
            R"("shared":{"description":"second","parameters":{}}})");
}

TEST(CallTool, UnknownNamesAreExact) {
  ToolRegistry registry = build_tool_registry();
  DefaultToolCaller caller;
  // Names are neither trimmed nor case-folded, and the reply repeats the name exactly as asked;
  // the empty name leaves the text ending in a space.
  for (const char* name : {"Exec", "exec ", " exec", "", "nope"}) {
    EXPECT_EQ(caller.call_tool(registry, name, Value::object(), {}),
              std::string("Unknown tool: ") + name);
  }
  // An unknown tool still produces a normal message with the call's id, and tool_name holds the
  // name that was asked for.
  Value message = caller.tool_message(registry, "Exec", Value::object(), {}, "c1");
  EXPECT_EQ(json::ToCompact(message),
            R"({"content":"Unknown tool: Exec","role":"tool","tool_call_id":"c1","tool_name":"Exec"})");
}

TEST(CallTool, StringArgumentsAreReadAsJsonWhenTheyParse) {
  ToolRegistry registry;
  registry["echo"] = std::make_shared<EchoTool>("echo", "got");
  struct Case {
    Value arguments;
    std::string received;
  };
  // A string that parses as JSON as a whole, surrounding whitespace included, is replaced by the
  // parsed value; any other string reaches the tool as it is. Thus "5" arrives as the number 5,
  // but {"a":1} {} has text after the first value and arrives as a quoted string. Values that are
  // not strings pass through unchanged.
  const Case cases[] = {
      {Value(R"({"path":"x"})"), R"({"path":"x"})"},
      {Value(" \n[1, \"a\"]\t"), R"([1,"a"])"},
      {Value("5"), "5"},
      {Value("null"), "null"},
      {Value(R"("inner")"), R"("inner")"},
      {Value("note.txt"), R"("note.txt")"},
      {Value(R"({"a":1} {})"), R"("{\"a\":1} {}")"},
      {Value(R"({"a":1)"), R"("{\"a\":1")"},
      {Value(""), R"("")"},
      {Value{{"path", "x"}}, R"({"path":"x"})"},
      {Value(), "null"},
      {Value(7), "7"},
  };
  DefaultToolCaller caller;
  for (const Case& c : cases) {
    EXPECT_EQ(caller.call_tool(registry, "echo", c.arguments, {}), "got:" + c.received)
        << c.arguments.dump();
  }
}

TEST(CallTool, BuiltinReadFileWithStringArguments) {
  testing::TempDir dir;
  ASSERT_TRUE(Env::Default()->WriteFile(dir / "note.txt", "text"));
  ToolRegistry registry = build_tool_registry();
  // All three context paths are the temporary directory, so the relative "note.txt" is found there
  // whichever of them the tool uses.
  ToolContext context{dir.path(), dir.path(), dir.path()};
  DefaultToolCaller caller;
  EXPECT_EQ(caller.call_tool(registry, "read_file", Value(R"({"path":"note.txt"})"), context),
            "text");
  // The two failures differ because parsing comes first: note.txt is not JSON and stays a string,
  // while 12 has become an integer by the time the tool rejects it.
  EXPECT_EQ(caller.call_tool(registry, "read_file", Value("note.txt"), context),
            "Error: failed to parse tool arguments: invalid type: string \"note.txt\", "
            "expected struct ReadFileParams");
  EXPECT_EQ(caller.call_tool(registry, "read_file", Value("12"), context),
            "Error: failed to parse tool arguments: invalid type: integer `12`, "
            "expected struct ReadFileParams");
}

// A tool whose execute throws what `raise` throws.
class ThrowingTool final : public Tool {
 public:
  explicit ThrowingTool(std::function<void()> raise) : raise_(std::move(raise)) {}
  std::string_view name() const override { return "throws"; }
  std::string_view description() const override { return "throws"; }
  Value parameters() const override { return Value::object(); }
  std::string execute(const Value&, const ToolContext&) const override {
    // Expected to throw; if it returned, the text below would become the reply and fail the
    // comparisons.
    raise_();
    return "not reached";
  }

 private:
  std::function<void()> raise_;
};

// Memory that runs out in a tool ends that call, not the worker running
// it; any other exception is not the caller's to answer.
TEST(CallTool, RunningOutOfMemoryIsTheCallsReply) {
  ToolRegistry registry;
  registry["throws"] = std::make_shared<ThrowingTool>([] { throw std::bad_alloc(); });
  DefaultToolCaller caller;
  // One argument is already an object and the other is a string to be parsed, so the failure is
  // checked after both ways of preparing arguments.
  for (const Value& arguments : {Value::object(), Value(R"({"a":1})")}) {
    EXPECT_EQ(caller.call_tool(registry, "throws", arguments, {}),
              "Error: Cannot allocate memory (os error 12)");
  }
  // The x delimiter is needed because the text contains a parenthesis followed by a quote, which
  // would end a plain raw string early.
  EXPECT_EQ(json::ToCompact(caller.tool_message(registry, "throws", Value::object(), {}, "c1")),
            R"x({"content":"Error: Cannot allocate memory (os error 12)","role":"tool",)x"
            R"x("tool_call_id":"c1","tool_name":"throws"})x");
  // Assigning to the same key replaces the earlier tool, and this exception must leave call_tool
  // unchanged instead of becoming a reply.
  registry["throws"] = std::make_shared<ThrowingTool>([] { throw std::runtime_error("other"); });
  EXPECT_THROW(caller.call_tool(registry, "throws", Value::object(), {}), std::runtime_error);
}

TEST(ToolMessage, KeysAndOptionalId) {
  ToolRegistry registry;
  registry["echo"] = std::make_shared<EchoTool>("echo", "out");
  DefaultToolCaller caller;
  // Without an id the tool_call_id key is left out; an empty id, as in the next check, is still an
  // id and is written as "".
  EXPECT_EQ(json::ToCompact(caller.tool_message(registry, "echo", Value(1), {}, std::nullopt)),
            R"({"content":"out:1","role":"tool","tool_name":"echo"})");
  EXPECT_EQ(json::ToCompact(caller.tool_message(registry, "echo", Value(1), {}, "")),
            R"({"content":"out:1","role":"tool","tool_call_id":"","tool_name":"echo"})");
}

}  // namespace
}  // namespace vesk
