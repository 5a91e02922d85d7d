/*
 * Turns JSON text into values in one forward pass over a byte index, stopping at the first problem
 * with a message, line and column. Token methods consume strings, numbers, literals and
 * separators; ReadTree recurses over them to build values, SkipValue walks the same grammar with
 * its own stack, and the typed readers accept one expected kind. NextElement and NextKey step
 * through an open container using a `first` flag held by the caller, and stop before the closing
 * bracket, which EndArray or EndObject then consumes. Eat does no bounds check, so the next byte
 * must have been peeked at before calling it.
 */
#include "core/json/reader.h"


#include <cmath>
#include <limits>

#include "core/util/text.h"

namespace vesk::json {
namespace {

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

bool IsWhitespace(unsigned char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// The first byte carries the sequence length and top bits, and each later byte six more bits:
// U+20AC becomes E2 82 AC. Surrogates are not checked here; ParseEscape sorts them out first, and
// its largest pair gives 0x10FFFF, which still fits four bytes.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Gives 10 for both 'a' and 'A', and -1 for a byte that is no hex digit, so that DecodeHexEscape
// can tell a bad digit from a zero.
int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keeps the integer kinds apart from floats, so that 18446744073709551615 does not pass through a
// double and lose its last digits.
Value ToValueNumber(const Number& n) {
  switch (n.kind) {
    case Number::Kind::kUnsigned:
      return Value(n.u);
    case Number::Kind::kSigned:
      return Value(n.i);
    case Number::Kind::kFloat:
      break;
  }
  return Value(n.f);
}

// Builds generic values for ReadTree.
struct ValueBuilder {
  using T = Value;
  static T Null() { return Value(nullptr); }
  static T Bool(bool b) { return Value(b); }
  static T Num(const Number& n) { return ToValueNumber(n); }
  static T Str(std::string s) { return Value(std::move(s)); }
  static T Array() { return Value::array(); }
  static T Object() { return Value::object(); }
  static void Push(T& array, T item) { array.push_back(std::move(item)); }
  // Assigning through the subscript makes the last of several equal keys win: {"a":1,"a":2} leaves
  // a = 2.
  static void Insert(T& object, std::string key, T item) {
    object[std::move(key)] = std::move(item);
  }
};

// Builds document-order values for ReadTree.
struct KeptBuilder {
  using T = Kept;
  // Relies on a default-constructed Kept standing for null.
  static T Null() { return Kept{}; }
  static T Bool(bool b) { return Kept::Bool(b); }
  static T Num(const Number& n) { return Kept::Num(n); }
  static T Str(std::string s) { return Kept::Str(std::move(s)); }
  static T Array() {
    Kept k;
    k.kind = Kept::Kind::kArray;
    return k;
  }
  static T Object() {
    Kept k;
    k.kind = Kept::Kind::kObject;
    return k;
  }
  static void Push(T& array, T item) { array.items.push_back(std::move(item)); }
  // Appends without looking for the key, so a repeated key yields two entries, unlike in
  // ValueBuilder.
  static void Insert(T& object, std::string key, T item) {
    object.entries.emplace_back(std::move(key), std::move(item));
  }
};

}  // namespace

Reader::Reader(std::string_view text) : text_(text) {}

// The cast keeps bytes from 0x80 up positive, so range tests such as c < 0x20 do not catch them
// where char is signed. An empty result means the end of the text, which differs from a zero byte
// in it.
std::optional<unsigned char> Reader::Peek() const {
  if (index_ < text_.size()) return static_cast<unsigned char>(text_[index_]);
  return std::nullopt;
}

// Leaves the index alone at the end of the text, so the index cannot run past the size through
// this method.
std::optional<unsigned char> Reader::Next() {
  if (index_ < text_.size()) return static_cast<unsigned char>(text_[index_++]);
  return std::nullopt;
}

std::optional<unsigned char> Reader::SkipWhitespace() {
  while (index_ < text_.size() &&
         IsWhitespace(static_cast<unsigned char>(text_[index_]))) {
    ++index_;
  }
  return Peek();
}

void Reader::PositionOf(size_t index, size_t* line, size_t* column) const {
  size_t start_of_line = 0;
  size_t lines = 1;
  for (size_t k = 0; k < index && k < text_.size(); ++k) {
    if (text_[k] == '\n') {
      ++lines;
      start_of_line = k + 1;
    }
  }
  *line = lines;
  *column = index - start_of_line;
}

Error Reader::ErrorHere(std::string message) const {
  Error e{std::move(message), 0, 0};
  PositionOf(index_, &e.line, &e.column);
  return e;
}

Error Reader::ErrorAfterPeek(std::string message) const {
  Error e{std::move(message), 0, 0};
  // Without the clamp, an error at the end of the text would be placed one byte beyond it.
  PositionOf(std::min(text_.size(), index_ + 1), &e.line, &e.column);
  return e;
}

Error Reader::FixPosition(Error error) const {
  if (error.has_position()) return error;
  return ErrorHere(std::move(error.message));
}

// The counter starts one above the limit, at 128: the 127th nested call brings it to 1 and
// succeeds, the 128th reaches 0 and fails. A refused call gives its level back, so Leave must
// follow successful calls only. Calling this before the bracket is eaten lets the error point just
// after that bracket.
Status Reader::Enter() {
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return std::unexpected(ErrorAfterPeek("recursion limit exceeded"));
  }
  return {};
}

// The first byte is dropped unchecked because the caller has already chosen `word` from it.
Status Reader::EatLiteral(std::string_view word) {
  Eat();
  return ParseIdent(word.substr(1));
}

// A mismatching byte is consumed before the comparison, so the error falls just after it: "nulx"
// fails at column 4, while "nul" reports the end of the text.
Status Reader::ParseIdent(std::string_view rest) {
  for (char expected : rest) {
    auto c = Next();
    if (!c) return std::unexpected(ErrorHere("EOF while parsing a value"));
    if (*c != static_cast<unsigned char>(expected)) {
      return std::unexpected(ErrorHere("expected ident"));
    }
  }
  return {};
}

Result<uint16_t> Reader::DecodeHexEscape() {
  // The subtraction is unsigned and depends on the index not exceeding the text size. With fewer
  // than four bytes left, the index jumps to the end so that the error is placed there.
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return std::unexpected(ErrorHere("EOF while parsing a string"));
  }
  uint16_t value = 0;
  // A bad digit is only noted, and the loop goes on, so the error is placed after all four bytes
  // and not after the first bad one.
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = HexValue(static_cast<unsigned char>(text_[index_ + k]));
    if (h < 0) ok = false;
    value = static_cast<uint16_t>((value << 4) | (h < 0 ? 0 : h));
  }
  index_ += 4;
  if (!ok) return std::unexpected(ErrorHere("invalid escape"));
  return value;
}

