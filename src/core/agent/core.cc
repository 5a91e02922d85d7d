/*
 * Supplies the display text of loop phases and reads a JSON list of run steps back into records.
 */
#include "core/agent/core.h"

#include "core/json/record.h"

namespace vesk {

using json::Field;
using json::Reader;
using json::RecordSpec;
using json::Status;

std::string_view loop_phase_text(LoopPhase phase) {
  switch (phase) {
    case LoopPhase::Understand:
      return "Understand";
    case LoopPhase::Plan:
      return "Plan";
    case LoopPhase::Act:
      return "Act";
    case LoopPhase::Observe:
      return "Observe";
    case LoopPhase::Recover:
      return "Recover";
    case LoopPhase::Finalize:
      return "Finalize";
  }
  // Reached only by a value outside the enumerators, so that the function still returns text.
  return "Understand";
}

// Clears `out` first and appends a step only once its whole record has been read, so after a
// failure `out` may hold the steps before the bad one. The phase is read as plain text and not
// checked against loop_phase_text.
json::Status read_execution_steps(json::Reader& r, std::vector<ExecutionStep>& out) {
  out.clear();
  return json::ReadSeq(r, "a sequence", [&](Reader& e) -> Status {
    ExecutionStep step;
    const Field fields[] = {
        {"index", [&](Reader& v) { return json::Assign(v.ReadU64("u64"), step.index); }},
        {"phase", [&](Reader& v) { return json::Assign(v.ReadString(), step.phase); }},
        {"kind", [&](Reader& v) { return json::Assign(v.ReadString(), step.kind); }},
        {"detail", [&](Reader& v) { return json::Assign(v.ReadString(), step.detail); }},
    };
    if (auto s = json::ReadRecord(e, RecordSpec{"struct ExecutionStep"}, fields); !s) return s;
    out.push_back(std::move(step));
    return {};
  });
}

}  // namespace vesk
