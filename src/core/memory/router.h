// The keyword router: picks memory stores from the words of the user's
// message. A request for a recap goes to "summary"; a question about the
// user to "structured", then "summary"; a short go-ahead ("ok", "yes go")
// to "sliding_window"; everything else to "sliding_window", then
// "structured". Only names the router was given are answered, and the
// limit is always 6.
//
// Immutable after construction; safe to share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/memory/types.h"

namespace vesk {

class DefaultMemoryRouter : public MemoryRouter {
 public:
  static constexpr uint64_t kLimit = 6;

  // `memories`: the store names this router may pick.
  explicit DefaultMemoryRouter(std::vector<std::string> memories);

  MemoryRoute route(std::string_view query) override;

 private:
  const std::vector<std::string> memories_;
};

// Splits `text` at runs of Unicode whitespace (see is_unicode_whitespace);
// empty pieces are dropped. The views point into `text`.
std::vector<std::string_view> split_whitespace(std::string_view text);

}  // namespace vesk
