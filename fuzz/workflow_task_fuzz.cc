// Task texts: a task that reads writes a text that reads back equal.
#include <cstddef>
#include <cstdint>

#include "core/json/writer.h"
#include "core/workflow/model.h"
#include "core/workflow/reading.h"
#include "fuzz_check.h"

using namespace vesk;

namespace {

std::string Write(const TaskDefinition& task, json::Writer::Style style) {
  json::Writer w(style);
  write_task_definition(w, task);
  return w.Take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto task = read_workflow_task(fuzz::AsText(data, size));
  if (!task) return 0;
  const std::string compact = Write(*task, json::Writer::Style::kCompact);
  for (const std::string& written : {compact, Write(*task, json::Writer::Style::kPretty)}) {
    auto again = read_workflow_task(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *task);
    FUZZ_CHECK(Write(*again, json::Writer::Style::kCompact) == compact);
  }
  return 0;
}
