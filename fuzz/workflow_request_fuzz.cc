// Start requests: a request that reads, written back as an object and as an
// array, reads back equal.
#include <cstddef>
#include <cstdint>

#include "core/json/writer.h"
#include "core/workflow/model.h"
#include "core/workflow/reading.h"
#include "fuzz_check.h"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto request = read_workflow_request(fuzz::AsText(data, size));
  if (!request) return 0;
  json::Writer object;
  object.BeginObject();
  object.Key("workflow_id");
  object.String(request->workflow_id);
  object.Key("input");
  object.Json(request->input);
  object.EndObject();
  json::Writer array(json::Writer::Style::kPretty);
  array.BeginArray();
  array.String(request->workflow_id);
  array.Json(request->input);
  array.EndArray();
  for (const std::string& written : {object.text(), array.text()}) {
    auto again = read_workflow_request(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *request);
  }
  return 0;
}
