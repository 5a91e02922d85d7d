// Model replies: an LLM reply that reads, written back in its object form,
// reads back equal; the custom loop's reply reader takes any text.
#include <cstddef>
#include <cstdint>

#include "core/agent/agent_loop.h"
#include "core/agent/core.h"
#include "core/json/writer.h"
#include "fuzz_check.h"

using namespace vesk;

namespace {

// Writes the key even when the count is absent, with null as its value. A missing count and a
// count of 0 thus stay different texts, which the equality check below depends on.
void OptionalCount(json::Writer& w, const char* key, const std::optional<uint32_t>& count) {
  w.Key(key);
  if (count) {
    w.Uint(*count);
  } else {
    w.Null();
  }
}

// A reply without usage gets a null here, while a usage whose three counts are missing becomes an
// object of three nulls, so the two cases remain distinct.
std::string Write(const LlmResponse& response) {
  json::Writer w;
  w.BeginObject();
  w.Key("content");
  w.String(response.content);
  w.Key("usage");
  if (response.usage) {
    w.BeginObject();
    OptionalCount(w, "prompt_tokens", response.usage->prompt_tokens);
    OptionalCount(w, "completion_tokens", response.usage->completion_tokens);
    OptionalCount(w, "total_tokens", response.usage->total_tokens);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("tool_calls");
  w.StringList(response.tool_calls);
  w.Key("model");
  w.String(response.model);
  w.Key("finish_reason");
  w.OptionalString(response.finish_reason);
  w.EndObject();
  return w.Take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  (void)read_custom_loop_response(text);
  // Text that does not read ends the run here; only an accepted reply is held to the round trip.
  auto response = read_llm_response(text);
  if (!response) return 0;
  auto again = read_llm_response(Write(*response));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *response);
  return 0;
}
