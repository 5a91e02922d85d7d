// Tool calls in model text: spans and fenced blocks are pieces of the text in
// text order, and a call that is found, written back as a plain call object,
// is found again with the same name and arguments.
#include <cstddef>
#include <cstdint>

#include "core/agent/tool_text.h"
#include "core/json/writer.h"
#include "fuzz_check.h"

using namespace vesk;

namespace {

bool Inside(std::string_view piece, std::string_view text) {
  return piece.data() >= text.data() && piece.data() + piece.size() <= text.data() + text.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  for (std::string_view span : extract_json_object_spans(text)) {
    FUZZ_CHECK(Inside(span, text));
    FUZZ_CHECK(span.size() >= 2 && span.front() == '{' && span.back() == '}');
  }
  const char* previous = text.data();
  for (std::string_view block : extract_fenced_blocks(text)) {
    FUZZ_CHECK(Inside(block, text));
    FUZZ_CHECK(!block.empty() && block.data() >= previous);
    previous = block.data() + block.size();
  }
  auto call = parse_tool_call_from_text(text);
  if (!call) return 0;
  json::Writer w;
  w.BeginObject();
  w.Key("tool");
  w.String(call->name);
  if (!call->arguments.is_null()) {
    w.Key("args");
    w.Json(call->arguments);
  }
  w.EndObject();
  auto again = parse_tool_call(w.text());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->name == call->name);
  FUZZ_CHECK(again->arguments == call->arguments);
  return 0;
}