// Entered with the backslash already consumed. The decoded character is appended to `out`, which
// holds the string so far; on failure the index stands just past what was refused.
Status Reader::ParseEscape(std::string& out) {
  auto c = Next();
  if (!c) return std::unexpected(ErrorHere("EOF while parsing a string"));
  switch (*c) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default:
      return std::unexpected(ErrorHere("invalid escape"));
  }
  auto first = DecodeHexEscape();
  if (!first) return std::unexpected(first.error());
  uint32_t n = *first;
  if (n >= 0xDC00 && n <= 0xDFFF) {
    // A trailing surrogate with nothing before it.
    return std::unexpected(ErrorHere("lone leading surrogate in hex escape"));
  }
  if (n < 0xD800 || n > 0xDBFF) {
    AppendUtf8(out, n);
    return {};
  }
  // A leading surrogate must be followed by "\u" and a trailing one.
  for (char expected : {'\\', 'u'}) {
    auto p = Peek();
    if (!p) return std::unexpected(ErrorHere("EOF while parsing a string"));
    Eat();
    if (*p != static_cast<unsigned char>(expected)) {
      return std::unexpected(ErrorHere("unexpected end of hex escape"));
    }
  }
  auto second = DecodeHexEscape();
  if (!second) return std::unexpected(second.error());
  uint32_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) {
    return std::unexpected(ErrorHere("lone leading surrogate in hex escape"));
  }
  AppendUtf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return {};
}

