// Throughput of the JSON layer on a document shaped like a session file.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace {

// Builds a pretty-printed array of chat-like messages and times parsing it and writing it back
// out. Each benchmark calls SessionLikeDocument once, before its timed loop, so building the text
// stays out of the figures. The benchmark argument, 10 or 1000, is the number of messages.
std::string SessionLikeDocument(int messages) {
  vesk::json::Writer w(vesk::json::Writer::Style::kPretty);
  w.BeginArray();
  for (int i = 0; i < messages; ++i) {
    w.BeginObject();
    w.Key("message_id");
    w.String("msg-" + std::to_string(1700000000000000000LL + i));
    w.Key("payload");
    w.BeginObject();
    w.Key("content");
    // The newline and the quotes need escapes in JSON and the last two bytes are one UTF-8
    // character, so the string paths see more than plain ASCII.
    w.String(std::string(200, 'x') + "\n\"quoted\" \xC3\xA9");
    w.Key("role");
    w.String(i % 2 == 0 ? "user" : "assistant");
    w.EndObject();
    w.Key("sender");
    w.String(i % 2 == 0 ? "user" : "assistant");
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

void BM_ReadValue(benchmark::State& state) {
  const std::string text = SessionLikeDocument(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    vesk::json::Reader reader(text);
    auto value = reader.ReadValue();
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadValue)->Arg(10)->Arg(1000);

void BM_WritePretty(benchmark::State& state) {
  const std::string text = SessionLikeDocument(static_cast<int>(state.range(0)));
  vesk::json::Reader reader(text);
  const vesk::json::Value value = *reader.ReadValue();
  for (auto _ : state) {
    std::string out = vesk::json::ToPretty(value);
    benchmark::DoNotOptimize(out);
  }
  // The rate counts the bytes of the text parsed before the loop.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_WritePretty)->Arg(10)->Arg(1000);

}  // namespace
