/*
 * Builds the message texts that JSON readers share, and renders an error with its place when it
 * has one. The message functions return bare text without a position, which is held separately in
 * Error.
 */
#include "core/json/error.h"

#include <fmt/format.h>

namespace vesk::json {

std::string Error::ToString() const {
  if (!has_position()) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string InvalidTypeMessage(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string InvalidValueMessage(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string InvalidLengthMessage(size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string MissingFieldMessage(std::string_view field) {
  return fmt::format("missing field `{}`", field);
}

std::string DuplicateFieldMessage(std::string_view field) {
  return fmt::format("duplicate field `{}`", field);
}

// The wording depends on how many names are allowed: none gives a fixed phrase, two are joined by
// "or", and three or more become a list such as "one of `a`, `b`, `c`". The names appear in the
// order given, so callers control the text.
std::string UnknownVariantMessage(std::string_view name, std::span<const std::string_view> names) {
  std::string expected;
  if (names.empty()) {
    expected = "there are no variants";
  } else if (names.size() == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (size_t k = 0; k < names.size(); ++k) {
      if (k > 0) expected += ", ";
      expected += fmt::format("`{}`", names[k]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", name, expected);
}

std::string UnknownVariantMessage(std::string_view name,
                                  std::initializer_list<std::string_view> names) {
  // Passing a span selects the other overload, so this does not call itself. The span only borrows
  // the list's elements, which live until the call returns.
  return UnknownVariantMessage(name, std::span(names.begin(), names.size()));
}

std::string StructWithElements(std::string_view struct_text, size_t count) {
  // Only a count of 1 drops the plural "s"; zero reads "0 elements".
  return fmt::format("{} with {} element{}", struct_text, count, count == 1 ? "" : "s");
}

}  // namespace vesk::json
