/*
 * Works out where an agent's directories lie and which model name applies, falling back from the
 * caller's value to environment variables. Nothing is created or checked on disk.
 */
#include "core/agent/workspace.h"

#include <cstdlib>

#include "core/util/text.h"

namespace vesk {
namespace {

// An environment variable's value when it is set and valid UTF-8.
std::optional<std::string> EnvText(const char* name) {
  const char* value = std::getenv(name);
  // A variable that is set but empty still counts as a value. The text is copied because later
  // environment changes can invalidate getenv's pointer.
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

AgentWorkspace AgentWorkspace::New(std::string_view name,
                                   const std::optional<std::string>& workspace_home) {
  std::optional<std::string> chosen = workspace_home;
  // Only an absent value moves on to the next source. An empty one is kept and makes the
  // directories relative to the current directory.
  if (!chosen) chosen = EnvText("HOME");
  if (!chosen) chosen = EnvText("USERPROFILE");
  const std::filesystem::path root = chosen ? std::filesystem::path(*chosen)
                                            : std::filesystem::path(".");
  AgentWorkspace ws;
  ws.agent_dir = root / ".brellowick" / "agents" / slugify(name);
  ws.memory_dir = ws.agent_dir / "memory";
  ws.sessions_dir = ws.agent_dir / "sessions";
  ws.tasks_dir = ws.agent_dir / "tasks";
  return ws;
}

std::expected<std::string, std::string> resolve_model(std::string_view model) {
  // Trimming serves only the blank test; the name is returned with any surrounding spaces.
  if (!trim(model).empty()) return std::string(model);
  if (auto env = EnvText("VESK_MODEL")) return *env;
  return std::unexpected("Missing model. Set AgentDefinition.model or VESK_MODEL.");
}

}  // namespace vesk
