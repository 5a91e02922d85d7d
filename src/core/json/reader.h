// A strict, streaming JSON reader over one UTF-8 text.
//
// The reader keeps a byte position that only moves forward. Record readers
// are written on top of it (see record.h): they read values straight into
// their fields, skip unknown values without storing them, and report the
// first problem as an `Error` whose place is the line and byte column where
// reading stopped.
//
// Places follow two rules. An error "here" is placed at the current position;
// an error "after peek" is placed just after the next, not yet consumed, byte
// (or at the end of the text). A refused character is thus reported just
// after it, a value of the wrong type just after the value (just before an
// array or object), and a problem found when a record closes just after its
// closing bracket.
//
// Only space, tab, line feed and carriage return are white space; a
// byte-order mark is not. Arrays and objects that are read nest at most 127
// levels; the 128th fails with "recursion limit exceeded". A skipped value is
// passed over iteratively, without that limit unless LimitSkippedDepth was
// called; malformed text inside it fails with the words and place that
// reading it would give (only a number's range is not checked).
//
// A Reader borrows the text, which must outlive it. Not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json/error.h"
#include "core/json/value.h"
#include "core/util/u128.h"

namespace vesk::json {

// The deepest nesting of arrays and objects that a read value may have.
inline constexpr int kMaxNestingDepth = 127;

class Reader {
 public:
  explicit Reader(std::string_view text);

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // ---- Position and errors.
  size_t index() const { return index_; }
  std::optional<unsigned char> Peek() const;
  // Skips white space and peeks at the next byte (nullopt at the end).
  std::optional<unsigned char> SkipWhitespace();
  void Eat() { ++index_; }
  Error ErrorHere(std::string message) const;
  Error ErrorAfterPeek(std::string message) const;
  // Gives a place-less error the current position; others pass unchanged.
  Error FixPosition(Error error) const;
  // The line and column of a byte index.
  void PositionOf(size_t index, size_t* line, size_t* column) const;

  // ---- Tokens.
  // Takes one nesting level before an array or object is opened.
  Status Enter();
  void Leave() { ++remaining_depth_; }
  // Checks the rest of a literal ("ull" after 'n').
  Status ParseIdent(std::string_view rest);
  // Consumes the literal `word` ("null", "true", "false") whose first
  // byte is next.
  Status EatLiteral(std::string_view word);
  // Reads a string whose opening quote was consumed, unescaping it.
  Result<std::string> ParseStringBody();
  // Reads a number whose sign (if any) was consumed.
  Result<Number> ParseNumber(bool positive);
  // Expects ':' after an object key.
  Status ParseColon();
  // Closes an array / object after its elements were read: "trailing
  // characters" when more elements follow, "trailing comma" for ",]".
  Status EndArray();
  Status EndObject();
  // Inside an open array: true when an element follows (positioned at it),
  // false at the closing ']' (not consumed).
  Result<bool> NextElement(bool& first);
  // Inside an open object: the next key, or nullopt at the closing '}' (not
  // consumed). The ':' is not consumed.
  Result<std::optional<std::string>> NextKey(bool& first);
  // The error for a value of the wrong type at the current position,
  // describing the value found; scalars are consumed so the place is just
  // after them, arrays and objects are not.
  Error InvalidType(std::string_view expected);

  // ---- Whole values.
  Result<Value> ReadValue();
  Result<Kept> ReadKept();
  // Passes over one value, checking only its syntax.
  Status SkipValue();
  // From now on skipped arrays and objects count against the nesting limit
  // too, for texts whose readers refuse deep nesting anywhere.
  void LimitSkippedDepth() { limit_skipped_depth_ = true; }
  // Only white space may remain: "trailing characters" otherwise.
  Status End();

  // ---- Typed values. Each skips leading white space, fails with "EOF while
  // parsing a value" at the end of the text and with "invalid type: {found},
  // expected {expected}" for a value of another kind.
  Result<std::string> ReadString(std::string_view expected = "a string");
  Result<bool> ReadBool(std::string_view expected = "a boolean");
  // Integers from 0 to the type's maximum; a negative or larger integer is
  // "invalid value: integer `{}`, expected {}", a float "invalid type".
  Result<uint64_t> ReadU64(std::string_view expected = "u64");
  Result<uint32_t> ReadU32(std::string_view expected = "u32");
  // Digits only, up to 2^128-1: "number out of range" for a sign or a larger
  // value, "invalid number" for anything that does not start with a digit or
  // for a leading zero followed by a digit.
  Result<u128> ReadU128();
  // Consumes a null if one comes next and says whether it did ("expected
  // ident" for a misspelt null). The value of an optional field is read by
  // calling this first.
  Result<bool> ReadNull();
  // A variant name given as a JSON string; "invalid type: {}, expected
  // variant identifier" for anything else and "unknown variant" for a name not
  // in `names`. Returns the variant's index.
  Result<size_t> ReadIdentifier(std::span<const std::string_view> names);
  // A data-less enumeration value: a name string, or a one-key object
  // {"name": null}.
  Result<size_t> ReadUnitEnum(std::span<const std::string_view> names);

 private:
  std::optional<unsigned char> Next();
  // Inside an open array or object: nullopt at the closing bracket (not
  // consumed), else the first byte of the next member after any ','.
  Result<std::optional<unsigned char>> NextMember(bool& first, unsigned char close,
                                                  const char* eof,
                                                  const char* expected_separator);
  // Consumes a number's integer part: one '0', or a non-zero digit and the
  // digits after it; `at_end` is the message when the text ends first.
  Status ScanIntegerPart(std::string_view at_end);
  // Consumes a number after its sign, checking its syntax only; true when
  // it has a fraction or an exponent.
  Result<bool> ScanNumber();
  Result<Number> FinishFloat(size_t start, bool positive);
  Status ParseEscape(std::string& out);
  Result<uint16_t> DecodeHexEscape();
  Status SkipString();
  Status SkipNumber();
  template <class T, class Builder>
  Result<T> ReadTree(Builder& builder);

  std::string_view text_;
  size_t index_ = 0;
  int remaining_depth_ = kMaxNestingDepth + 1;
  bool limit_skipped_depth_ = false;
};

// The value of a text that holds exactly one JSON value (white space around
// it allowed), or the first error with its place.
Result<Value> ParseDocument(std::string_view text);

}  // namespace vesk::json
