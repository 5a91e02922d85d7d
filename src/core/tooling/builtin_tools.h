// The built-in tools every agent has: read_file, write_file and exec.
//
// All three are stateless, hold nothing between calls and may run on several
// threads at once. They use only ToolContext::workspace_dir, read their
// arguments with read_tool_arguments, and answer every failure as an output
// text.
#pragma once

#include <string>
#include <string_view>

#include "core/json/value.h"
#include "core/tooling/types.h"

namespace vesk {

// read_file {path}: the file's text, unchanged, or "File not found." when it
// cannot be read as UTF-8 text for any reason: among them a path holding a
// nul byte, anything that is not a regular file (FIFO, socket, device,
// directory; Env refuses them at once) and a file too large for memory.
// File access goes through CurrentEnv().
class ReadFileTool final : public Tool {
 public:
  std::string_view name() const override { return "read_file"; }
  std::string_view description() const override { return "Read file content."; }
  json::Value parameters() const override;
  std::string execute(const json::Value& arguments, const ToolContext& context) const override;
};

// write_file {path, content}: creates the missing parent directories, then
// writes `content` into the file in place, creating it or truncating it
// (Env::WriteFileInPlace), and answers "File written.", or
// "Error: {os error text}". The file stays the same file: its other hard
// links see the new text and its owner and permission bits stay; a symbolic
// link is followed. No temporary file is made, and nothing else in the
// directory is touched. A path holding a nul byte is refused before
// anything is touched ("Error: nul byte found in provided data"), and a
// FIFO, socket or device is left as it was ("Error: not a regular file").
// File access goes through CurrentEnv().
class WriteFileTool final : public Tool {
 public:
  std::string_view name() const override { return "write_file"; }
  std::string_view description() const override { return "Write content to file."; }
  json::Value parameters() const override;
  std::string execute(const json::Value& arguments, const ToolContext& context) const override;
};

// exec {cmd}: runs `sh -c cmd` in workspace_dir with the process's
// environment and standard input, waits for it to end and for both output
// pipes to close, and answers "stdout: {}\nstderr: {}\nrc: {}" (outputs
// decoded lossily as UTF-8, rc -1 after a signal), or "Exec error: {}" when
// the child could not be started, read or waited for. There is no timeout.
// The process's working directory is never changed, so concurrent calls
// from different threads each run in their own directory.
class ExecTool final : public Tool {
 public:
  std::string_view name() const override { return "exec"; }
  std::string_view description() const override { return "Execute shell command safely."; }
  json::Value parameters() const override;
  std::string execute(const json::Value& arguments, const ToolContext& context) const override;
};

}  // namespace vesk
