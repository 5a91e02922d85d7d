/*
 * Builds the map of tools an agent can run, describes it as JSON, and runs single calls against
 * it. tool_message takes its content from call_tool, so an unknown name still yields an ordinary
 * tool message. No state is kept here: registry and context arrive with each call.
 */
#include "core/tooling/tool_calling.h"

#include <cerrno>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "core/json/reader.h"
#include "core/tooling/builtin_tools.h"
#include "core/util/fs.h"

namespace vesk {
ToolRegistry build_tool_registry(ToolRegistry host_tools) {
  ToolRegistry registry;
  registry.emplace("read_file", std::make_shared<ReadFileTool>());
  registry.emplace("write_file", std::make_shared<WriteFileTool>());
  registry.emplace("exec", std::make_shared<ExecTool>());
  for (auto& [name, tool] : host_tools) {
    // A null must not get in, since call_tool dereferences what it finds. insert_or_assign is
    // needed because emplace would keep the built-in already there.
    if (tool != nullptr) registry.insert_or_assign(name, std::move(tool));
  }
  return registry;
}

json::Value tool_definitions(const ToolRegistry& registry) {
  json::Value definitions = json::Value::object();
  for (const auto& [key, tool] : registry) {
    // Keyed by name(), while call_tool looks up the registry key; the two must match for a tool to
    // be callable under its listed name.
    definitions[std::string(tool->name())] = tool->to_definition();
  }
  return definitions;
}

std::string DefaultToolCaller::call_tool(const ToolRegistry& registry, std::string_view name,
                                         const json::Value& arguments,
                                         const ToolContext& context) const {
  auto found = registry.find(name);
  if (found == registry.end()) return fmt::format("Unknown tool: {}", name);
  // Memory that runs out while a tool works fails that call, not the
  // worker that runs it: the model hears of it and the agent goes on.
  try {
    if (arguments.is_string()) {
      // Only one level is unwrapped: text holding "5" in quotes parses to the string 5, which is
      // passed on without a second parse.
      if (auto parsed = json::ParseDocument(arguments.get_ref<const std::string&>())) {
        return found->second->execute(*parsed, context);
      }
    }
    return found->second->execute(arguments, context);
  } catch (const std::bad_alloc&) {
    return "Error: " + os_error_text(ENOMEM);
  }
}

json::Value DefaultToolCaller::tool_message(const ToolRegistry& registry, std::string_view name,
                                            const json::Value& arguments,
                                            const ToolContext& context,
                                            std::optional<std::string_view> tool_call_id) const {
  json::Value message = json::Value::object();
  message["content"] = call_tool(registry, name, arguments, context);
  message["role"] = "tool";
  // The requested name is recorded even when no tool matched it.
  message["tool_name"] = std::string(name);
  if (tool_call_id) message["tool_call_id"] = std::string(*tool_call_id);
  return message;
}

}  // namespace vesk
