// The tool registry, its definitions object, and the tool caller the agent
// loop runs every tool call through.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "core/tooling/types.h"

namespace vesk {

// An agent's tools by name, in ascending byte order of the names (std::string
// compares bytes as unsigned). Lookups are exact: no case folding, no
// trimming. The agent owns its registry and does not change it after
// construction; the tools themselves are shared with calls in progress.
using ToolRegistry = std::map<std::string, std::shared_ptr<Tool>, std::less<>>;

// The agent's registry: the built-in "exec", "read_file" and "write_file",
// with every entry of `host_tools` laid over them (a host tool named like a
// built-in replaces it). Null entries of `host_tools` are skipped.
ToolRegistry build_tool_registry(ToolRegistry host_tools = {});

// The registry as one JSON object: for each tool, in registry order, its
// name() as key and its to_definition() as value (a later tool of the same
// name replaces an earlier one). Built fresh on every call.
json::Value tool_definitions(const ToolRegistry& registry);

// Runs one tool call against a registry. Every failure is an output text;
// neither operation fails towards its caller.
class ToolCaller {
 public:
  virtual ~ToolCaller() = default;

  // The output of the named tool, or "Unknown tool: {name}".
  virtual std::string call_tool(const ToolRegistry& registry, std::string_view name,
                                const json::Value& arguments,
                                const ToolContext& context) const = 0;

  // call_tool's output wrapped as a tool message:
  // {"content":output,"role":"tool","tool_call_id":id,"tool_name":name}, the
  // "tool_call_id" key only when an id is given.
  virtual json::Value tool_message(const ToolRegistry& registry, std::string_view name,
                                   const json::Value& arguments, const ToolContext& context,
                                   std::optional<std::string_view> tool_call_id) const = 0;
};

// The standard tool caller. Stateless; safe to share between threads.
// Arguments given as a JSON string holding one JSON document reach the tool
// as that document's value; any other string, and every other value, reach
// it unchanged. A tool call that runs out of memory (std::bad_alloc) answers
// "Error: Cannot allocate memory (os error 12)"; every other exception
// passes through.
class DefaultToolCaller final : public ToolCaller {
 public:
  std::string call_tool(const ToolRegistry& registry, std::string_view name,
                        const json::Value& arguments, const ToolContext& context) const override;
  json::Value tool_message(const ToolRegistry& registry, std::string_view name,
                           const json::Value& arguments, const ToolContext& context,
                           std::optional<std::string_view> tool_call_id) const override;
};

}  // namespace vesk
