// Reading errors of the JSON layer.
//
// An `Error` holds a message and, once known, the place in the text where
// reading stopped (1-based line, 0-based byte column). Errors raised while
// reading a text carry a place; errors raised while reading an in-memory
// tree (see tree.h) carry none. A record reader may raise an error without a
// place and let the enclosing reader fill it in (`Reader::FixPosition`).
#pragma once

#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace vesk::json {

struct Error {
  std::string message;
  size_t line = 0;  // 0 while the error has no place
  size_t column = 0;

  bool has_position() const { return line != 0; }
  // The message, followed by " at line {} column {}" when the error has a
  // place.
  std::string ToString() const;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error{std::move(message), 0, 0});
}

// Texts shared by every reader.
std::string InvalidTypeMessage(std::string_view found, std::string_view expected);
std::string InvalidValueMessage(std::string_view found, std::string_view expected);
std::string InvalidLengthMessage(size_t length, std::string_view expected);
std::string MissingFieldMessage(std::string_view field);
std::string DuplicateFieldMessage(std::string_view field);
// "unknown variant `x`, expected `a` or `b`" / "one of `a`, `b`, `c`".
std::string UnknownVariantMessage(std::string_view name,
                                  std::initializer_list<std::string_view> names);
std::string UnknownVariantMessage(std::string_view name, std::span<const std::string_view> names);
// "struct X with N elements" ("1 element").
std::string StructWithElements(std::string_view struct_text, size_t count);

}  // namespace vesk::json
