// The agent's directories on disk and the model resolution.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// session_file_path, which names a session's file in sessions_dir, lives
// with the session files' code.
#include "core/message/message.h"

namespace vesk {

// The agent's four directories under root/.brellowick/agents/<slug of name>.
// Building one touches no file.
struct AgentWorkspace {
  std::filesystem::path agent_dir;
  std::filesystem::path memory_dir;
  std::filesystem::path sessions_dir;
  std::filesystem::path tasks_dir;

  // Root: `workspace_home` when given (unchanged, empty included), else HOME,
  // else USERPROFILE (each only when set and valid UTF-8), else ".".
  static AgentWorkspace New(std::string_view name,
                            const std::optional<std::string>& workspace_home);
};

// The model to use when no model provider was supplied: the definition's
// model unless it is blank, else VESK_MODEL unchanged, else the "Missing
// model" failure.
std::expected<std::string, std::string> resolve_model(std::string_view model);

}  // namespace vesk
