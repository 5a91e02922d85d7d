#include "core/memory/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk {
namespace {

using Names = std::vector<std::string>;

const Names kStandard = {"sliding_window", "summary", "structured"};
const Names kSummary = {"summary"};
const Names kProfile = {"structured", "summary"};
const Names kRecent = {"sliding_window"};
const Names kDefault = {"sliding_window", "structured"};

TEST(DefaultMemoryRouter, RoutesByPhrase) {
  struct Case {
    std::string query;
    Names expected;
  };
  const std::vector<Case> cases = {
      // Recap requests, anywhere and in any case; plain substring tests.
      {"Please SUMMARIZE our chat", kSummary},
      {"what have we done so far", kSummary},
      {"the summarylike thing", kSummary},
      {"recapitulate", kSummary},
      {"summary of my name", kSummary},  // the first rule wins
      // Questions about the user.
      {"What's my name?", kProfile},
      {"who am I", kProfile},
      {"Do you remember me", kProfile},
      {"okay what is my plan", kProfile},
      {"what\xE2\x80\x99s my name", kProfile},  // typographic apostrophe: via "my name"
      {"what\xE2\x80\x99s my dog called", kDefault},
      {"dummy nameplate", kProfile},  // "my name" across two words
      // Short go-aheads: one to four words, the first one listed.
      {"ok", kRecent},
      {"  OK \t", kRecent},
      {"yes do it now", kRecent},
      {"continue", kRecent},
      {"ok\xE3\x80\x80go", kRecent},  // ideographic space separates words
      {"\xC2\xA0sure\xC2\xA0", kRecent},  // no-break spaces are trimmed
      {"yes do it now please", kDefault},
      {"ok!", kDefault},
      {"please continue", kDefault},
      {"okey dokey", kDefault},
      // Everything else.
      {"", kDefault},
      {" \n ", kDefault},
      {"hello there", kDefault},
  };
  DefaultMemoryRouter router(kStandard);
  for (const Case& c : cases) {
    const MemoryRoute route = router.route(c.query);
    EXPECT_EQ(route.memories, c.expected) << c.query;
    EXPECT_EQ(route.limit, 6u) << c.query;
  }
}

TEST(DefaultMemoryRouter, AnswersOnlyKnownNamesInCandidateOrder) {
  DefaultMemoryRouter partial({"structured", "sliding_window"});
  EXPECT_EQ(partial.route("recap please"), (MemoryRoute{{}, 6}));
  EXPECT_EQ(partial.route("what is my name"), (MemoryRoute{{"structured"}, 6}));
  EXPECT_EQ(partial.route("hello"), (MemoryRoute{{"sliding_window", "structured"}, 6}));

  DefaultMemoryRouter none({});
  EXPECT_EQ(none.route("hello"), (MemoryRoute{{}, 6}));
}

TEST(SplitWhitespace, SplitsAtUnicodeWhitespaceRuns) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(split_whitespace(""), Words{});
  EXPECT_EQ(split_whitespace(" \t\r\n "), Words{});
  EXPECT_EQ(split_whitespace("  a \xC2\x85 b\xE2\x80\x83\xE2\x80\x83" "c  "), (Words{"a", "b", "c"}));
  // Multi-byte letters and broken sequences are word characters.
  EXPECT_EQ(split_whitespace("h\xC3\xA9llo \xE2\x80 x"), (Words{"h\xC3\xA9llo", "\xE2\x80", "x"}));
  // A lead byte cut short before a whitespace character does not swallow it.
  EXPECT_EQ(split_whitespace("a\xE2\xE2\x80\x80" "b"), (Words{"a\xE2", "b"}));
}

}  // namespace
}  // namespace vesk
