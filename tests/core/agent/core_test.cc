/*
 * Checks that read_execution_steps takes a step either as a positional array or as an object, and
 * pins the full error text, position included, for malformed steps.
 */
#include "core/agent/core.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json/record.h"

namespace vesk {
namespace {

TEST(AgentRecords, ReadsStepLists) {
  auto read = [](std::string_view text) -> std::string {
    std::vector<ExecutionStep> steps;
    auto r = json::ReadDocument(text, [&](json::Reader& reader) {
      return read_execution_steps(reader, steps);
    });
    if (!r) return r.error();
    std::string out;
    for (const auto& s : steps) out += fmt::format("{}|{}|{}|{};", s.index, s.phase, s.kind, s.detail);
    return out;
  };
  // The object lists its fields out of order and adds an unknown z, which is skipped.
  EXPECT_EQ(read(R"([[3,"Act","tool_call","d"],{"detail":"x","kind":"k","phase":"p","index":1,"z":0}])"),
            "3|Act|tool_call|d;1|p|k|x;");
  EXPECT_EQ(read("[]"), "");
  // Column 26 is the object's closing brace, the first point where index is known to be absent.
  EXPECT_EQ(read(R"([{"kind":"k","detail":"d"}])"), "missing field `index` at line 1 column 26");
  EXPECT_EQ(read(R"([[1,"p","k"]])"),
            "invalid length 3, expected struct ExecutionStep with 4 elements at line 1 column 12");
  EXPECT_EQ(read(R"([{"index":-1}])"), "invalid value: integer `-1`, expected u64 at line 1 column 12");
}

TEST(AgentRecords, DisplayTexts) {
  EXPECT_EQ(loop_phase_text(LoopPhase::Recover), "Recover");
}

}  // namespace
}  // namespace vesk
