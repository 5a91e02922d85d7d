/*
 * Checks the parts that tools share: the two JSON forms of a tool's definition, the reading of
 * call arguments into strings, and the joining of a path to the workspace. read_tool_arguments
 * takes a parsed value, the name of the expected record for its messages, and a list of field
 * names with the strings to fill. It either fills them or returns an error text with a fixed
 * prefix. The tables pin exact wording, so a changed message fails here.
 */
#include "core/tooling/types.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json/writer.h"
#include "core/tooling/builtin_tools.h"

namespace vesk {
namespace {

using json::Value;

// A tool with a fixed identity and an empty description.
class QuietTool final : public Tool {
 public:
  std::string_view name() const override { return "quiet"; }
  std::string_view description() const override { return ""; }
  Value parameters() const override { return Value{{"type", "object"}}; }
  std::string execute(const Value&, const ToolContext&) const override { return ""; }
};

TEST(ToolDefinition, BothFormsOfExec) {
  ExecTool exec;
  // The function form nests name, description and parameters under "function". The shorter form
  // checked after it has no name, which suits a map already keyed by tool name.
  EXPECT_EQ(json::ToCompact(exec.to_function_definition()),
            R"({"function":{"description":"Execute shell command safely.","name":"exec",)"
            R"("parameters":{"properties":{"cmd":{"type":"string"}},"required":["cmd"],)"
            R"("type":"object"}},"type":"function"})");
  EXPECT_EQ(json::ToCompact(exec.to_definition()),
            R"({"description":"Execute shell command safely.","parameters":{"properties":)"
            R"({"cmd":{"type":"string"}},"required":["cmd"],"type":"object"}})");
}

TEST(ToolDefinition, EmptyDescriptionIsAnEmptyStringAndNameStaysOut) {
  QuietTool tool;
  EXPECT_EQ(json::ToCompact(tool.to_function_definition()),
            R"({"function":{"description":"","name":"quiet","parameters":{"type":"object"}},)"
            R"("type":"function"})");
  EXPECT_EQ(json::ToCompact(tool.to_definition()),
            R"({"description":"","parameters":{"type":"object"}})");
}

TEST(ReadToolArguments, RecordFormsAndErrors) {
  struct Case {
    const char* arguments;  // JSON text
    const char* error;      // reason after the prefix, or nullptr on success
  };
  // An object may hold unknown keys, which are ignored; an array is read by position. With several
  // faults the order of checks decides the message: {} reports path, the first field listed, and
  // [1,"c","x"] reports the wrong type of its first element before its excess length.
  const Case cases[] = {
      {R"({"path":"p","content":"c"})", nullptr},
      {R"({"zzz":1,"content":"c","aaa":[],"path":"p"})", nullptr},
      {R"(["p","c"])", nullptr},
      {R"({})", "missing field `path`"},
      {R"({"path":"p"})", "missing field `content`"},
      // Keys are visited in byte order, so "content" is checked first.
      {R"({"path":7,"content":5})", "invalid type: integer `5`, expected a string"},
      {R"({"path":-3,"content":"c"})", "invalid type: integer `-3`, expected a string"},
      {R"({"path":1.5,"content":"c"})", "invalid type: floating point `1.5`, expected a string"},
      {R"({"path":true,"content":"c"})", "invalid type: boolean `true`, expected a string"},
      {R"({"path":null,"content":"c"})", "invalid type: null, expected a string"},
      {R"({"path":[],"content":"c"})", "invalid type: sequence, expected a string"},
      {R"({"path":{},"content":"c"})", "invalid type: map, expected a string"},
      {R"([])", "invalid length 0, expected struct WriteFileParams with 2 elements"},
      {R"(["p"])", "invalid length 1, expected struct WriteFileParams with 2 elements"},
      {R"(["p","c","x"])", "invalid length 3, expected fewer elements in array"},
      {R"([1,"c","x"])", "invalid type: integer `1`, expected a string"},
      {R"(null)", "invalid type: null, expected struct WriteFileParams"},
      {R"(5)", "invalid type: integer `5`, expected struct WriteFileParams"},
      {R"("a\"b")", R"(invalid type: string "a\"b", expected struct WriteFileParams)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    // Starting from a value that no case supplies shows that a successful read really wrote both
    // strings.
    std::string path = "unset", content = "unset";
    // The order here is the order of array elements, so ["p","c"] puts "p" in path. The entries
    // point at this round's locals and must not outlive them.
    const ToolArgumentField fields[] = {{"path", &path}, {"content", &content}};
    auto read = read_tool_arguments(Value::parse(c.arguments), "struct WriteFileParams", fields);
    if (c.error == nullptr) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(path, "p");
      EXPECT_EQ(content, "c");
    } else {
      // Stops the test if the read succeeded, since there is then no error to compare.
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), std::string("Error: failed to parse tool arguments: ") + c.error);
    }
  }
}

TEST(ReadToolArguments, OneFieldRecordCountsOneElement) {
  std::string path;
  const ToolArgumentField fields[] = {{"path", &path}};
  // An empty array is one element short here, and the message must use the singular "element",
  // unlike the two-field record above.
  auto read = read_tool_arguments(Value::array(), "struct ReadFileParams", fields);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(),
            "Error: failed to parse tool arguments: invalid length 0, expected struct "
            "ReadFileParams with 1 element");
}

TEST(ResolveToolPath, JoinsWithoutNormalising) {
  struct Case {
    const char* workspace;
    const char* path;
    const char* full;
  };
  // A separator is added only where the workspace lacks one, dot segments stay as written, and an
  // absolute path replaces the workspace altogether. An empty path gives the workspace with a
  // trailing slash.
  const Case cases[] = {
      {"/ws", "a.txt", "/ws/a.txt"},
      {"/ws/", "a.txt", "/ws/a.txt"},
      {"/ws", "sub/../x/./y", "/ws/sub/../x/./y"},
      {"/ws", "/etc/hosts", "/etc/hosts"},
      {"/ws", "", "/ws/"},
      {"/ws/", "", "/ws/"},
  };
  for (const Case& c : cases) {
    // Compared as text, because path equality goes element by element and would overlook a doubled
    // slash.
    EXPECT_EQ(resolve_tool_path(c.workspace, c.path).string(), c.full)
        << c.workspace << " + " << c.path;
  }
}

}  // namespace
}  // namespace vesk
