/*
 * Turns a tool's virtual accessors into the JSON that describes it, and turns a call's JSON
 * arguments back into strings and a file path. Nothing is cached or shared, so each call rebuilds
 * its result.
 */
#include "core/tooling/types.h"

#include <vector>

#include "core/json/tree.h"

namespace vesk {

json::Value Tool::to_function_definition() const {
  json::Value function = json::Value::object();
  function["name"] = std::string(name());
  function["description"] = std::string(description());
  function["parameters"] = parameters();
  json::Value definition = json::Value::object();
  definition["type"] = "function";
  definition["function"] = std::move(function);
  return definition;
}

json::Value Tool::to_definition() const {
  json::Value definition = json::Value::object();
  definition["description"] = std::string(description());
  definition["parameters"] = parameters();
  return definition;
}

std::expected<void, std::string> read_tool_arguments(const json::Value& arguments,
                                                     std::string_view struct_text,
                                                     std::span<const ToolArgumentField> fields) {
  // Built in the order of `fields`, because array arguments are matched to fields by position.
  std::vector<json::tree::Field> readers;
  readers.reserve(fields.size());
  for (const ToolArgumentField& field : fields) {
    std::string* out = field.out;
    readers.push_back({field.name, [out](const json::Kept& value) -> json::Status {
                         // The output string is assigned only after its value has parsed, so a bad
                         // value leaves it untouched; fields read earlier may already be
                         // overwritten when the whole read fails.
                         auto text = json::tree::ReadString(value);
                         if (!text) return std::unexpected(std::move(text.error()));
                         *out = std::move(*text);
                         return {};
                       }});
  }
  json::Status read = json::tree::ReadRecord(json::ToKept(arguments), struct_text, readers);
  if (!read) return std::unexpected("Error: failed to parse tool arguments: " + read.error().ToString());
  return {};
}

// With workspace "/w", "a.txt" gives "/w/a.txt", "/b/c" gives "/b/c", and "../c" stays "/w/../c",
// since the join is purely textual and never touches the disk.
std::filesystem::path resolve_tool_path(const std::filesystem::path& workspace_dir,
                                        std::string_view path) {
  // On POSIX, operator/ replaces the base with an absolute operand and
  // otherwise inserts a separator only when the base does not end with one.
  return workspace_dir / std::filesystem::path(path);
}

}  // namespace vesk
