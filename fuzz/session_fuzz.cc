// Session files: a conversation that loads is written and loads again equal,
// and its file text is stable. Files live in memory behind the file seam
// (the benchmarks' in-memory Env).
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/message/message.h"
#include "core/util/fs.h"
#include "fuzz_check.h"
#include "mem_env.h"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bench::MemEnv env;
  ScopedEnvForTesting use(&env);
  const std::filesystem::path dir = "/fuzz/sessions";
  const std::filesystem::path file = dir / "s.json";
  FUZZ_CHECK(env.CreateDirAll(dir).has_value());
  FUZZ_CHECK(env.WriteFile(file, fuzz::AsText(data, size)).has_value());

  auto conversation = load_session(dir, "s");
  if (!conversation) return 0;
  FUZZ_CHECK(write_session_file(dir, "s", *conversation).has_value());
  const auto written = env.ReadBytes(file);
  FUZZ_CHECK(written.has_value());
  auto again = load_session(dir, "s");
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *conversation);
  FUZZ_CHECK(write_session_file(dir, "s", *again).has_value());
  FUZZ_CHECK(env.ReadBytes(file) == written);
  return 0;
}
