// Workflow definitions: a definition that reads writes compact and pretty
// texts that read back equal.
#include <cstddef>
#include <cstdint>

#include "core/workflow/model.h"
#include "core/workflow/reading.h"
#include "fuzz_check.h"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto definition = read_workflow_definition(fuzz::AsText(data, size));
  if (!definition) return 0;
  const std::string compact = write_definition_compact(*definition);
  for (const std::string& written : {compact, write_definition_pretty(*definition)}) {
    auto again = read_workflow_definition(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *definition);
    FUZZ_CHECK(write_definition_compact(*again) == compact);
  }
  return 0;
}
