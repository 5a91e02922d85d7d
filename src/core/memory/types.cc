/*
 * Gives memory stores their common parts: the text for each entry kind, a helper that writes a
 * session file and logs a failure, and a consolidation step that does nothing unless overridden.
 */
#include "core/memory/types.h"

#include <fmt/format.h>

#include "core/util/fs.h"
#include "core/util/log.h"

namespace vesk {

std::string_view memory_kind_text(MemoryKind kind) {
  switch (kind) {
    case MemoryKind::Recent:
      return "recent";
    case MemoryKind::Summary:
      return "summary";
    case MemoryKind::Entity:
      return "entity";
    case MemoryKind::Preference:
      return "preference";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "recent";
}

MemoryStatus write_memory_file(std::string_view what, const std::filesystem::path& file,
                               std::string_view text) {
  Env* env = CurrentEnv();
  MemoryStatus status;
  // The write is tried only once the directory exists, so `status` holds the first failure and one
  // log call covers both steps.
  if (auto made = env->CreateDirAll(file.parent_path()); !made) {
    status = std::unexpected(fmt::format("Failed to create {} directory: {}", what, made.error()));
  } else if (auto written = env->WriteFile(file, text); !written) {
    status = std::unexpected(fmt::format("Failed to write {}: {}", what, written.error()));
  }
  if (!status) {
    log::Emit(log::Level::kWarn, "vesk_next::memory", "Failed to write memory file",
              {{"file", file.string()}, {"error", status.error()}});
  }
  return status;
}

MemoryStatus MemoryBackend::consolidate(std::string_view /*session_id*/) { return {}; }

}  // namespace vesk
