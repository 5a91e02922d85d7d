// Stored run states: a state that reads writes compact and pretty texts that
// read back equal.
#include <cstddef>
#include <cstdint>

#include "core/workflow/model.h"
#include "core/workflow/reading.h"
#include "fuzz_check.h"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto state = read_run_state(fuzz::AsText(data, size));
  if (!state) return 0;
  const std::string compact = write_run_state_compact(*state);
  for (const std::string& written : {compact, write_run_state_pretty(*state)}) {
    auto again = read_run_state(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *state);
    FUZZ_CHECK(write_run_state_compact(*again) == compact);
  }
  return 0;
}
