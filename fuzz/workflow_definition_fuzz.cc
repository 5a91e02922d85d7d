// Workflow definitions: a definition that reads writes compact and pretty
// texts that read back equal.
#include "core/workflow/model.h"
#include "core/workflow/reading.h"
#include "fuzz_check.h"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::CheckRoundTrip(fuzz::AsText(data, size), read_workflow_definition,
                       write_definition_compact, write_definition_pretty);
  return 0;
}