// Copies the text in runs instead of byte by byte: `start` marks the first byte not yet copied,
// and a run ends at a quote, a backslash or a control character. Escapes are decoded straight into
// `out` between runs. The closing quote is consumed on success.
Result<std::string> Reader::ParseStringBody() {
  std::string out;
  size_t start = index_;
  while (true) {
    while (index_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c < 0x80) {
        ++index_;
        continue;
      }
      // Bytes outside ASCII are validated as whole sequences, so the returned string holds
      // well-formed UTF-8. An invalid sequence is reported just after its first byte, whatever its
      // length.
      const Utf8Step step = decode_utf8_at(text_, index_);
      if (!step.valid) {
        ++index_;
        return std::unexpected(ErrorHere("invalid unicode code point"));
      }
      index_ += step.len;
    }
    if (index_ >= text_.size()) {
      return std::unexpected(ErrorHere("EOF while parsing a string"));
    }
    unsigned char c = static_cast<unsigned char>(text_[index_]);
    // The pending run has to be copied before the stopping byte is looked at, since an escape
    // appends its own character after it.
    out.append(text_.substr(start, index_ - start));
    if (c == '"') {
      ++index_;
      return out;
    }
    if (c == '\\') {
      ++index_;
      if (auto s = ParseEscape(out); !s) return std::unexpected(s.error());
      // The next run starts behind the escape; otherwise its raw text would be copied as well.
      start = index_;
      continue;
    }
    ++index_;
    return std::unexpected(ErrorHere(
        "control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

// Decodes the string and throws it away, so a skipped string fails in the same places as one that
// is read.
Status Reader::SkipString() {
  auto s = ParseStringBody();
  if (!s) return std::unexpected(s.error());
  return {};
}

Status Reader::ScanIntegerPart(std::string_view at_end) {
  auto c = Next();
  if (!c) return std::unexpected(ErrorHere(std::string(at_end)));
  if (*c == '0') {
    auto p = Peek();
    // A leading zero stands alone: "01" is refused at the 1, while "0", "0.5" and "0e1" go on to
    // ScanNumber's later steps.
    if (p && IsDigit(*p)) return std::unexpected(ErrorAfterPeek("invalid number"));
    return {};
  }
  if (*c < '1' || *c > '9') return std::unexpected(ErrorHere("invalid number"));
  while (Peek() && IsDigit(*Peek())) Eat();
  return {};
}

// Stops at the first byte that cannot belong to the number and leaves it for the caller, so "12]"
// ends before the bracket. Nothing is converted here; ParseNumber takes the scanned range from the
// index before and after.
Result<bool> Reader::ScanNumber() {
  // Where the text ends and a digit must follow, the value is cut short.
  const std::string_view at_end = "EOF while parsing a value";
  if (auto s = ScanIntegerPart(at_end); !s) return std::unexpected(s.error());
  bool is_float = false;
  auto p = Peek();
  if (p && *p == '.') {
    is_float = true;
    Eat();
    bool any = false;
    while (Peek() && IsDigit(*Peek())) {
      Eat();
      any = true;
    }
    // At least one digit must follow the point: "1." at the end of the text is cut short, while
    // "1.x" is an invalid number.
    if (!any) {
      return std::unexpected(ErrorAfterPeek(Peek() ? "invalid number" : std::string(at_end)));
    }
    // The byte after the fraction has to be fetched again, or the exponent test would still look
    // at the point and miss the e in "1.5e3".
    p = Peek();
  }
  if (p && (*p == 'e' || *p == 'E')) {
    is_float = true;
    Eat();
    auto sign = Peek();
    if (sign && (*sign == '+' || *sign == '-')) Eat();
    auto first = Next();
    if (!first) return std::unexpected(ErrorHere(std::string(at_end)));
    if (!IsDigit(*first)) return std::unexpected(ErrorHere("invalid number"));
    while (Peek() && IsDigit(*Peek())) Eat();
  }
  return is_float;
}

// Integers stay exact where they fit: from 0 up they become unsigned, and negative ones down to
// -2^63 become signed. Larger magnitudes, fractions and exponents become floats. The index must be
// at the first digit, since the sign is known only through `positive`.
Result<Number> Reader::ParseNumber(bool positive) {
  const size_t start = index_;
  auto is_float = ScanNumber();
  if (!is_float) return std::unexpected(is_float.error());
  if (!*is_float) {
    uint64_t value = 0;
    bool overflow = false;
    for (size_t k = start; k < index_; ++k) {
      unsigned d = static_cast<unsigned>(text_[k] - '0');
      // Tests before multiplying, because unsigned arithmetic would wrap silently. With value
      // 1844674407370955161 the digit 5 is still accepted and gives the maximum
      // 18446744073709551615, while the digit 6 lowers the bound to 1844674407370955160 and counts
      // as overflow.
      if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) {
        overflow = true;
        break;
      }
      value = value * 10 + d;
    }
    if (!overflow) {
      if (positive) return Number::Unsigned(value);
      // An integer cannot hold a negative zero, so "-0" becomes a float to keep its sign.
      if (value == 0) return Number::Float(-0.0);
      // The negative range reaches one further than the positive one, so 9223372036854775808 is
      // allowed here. The subtraction is done unsigned because negating that magnitude as an
      // int64_t would overflow.
      if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
        return Number::Signed(static_cast<int64_t>(0 - value));
      }
      // Between -2^63 and -(2^64 - 1) the magnitude fits in 64 bits but its negative does not, so
      // it is rounded to a double.
      return Number::Float(-static_cast<double>(value));
    }
  }
  return FinishFloat(start, positive);
}

// Converts the digits without their sign and applies it afterwards, because `start` lies behind
// the minus. It also takes integers too long for 64 bits.
Result<Number> Reader::FinishFloat(size_t start, bool positive) {
  const double v = parse_decimal_double(text_.substr(start, index_ - start));
  if (std::isinf(v)) return std::unexpected(ErrorHere("number out of range"));
  return Number::Float(positive ? v : -v);
}

Status Reader::SkipNumber() {
  // Only the syntax matters: a skipped number's range is never checked.
  auto scanned = ScanNumber();
  if (!scanned) return std::unexpected(scanned.error());
  return {};
}

Status Reader::ParseColon() {
  auto p = SkipWhitespace();
  if (!p) return std::unexpected(ErrorAfterPeek("EOF while parsing an object"));
  if (*p != ':') return std::unexpected(ErrorAfterPeek("expected `:`"));
  Eat();
  return {};
}

// Normally called when NextElement has reported the end, and then it just consumes the bracket.
// The other outcomes arise when a reader stops early, for instance a record that takes two
// elements out of [1,2,3].
Status Reader::EndArray() {
  auto p = SkipWhitespace();
  if (!p) return std::unexpected(ErrorAfterPeek("EOF while parsing a list"));
  if (*p == ']') {
    Eat();
    return {};
  }
  if (*p == ',') {
    Eat();
    // The comma alone does not decide the message: for ",]" it is a trailing comma, while ",3"
    // means that unread elements follow.
    auto q = SkipWhitespace();
    if (q && *q == ']') return std::unexpected(ErrorAfterPeek("trailing comma"));
  }
  return std::unexpected(ErrorAfterPeek("trailing characters"));
}

// Unlike EndArray, it does not look beyond a comma: one in this place is reported as trailing,
// even when another key follows.
Status Reader::EndObject() {
  auto p = SkipWhitespace();
  if (!p) return std::unexpected(ErrorAfterPeek("EOF while parsing an object"));
  if (*p == '}') {
    Eat();
    return {};
  }
  if (*p == ',') return std::unexpected(ErrorAfterPeek("trailing comma"));
  return std::unexpected(ErrorAfterPeek("trailing characters"));
}

// The caller sets `first` to true when it opens the container and passes the same flag each time.
// The first call clears it unless the container is empty, and from then on a comma is required.
// The closing bracket is tested before the flag, so asking again at the end gives the same answer.
Result<std::optional<unsigned char>> Reader::NextMember(bool& first, unsigned char close,
                                                       const char* eof,
                                                       const char* expected_separator) {
  auto p = SkipWhitespace();
  if (!p) return std::unexpected(ErrorAfterPeek(eof));
  if (*p == close) return std::optional<unsigned char>();
  // In "[,1]" the comma is met while `first` is still true, so it is returned as the member's
  // first byte and refused by whoever reads the value.
  if (*p == ',' && !first) {
    Eat();
    p = SkipWhitespace();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(ErrorAfterPeek(expected_separator));
  }
  if (!p) return std::unexpected(ErrorAfterPeek("EOF while parsing a value"));
  if (*p == close) return std::unexpected(ErrorAfterPeek("trailing comma"));
  return p;
}

Result<bool> Reader::NextElement(bool& first) {
  auto next = NextMember(first, ']', "EOF while parsing a list", "expected `,` or `]`");
  if (!next) return std::unexpected(next.error());
  return next->has_value();
}

Result<std::optional<std::string>> Reader::NextKey(bool& first) {
  auto next = NextMember(first, '}', "EOF while parsing an object", "expected `,` or `}`");
  if (!next) return std::unexpected(next.error());
  if (!*next) return std::optional<std::string>();
  if (**next != '"') return std::unexpected(ErrorAfterPeek("key must be a string"));
  Eat();
  auto key = ParseStringBody();
  if (!key) return std::unexpected(key.error());
  return std::optional<std::string>(std::move(*key));
}

// The found value is parsed in order to describe it, so malformed input wins over the type error:
// "nulx" where a string was expected gives "expected ident". This moves the index, and the reader
// cannot go on to read that value afterwards.
Error Reader::InvalidType(std::string_view expected) {
  std::string found;
  auto p = Peek();
  // The end of the text is mapped to 0, which matches no case and so ends up as "expected value".
  switch (p.value_or(0)) {
    case 'n':
      if (auto s = EatLiteral("null"); !s) return s.error();
      found = "null";
      break;
    case 't':
      if (auto s = EatLiteral("true"); !s) return s.error();
      found = "boolean `true`";
      break;
    case 'f':
      if (auto s = EatLiteral("false"); !s) return s.error();
      found = "boolean `false`";
      break;
    case '-': {
      Eat();
      auto n = ParseNumber(false);
      if (!n) return n.error();
      found = DescribeNumber(*n);
      break;
    }
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      auto n = ParseNumber(true);
      if (!n) return n.error();
      found = DescribeNumber(*n);
      break;
    }
    case '"': {
      Eat();
      auto s = ParseStringBody();
      if (!s) return s.error();
      found = DescribeString(*s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      return ErrorAfterPeek("expected value");
  }
  return ErrorHere(InvalidTypeMessage(found, expected));
}

// The builder decides what is made of the parsed pieces, so both tree types share one grammar and
// the same errors. Recursion is one call per nesting level, and Enter bounds it. On failure the
// partly built container is dropped and its level is not given back, so reading should not
// continue after an error.
template <class T, class Builder>
Result<T> Reader::ReadTree(Builder& builder) {
  auto p = SkipWhitespace();
  if (!p) return std::unexpected(ErrorAfterPeek("EOF while parsing a value"));
  switch (*p) {
    case 'n':
      if (auto s = EatLiteral("null"); !s) return std::unexpected(s.error());
      return builder.Null();
    case 't':
      if (auto s = EatLiteral("true"); !s) return std::unexpected(s.error());
      return builder.Bool(true);
    case 'f':
      if (auto s = EatLiteral("false"); !s) return std::unexpected(s.error());
      return builder.Bool(false);
    case '-': {
      Eat();
      auto n = ParseNumber(false);
      if (!n) return std::unexpected(n.error());
      return builder.Num(*n);
    }
    case '"': {
      Eat();
      auto s = ParseStringBody();
      if (!s) return std::unexpected(s.error());
      return builder.Str(std::move(*s));
    }
    case '[': {
      if (auto s = Enter(); !s) return std::unexpected(s.error());
      Eat();
      T array = builder.Array();
      bool first = true;
      while (true) {
        auto more = NextElement(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto item = ReadTree<T>(builder);
        if (!item) return item;
        builder.Push(array, std::move(*item));
      }
      // The level is returned before the closing bracket is consumed. NextElement has already seen
      // that bracket, so EndArray succeeds here.
      Leave();
      if (auto s = EndArray(); !s) return std::unexpected(s.error());
      return array;
    }
    case '{': {
      if (auto s = Enter(); !s) return std::unexpected(s.error());
      Eat();
      T object = builder.Object();
      bool first = true;
      while (true) {
        auto key = NextKey(first);
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        if (auto s = ParseColon(); !s) return std::unexpected(s.error());
        auto item = ReadTree<T>(builder);
        if (!item) return item;
        builder.Insert(object, std::move(**key), std::move(*item));
      }
      Leave();
      if (auto s = EndObject(); !s) return std::unexpected(s.error());
      return object;
    }
    default:
      if (IsDigit(*p)) {
        auto n = ParseNumber(true);
        if (!n) return std::unexpected(n.error());
        return builder.Num(*n);
      }
      return std::unexpected(ErrorAfterPeek("expected value"));
  }
}

Result<Value> Reader::ReadValue() {
  ValueBuilder builder;
  return ReadTree<Value>(builder);
}

Result<Kept> Reader::ReadKept() {
  KeptBuilder builder;
  return ReadTree<Kept>(builder);
}

Status Reader::SkipValue() {
  // An explicit stack of open containers: hostile nesting cannot overflow
  // the call stack. Each step below fails with the words and at the place
  // that reading the same value would (ReadTree, NextMember, EndArray and
  // EndObject), except that a number's range is not checked. Containers take
  // a nesting level only when skipped values are limited.
  std::vector<unsigned char> open;
  // After a '{' or ',' inside an object: the key and its ':'.
  const auto skip_key = [this](unsigned char c) -> Status {
    if (c != '"') return std::unexpected(ErrorAfterPeek("key must be a string"));
    Eat();
    if (auto s = SkipString(); !s) return s;
    return ParseColon();
  };
  // Each round passes one scalar or opening bracket, then settles what follows it. In [1,[]] the
  // rounds start at the outer bracket, at 1 and at the inner bracket; the last one closes both
  // arrays and returns.
  while (true) {
    // A value starts here.
    auto p = SkipWhitespace();
    if (!p) return std::unexpected(ErrorAfterPeek("EOF while parsing a value"));
    bool opened = false;
    switch (*p) {
      case 'n':
        if (auto s = EatLiteral("null"); !s) return s;
        break;
      case 't':
        if (auto s = EatLiteral("true"); !s) return s;
        break;
      case 'f':
        if (auto s = EatLiteral("false"); !s) return s;
        break;
      case '-':
        Eat();
        if (auto s = SkipNumber(); !s) return s;
        break;
      case '"':
        Eat();
        if (auto s = SkipString(); !s) return s;
        break;
      case '[':
      case '{':
        // Taken before the bracket is eaten, as in ReadTree, so that the depth error has the same
        // place.
        if (limit_skipped_depth_) {
          if (auto s = Enter(); !s) return s;
        }
        Eat();
        open.push_back(*p);
        opened = true;
        break;
      default:
        if (!IsDigit(*p)) return std::unexpected(ErrorAfterPeek("expected value"));
        if (auto s = SkipNumber(); !s) return s;
        break;
    }
    // After a value or an opening bracket: close every container that ends
    // here, then move to the next element (and key) of the innermost one
    // still open.
    bool first = opened;
    while (true) {
      // With nothing open the value is complete. Returning here leaves any white space after it
      // unread.
      if (open.empty()) return {};
      const bool array = open.back() == '[';
      const unsigned char close = array ? ']' : '}';
      auto q = SkipWhitespace();
      if (!q) {
        return std::unexpected(
            ErrorAfterPeek(array ? "EOF while parsing a list" : "EOF while parsing an object"));
      }
      if (*q == close) {
        Eat();
        open.pop_back();
        // Pairs with the Enter above. This holds because the flag is read from the same member in
        // both places and does not change during the call.
        if (limit_skipped_depth_) Leave();
        // The container just closed is itself a member of the one around it, so a comma or another
        // closing bracket must come next.
        first = false;
        continue;
      }
      if (!first) {
        if (*q != ',') {
          return std::unexpected(
              ErrorAfterPeek(array ? "expected `,` or `]`" : "expected `,` or `}`"));
        }
        Eat();
        q = SkipWhitespace();
        if (!q) return std::unexpected(ErrorAfterPeek("EOF while parsing a value"));
        if (*q == close) return std::unexpected(ErrorAfterPeek("trailing comma"));
      }
      // `q` is now the first byte of the next member, past any comma. In an object that must be a
      // key, which is passed over with its colon so that the next round starts at the value.
      if (!array) {
        if (auto s = skip_key(*q); !s) return s;
      }
      break;
    }
  }
}

Status Reader::End() {
  if (SkipWhitespace()) return std::unexpected(ErrorAfterPeek("trailing characters"));
  return {};
}

Result<std::string> Reader::ReadString(std::string_view expected) {
  auto p = SkipWhitespace();
  if (!p) return std::unexpected(ErrorAfterPeek("EOF while parsing a value"));
  if (*p != '"') return std::unexpected(InvalidType(expected));
  Eat();
  return ParseStringBody();
}

// The first letter settles the value, and EatLiteral then checks that the rest of the word
// matches.
Result<bool> Reader::ReadBool(std::string_view expected) {
  auto p = SkipWhitespace();
  if (!p) return std::unexpected(ErrorAfterPeek("EOF while parsing a value"));
  if (*p == 't' || *p == 'f') {
    const bool value = *p == 't';
    if (auto s = EatLiteral(value ? "true" : "false"); !s) return std::unexpected(s.error());
    return value;
  }
  return std::unexpected(InvalidType(expected));
}

// Any number is parsed in full before its kind is judged, so the error is placed after it. For
// "-5" the value is invalid, while "1.0" and "-0" arrive as floats and are of the wrong type.
Result<uint64_t> Reader::ReadU64(std::string_view expected) {
  auto p = SkipWhitespace();
  if (!p) return std::unexpected(ErrorAfterPeek("EOF while parsing a value"));
  Result<Number> n;
  if (*p == '-') {
    Eat();
    n = ParseNumber(false);
  } else if (IsDigit(*p)) {
    n = ParseNumber(true);
  } else {
    return std::unexpected(InvalidType(expected));
  }
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case Number::Kind::kUnsigned:
      return n->u;
    case Number::Kind::kSigned:
      return std::unexpected(
          ErrorHere(InvalidValueMessage(DescribeSigned(n->i), expected)));
    case Number::Kind::kFloat:
      break;
  }
  return std::unexpected(ErrorHere(InvalidTypeMessage(DescribeNumber(*n), expected)));
}

// Reads at 64 bits first and then narrows, so 4294967296 is refused with its exact value in the
// message instead of wrapping to 0.
Result<uint32_t> Reader::ReadU32(std::string_view expected) {
  auto v = ReadU64(expected);
  if (!v) return std::unexpected(v.error());
  if (*v > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(
        ErrorHere(InvalidValueMessage(DescribeUnsigned(*v), expected)));
  }
  return static_cast<uint32_t>(*v);
}

// Takes the integer part only: for "12.5" it returns 12 and leaves ".5" for the next read. The
// digits go to parse_u128 as text, because ParseNumber would turn values beyond 64 bits into
// rounded floats.
Result<u128> Reader::ReadU128() {
  auto p = SkipWhitespace();
  if (!p) return std::unexpected(ErrorAfterPeek("EOF while parsing a value"));
  if (*p == '-') return std::unexpected(ErrorAfterPeek("number out of range"));
  const size_t start = index_;
  if (auto s = ScanIntegerPart("EOF while parsing a value"); !s) return std::unexpected(s.error());
  auto v = parse_u128(text_.substr(start, index_ - start));
  if (!v) return std::unexpected(ErrorHere("number out of range"));
  return *v;
}

// Reading a value stops right behind it, so End is needed to refuse texts such as "1 2".
Result<Value> ParseDocument(std::string_view text) {
  Reader reader(text);
  auto value = reader.ReadValue();
  if (!value) return value;
  if (auto end = reader.End(); !end) return std::unexpected(std::move(end.error()));
  return value;
}

// At the end of the text it returns false instead of failing, which leaves the message to the
// typed read that follows. Apart from white space, nothing is consumed when no null comes next.
Result<bool> Reader::ReadNull() {
  auto p = SkipWhitespace();
  if (p && *p == 'n') {
    if (auto s = EatLiteral("null"); !s) return std::unexpected(s.error());
    return true;
  }
  return false;
}

// Names are compared after unescaping and with exact case. If `names` held the same name twice,
// the lower index would be returned.
Result<size_t> Reader::ReadIdentifier(std::span<const std::string_view> names) {
  auto p = SkipWhitespace();
  if (!p) return std::unexpected(ErrorAfterPeek("EOF while parsing a value"));
  if (*p != '"') return std::unexpected(InvalidType("variant identifier"));
  Eat();
  auto name = ParseStringBody();
  if (!name) return std::unexpected(name.error());
  for (size_t k = 0; k < names.size(); ++k) {
    if (names[k] == *name) return k;
  }
  return std::unexpected(ErrorHere(UnknownVariantMessage(*name, names)));
}

Result<size_t> Reader::ReadUnitEnum(std::span<const std::string_view> names) {
  auto p = SkipWhitespace();
  if (!p) return std::unexpected(ErrorAfterPeek("EOF while parsing a value"));
  if (*p == '"') return ReadIdentifier(names);
  if (*p != '{') return std::unexpected(ErrorAfterPeek("expected value"));
  // The object form takes a nesting level like any other container, so it can fail at the depth
  // limit where the plain string form would not.
  if (auto s = Enter(); !s) return std::unexpected(s.error());
  Eat();
  auto variant = ReadIdentifier(names);
  if (!variant) return variant;
  if (auto s = ParseColon(); !s) return std::unexpected(s.error());
  auto q = SkipWhitespace();
  if (!q) return std::unexpected(ErrorAfterPeek("EOF while parsing a value"));
  // The variant carries no data, so null is the one value accepted; anything else is described as
  // a wrong type, with "unit" as what was expected.
  if (*q == 'n') {
    if (auto s = EatLiteral("null"); !s) return std::unexpected(s.error());
  } else {
    return std::unexpected(InvalidType("unit"));
  }
  Leave();
  auto r = SkipWhitespace();
  if (!r) return std::unexpected(ErrorHere("EOF while parsing an object"));
  // Exactly one key is allowed, so a comma after the null is refused as well.
  if (*r != '}') return std::unexpected(ErrorHere("expected value"));
  Eat();
  return variant;
}

}  // namespace vesk::json
