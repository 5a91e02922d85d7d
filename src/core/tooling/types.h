// The tool interface, the context a tool call receives, and the argument
// reader shared by the built-in tools.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/json/value.h"

namespace vesk {

// The directories of one run, lent to Tool::execute for the length of one
// call. The built-in tools use only `workspace_dir`; host tools receive all
// three.
struct ToolContext {
  std::filesystem::path agent_dir;      // the agent's own directory
  std::filesystem::path workspace_dir;  // cwd of exec, base of relative file paths
  std::filesystem::path sessions_dir;   // the agent's sessions directory
};

// A tool the model can call. Implementations hold no per-call state and are
// not changed after construction; they are shared (std::shared_ptr) between
// the registry and every call in progress, and every operation may be called
// from any thread.
class Tool {
 public:
  virtual ~Tool() = default;

  // The name the model calls the tool by. Borrowed from the tool.
  virtual std::string_view name() const = 0;
  // A short description; may be empty. Borrowed from the tool.
  virtual std::string_view description() const = 0;
  // A fresh copy of the JSON Schema of the argument object.
  virtual json::Value parameters() const = 0;
  // Runs one call to completion and returns the output text. There is no
  // error result: failures are reported inside the text.
  virtual std::string execute(const json::Value& arguments, const ToolContext& context) const = 0;

  // {"type":"function","function":{"name":N,"description":D,"parameters":P}},
  // built fresh from the three operations above on every call.
  json::Value to_function_definition() const;
  // {"description":D,"parameters":P}: the name is left out, since users file
  // the value under it.
  json::Value to_definition() const;
};

// One text field of a built-in tool's argument record. `out` receives the
// field's value; it must outlive the read.
struct ToolArgumentField {
  std::string_view name;
  std::string* out;
};

// Reads an argument record whose fields are all strings from `arguments`:
// an object (unknown keys ignored, keys visited in byte order) or an array
// of the field values in field order. `struct_text` names the record, e.g.
// "struct ReadFileParams". On failure the error is the tool's whole output
// text: "Error: failed to parse tool arguments: {reason}".
std::expected<void, std::string> read_tool_arguments(const json::Value& arguments,
                                                     std::string_view struct_text,
                                                     std::span<const ToolArgumentField> fields);

// The file a built-in tool works on: `workspace_dir` joined with `path`. A
// relative path is appended with one '/' between them (none added when
// `workspace_dir` already ends with '/'); an absolute path is used as given.
// Nothing is normalised, and an empty `path` gives `workspace_dir` + "/".
std::filesystem::path resolve_tool_path(const std::filesystem::path& workspace_dir,
                                        std::string_view path);

}  // namespace vesk
