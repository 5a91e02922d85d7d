// Test helper: emits one event, calls the exported init_logger with each
// argument in turn, then emits one event per level. The logger tests run it
// with a chosen environment and read its standard output and error.
#include <cstdio>
#include <string>

#include "core/util/log.h"
#include "ffi/api.h"
#include "ffi/buffer.h"

int main(int argc, char** argv) {
  using vesk::log::Emit;
  using vesk::log::Level;
  Emit(Level::kError, "vesk::probe", "before init");
  for (int i = 1; i < argc; ++i) {
    CallStatus status{0, {0, 0, nullptr}};
    vesk_py_fn_func_init_logger(vesk::ffi::CopyToBuffer(std::string(argv[i])), &status);
    if (status.code != 0) {
      std::fprintf(stderr, "init_logger failed with code %d\n", status.code);
      return 3;
    }
  }
  Emit(Level::kError, "vesk::probe", "error event", {{"code", "7"}});
  Emit(Level::kWarn, "vesk::probe::inner", "warn event");
  Emit(Level::kInfo, "vesk::agent::agent_loop", "Starting agent execution loop", {{"session_id", "s1"}});
  Emit(Level::kDebug, "other::module", "debug event");
  Emit(Level::kTrace, "vesk::probe", "trace event");
  return 0;
}
