#include "core/util/text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vesk {
namespace {

// U+FFFD as UTF-8.
const std::string kR = "\xEF\xBF\xBD";

TEST(Whitespace, MatchesTheUnicodeWhiteSpaceSet) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005,
                     0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_unicode_whitespace(c)) << std::hex << static_cast<unsigned>(c);
  }
  // Neighbours of the ranges, and characters often mistaken for spaces.
  for (char32_t c : {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0x1FFF, 0x200B, 0x180E,
                     0x2027, 0x202A, 0x2060, 0xFEFF, 0x3001}) {
    EXPECT_FALSE(is_unicode_whitespace(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(Trim, RemovesUnicodeWhitespaceAtEachEnd) {
  struct Case {
    std::string in, both, start, end;
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\t\r\n x \x0B\x0C", "x", "x \x0B\x0C", "\t\r\n x"},
      {"\u3000hi\u00A0", "hi", "hi\u00A0", "\u3000hi"},
      {"\u0085\u2029x\u2028\u202F", "x", "x\u2028\u202F", "\u0085\u2029x"},
      {" é ", "é", "é ", " é"},                  // non-space non-ASCII kept
      {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},  // zero width
      {"\u3000\u00A0 \u3000", "", "", ""},
      {" \xFF ", "\xFF", "\xFF ", " \xFF"},  // an invalid byte is not whitespace
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim(c.in), c.both) << c.in;
    EXPECT_EQ(trim_start(c.in), c.start) << c.in;
    EXPECT_EQ(trim_end(c.in), c.end) << c.in;
  }
}

TEST(Trim, ReturnsViewsIntoTheArgument) {
  const std::string text = "\u3000abc ";
  EXPECT_EQ(trim(text).data(), text.data() + 3);
  EXPECT_EQ(trim_dashes(std::string_view(text)).data(), text.data());
}

TEST(AsciiLowercase, LeavesNonAsciiBytesAlone) {
  EXPECT_EQ(ascii_lowercase("ÀBc-Z09Ü"), "Àbc-z09Ü");
}

TEST(TrimHelpers, TrimDashesAndNonAlphanumeric) {
  struct Case {
    std::string in, dashes, alnum;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"---", "", ""},
      {"--a-b--", "a-b", "a-b"},
      {"a--b", "a--b", "a--b"},
      {"-(hello!)-", "(hello!)", "hello"},
      {"«é»", "«é»", ""},
      {"¿qué?", "¿qué?", "qu"},
      {"[a b]", "[a b]", "a b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_dashes(c.in), c.dashes) << c.in;
    EXPECT_EQ(trim_non_alphanumeric(c.in), c.alnum) << c.in;
  }
}

TEST(Slugs, SlugifyCollapsesRunsAndMemorySlugDoesNot) {
  struct Case {
    std::string in, slug, memory_slug;
  };
  const std::vector<Case> cases = {
      {"My Agent!", "my-agent", "my-agent"},
      {"My Agent!!", "my-agent", "my-agent"},
      {"  --Hello__World--  ", "hello-world", "hello--world"},
      {"A1_b2", "a1-b2", "a1-b2"},
      {"Research Bot 2.0", "research-bot-2-0", "research-bot-2-0"},
      {"Ünïcode", "n-code", "n-code"},
      {"a--b", "a-b", "a--b"},
      {"_x_", "x", "x"},
      {"a日本b", "a-b", "a--b"},  // one dash per character, not per byte
      {"Chat 1", "chat-1", "chat-1"},
      {"chat-1", "chat-1", "chat-1"},
      {"  ", "agent", ""},
      {"", "agent", ""},
      {"!!!", "agent", ""},
      {"日本語", "agent", ""},
      {"a\xF0\x90\x80" "b", "a-b", "a-b"},  // a truncated sequence counts as one character
      {"a\xFF\xFE" "b", "a-b", "a--b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(slugify(c.in), c.slug) << c.in;
    EXPECT_EQ(memory_file_slug(c.in), c.memory_slug) << c.in;
  }
}

TEST(Utf8, ValidationAndLossyDecoding) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::vector<Case> cases = {
      {"", true, ""},
      {"héllo 日本 😀", true, "héllo 日本 😀"},
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true, "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},  // U+FFFF, U+10FFFF
      {"\xF0\x90\x80" "A", false, kR + "A"},        // truncated 4-byte sequence: one U+FFFD
      {"a\xE2\x82" "b", false, "a" + kR + "b"},
      {"\xE2\x82", false, kR},                    // truncated at the end
      {"\xC0\x80", false, kR + kR},               // C0 never starts a sequence
      {"\xC1\xBF", false, kR + kR},
      {"\xE0\x80\x80", false, kR + kR + kR},      // overlong
      {"\xF0\x80\x80\x80", false, kR + kR + kR + kR},
      {"\xED\xA0\x80", false, kR + kR + kR},      // encoded surrogate
      {"\xF4\x90\x80\x80", false, kR + kR + kR + kR},  // above U+10FFFF
      {"\xF5\x80", false, kR + kR},
      {"\x80\xBF", false, kR + kR},               // stray continuation bytes
      {"\xF8\x88\x80\x80\x80", false, kR + kR + kR + kR + kR},
      {"\xE2\x82\xE2\x82\xAC", false, kR + "€"},  // a new lead byte ends the subpart
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy) << c.bytes;
  }
}

TEST(Utf8, CutNeverSplitsACharacter) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"abc", 10, "abc"}, {"abc", 3, "abc"},  {"abc", 0, ""},
      {"héllo", 2, "h"},  {"héllo", 3, "hé"}, {"日本", 5, "日"},
      {"日本", 2, ""},    {"😀x", 3, ""},     {"😀x", 4, "😀"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cut_at_char_boundary(c.text, c.max), c.prefix) << c.text << " " << c.max;
  }
}

