#include "core/memory/types.h"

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
  return "recent";
}

MemoryStatus MemoryBackend::consolidate(std::string_view /*session_id*/) { return {}; }

}  // namespace vesk
