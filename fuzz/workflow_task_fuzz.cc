// Task texts: a task that reads writes compact and pretty texts that read
// back equal.
#include "core/json/writer.h"
#include "core/workflow/model.h"
#include "core/workflow/reading.h"
#include "fuzz_check.h"

using namespace vesk;

namespace {

template <json::Writer::Style kStyle>
std::string Write(const TaskDefinition& task) {
  json::Writer w(kStyle);
  write_task_definition(w, task);
  return w.Take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::CheckRoundTrip(fuzz::AsText(data, size), read_workflow_task,
                       Write<json::Writer::Style::kCompact>, Write<json::Writer::Style::kPretty>);
  return 0;
}
