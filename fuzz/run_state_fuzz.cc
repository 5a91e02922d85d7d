// Stored run states: a state that reads writes compact and pretty texts that
// read back equal.
#include "core/workflow/model.h"
#include "core/workflow/reading.h"
#include "fuzz_check.h"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::CheckRoundTrip(fuzz::AsText(data, size), read_run_state, write_run_state_compact,
                       write_run_state_pretty);
  return 0;
}
