// Checks for the fuzz targets: a failed check prints what failed and aborts,
// which libFuzzer reports as a crash and saves the input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define FUZZ_CHECK(cond)                                                             \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)

namespace vesk::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Reads `text`; when it is accepted, its compact and pretty forms must read
// back equal and write the same compact form again.
template <typename Read, typename WriteCompact, typename WritePretty>
void CheckRoundTrip(std::string_view text, Read read, WriteCompact compact, WritePretty pretty) {
  auto value = read(text);
  if (!value) return;
  const std::string first = compact(*value);
  for (const std::string& written : {first, std::string(pretty(*value))}) {
    auto again = read(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *value);
    FUZZ_CHECK(compact(*again) == first);
  }
}

}  // namespace vesk::fuzz
