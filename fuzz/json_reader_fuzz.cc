// The JSON reader: a document that reads writes compact and pretty texts that
// read back equal (and write the same text again); reading and skipping a
// value accept the same texts and fail with the same words at the same place;
// CompactSize counts the compact text's bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "fuzz_check.h"

using namespace vesk;

namespace {

std::string Outcome(json::Reader& r, const json::Status& status) {
  json::Status s = status;
  if (s) s = r.End();
  return s ? std::string("ok") : s.error().ToString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  json::Reader reader(text);
  auto value = reader.ReadValue();
  const std::string read = Outcome(reader, value ? json::Status() : std::unexpected(value.error()));

  // A skipped value does not check a number's range; everything else fails
  // alike. Limited skips count nesting as reading does.
  if (read.find("number out of range") == std::string::npos) {
    json::Reader skipper(text);
    skipper.LimitSkippedDepth();
    const std::string skipped = Outcome(skipper, skipper.SkipValue());
    FUZZ_CHECK(skipped == read);
  }

  auto document = json::ParseDocument(text);
  FUZZ_CHECK(document.has_value() == (read == "ok"));
  if (!document) return 0;

  FUZZ_CHECK(json::CompactSize(*document) == json::ToCompact(*document).size());
  fuzz::CheckRoundTrip(
      text, [](std::string_view t) { return json::ParseDocument(t); },
      [](const json::Value& v) { return json::ToCompact(v); },
      [](const json::Value& v) { return json::ToPretty(v); });
  return 0;
}