TEST(Utf8, CountsAndTakesCodePoints) {
  struct Case {
    std::string text;
    std::size_t count;
    std::size_t take;
    std::string taken;
  };
  const std::vector<Case> cases = {
      {"", 0, 3, ""},
      {"héllo", 5, 2, "hé"},
      {"日本語", 3, 5, "日本語"},
      {"😀a", 2, 1, "😀"},
      {"abc", 3, 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(char_count(c.text), c.count) << c.text;
    EXPECT_EQ(take_chars(c.text, c.take), c.taken) << c.text;
  }
}

// The floating-point std::from_chars, where the standard library has it, is
// the reference: the portable reader must give the same double, bit for bit,
// for every token. Where that one reports a value out of range, std::strtod
// in the C locale tells which way it went: the reader must give an infinity
// of the same sign for a huge value and a zero of the same sign for a tiny
// one.
#if defined(__cpp_lib_to_chars)
std::vector<std::string> DecimalTokens() {
  std::vector<std::string> tokens = {
      "0", "-0", "0.0", "1", "1.5", "-2.25", "0.1", "1e23", "8.98846567431158e307",
      "2.2250738585072011e-308", "2.2250738585072014e-308", "4.9406564584124654e-324",
      "2.4703282292062327e-324", "2.4703282292062328e-324", "1e-320", "5e-324", "3e-324",
      "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308", "1e309",
      "-1e400", "1e-400", "-1e-400", "9007199254740993", "0.30000000000000004",
      std::string(400, '9'), "0." + std::string(330, '0') + "1",
      "1" + std::string(300, '0') + "e10",
  };
  std::mt19937_64 rng(20260101);
  for (int k = 0; k < 200000; ++k) {
    std::string t = rng() % 2 ? "-" : "";
    const int digits = 1 + static_cast<int>(rng() % 40);
    const int dot = static_cast<int>(rng() % (digits + 1));
    for (int i = 0; i < digits; ++i) {
      if (i == dot && rng() % 2) t += '.';
      t += static_cast<char>('0' + rng() % 10);
    }
    if (rng() % 3) t += "e" + std::to_string(static_cast<int>(rng() % 800) - 400);
    tokens.push_back(std::move(t));
  }
  return tokens;
}

struct DecimalReference {
  double value;       // from_chars' value, or strtod's where out of range
  bool out_of_range;  // from_chars reported the value out of range
};

// The reference of every token; call it in the C locale, which strtod reads.
void TakeDecimalReferences(const std::vector<std::string>& tokens,
                           std::vector<DecimalReference>* references) {
  references->reserve(tokens.size());
  for (const std::string& t : tokens) {
    double value = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    ASSERT_TRUE(ec == std::errc() || ec == std::errc::result_out_of_range) << t;
    ASSERT_EQ(end, t.data() + t.size()) << t;
    const bool out_of_range = ec == std::errc::result_out_of_range;
    if (out_of_range) value = std::strtod(t.c_str(), nullptr);
    references->push_back({value, out_of_range});
  }
}

// Parses every token in the current locale against its reference; reports
// the first few mismatches.
void ExpectParsesLikeReferences(const std::vector<std::string>& tokens,
                                const std::vector<DecimalReference>& references) {
  int mismatches = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    const double expected = references[i].value;
    const double got = parse_decimal_double(t);
    if (references[i].out_of_range) {
      const bool ok = std::isinf(got) == std::isinf(expected) &&
                      std::signbit(got) == std::signbit(expected) &&
                      (std::isinf(expected) || got == 0);
      if (!ok && ++mismatches <= 5) ADD_FAILURE() << t << " gave " << got << ", strtod " << expected;
    } else if (std::memcmp(&expected, &got, sizeof got) != 0 && ++mismatches <= 5) {
      ADD_FAILURE() << t << ": expected " << expected << ", got " << got;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Sets LC_NUMERIC for its lifetime, then puts the previous one back.
class ScopedNumericLocale {
 public:
  ScopedNumericLocale() : saved_(std::setlocale(LC_NUMERIC, nullptr)) {}
  ~ScopedNumericLocale() { std::setlocale(LC_NUMERIC, saved_.c_str()); }
  bool Set(const char* name) { return std::setlocale(LC_NUMERIC, name) != nullptr; }

 private:
  const std::string saved_;
};

// The tokens and their references, taken in the C locale.
class ParseDecimalDouble : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(locale_.Set("C"));
    tokens_ = DecimalTokens();
    ASSERT_NO_FATAL_FAILURE(TakeDecimalReferences(tokens_, &references_));
  }

  ScopedNumericLocale locale_;
  std::vector<std::string> tokens_;
  std::vector<DecimalReference> references_;
};

TEST_F(ParseDecimalDouble, MatchesFromCharsBitForBit) { ExpectParsesLikeReferences(tokens_, references_); }

// A host locale with a ',' decimal separator must not change anything.
TEST_F(ParseDecimalDouble, CommaDecimalLocaleChangesNothing) {
  const char* found = nullptr;
  for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "fr_FR"}) {
    if (locale_.Set(name) && std::strcmp(std::localeconv()->decimal_point, ",") == 0) {
      found = name;
      break;
    }
  }
  if (found == nullptr) {
    GTEST_SKIP() << "no locale with a ',' decimal separator is installed "
                    "(tried de_DE.UTF-8, fr_FR.UTF-8, de_DE, fr_FR)";
  }
  SCOPED_TRACE(found);
  ExpectParsesLikeReferences(tokens_, references_);
}
#else
TEST(ParseDecimalDouble, MatchesFromCharsBitForBit) {
  GTEST_SKIP() << "no floating-point from_chars in this standard library";
}
#endif

}  // namespace
}  // namespace vesk
