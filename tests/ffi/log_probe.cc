// Test helper: emits one event, calls the exported init_logger with each
// argument in turn, then emits one event per level. The logger tests run it
// with a chosen environment and read its standard output and error. With
// PROBE_THREADS=n set it then emits kThreadLines long error events from each
// of n threads at once, thread t's messages all made of one letter 'a' + t.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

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

  if (const char* threads = std::getenv("PROBE_THREADS")) {
    // Longer than a stream buffer, so one line takes several writes.
    constexpr int kThreadLines = 50;
    constexpr size_t kMessageBytes = 5000;
    std::vector<std::thread> running;
    for (int t = 0; t < std::atoi(threads); ++t) {
      running.emplace_back([t] {
        const std::string message(kMessageBytes, static_cast<char>('a' + t));
        for (int i = 0; i < kThreadLines; ++i) {
          Emit(Level::kError, "vesk::probe", message, {{"line", std::to_string(i)}});
        }
      });
    }
    for (std::thread& thread : running) thread.join();
  }
  return 0;
}
