/*
 * Chooses memory stores for a query by looking for fixed phrases in its trimmed, lowercased text.
 * The tests run in a fixed order and the first hit decides: recap phrases, then profile phrases,
 * then a short message opening with a go-ahead word, then the default pair. The chosen names are
 * filtered against the names given at construction, so a route can come out empty.
 * split_whitespace also serves the structured store.
 */
#include "core/memory/router.h"

#include <algorithm>
#include <array>

#include "core/util/text.h"

namespace vesk {
namespace {

constexpr std::array<std::string_view, 6> kSummaryPhrases = {
    "summarize", "summary", "what have we done", "what did we do", "recap", "give me a summary",
};

constexpr std::array<std::string_view, 10> kProfilePhrases = {
    "remember",  "recall",        "what is my",  "what's my",   "who is",
    "who am i",  "my name",       "my preference", "my favorite", "my favourite",
};

constexpr std::array<std::string_view, 8> kGoAheadWords = {
    "ok", "do", "go", "now", "yes", "okay", "sure", "continue",
};

template <size_t N>
bool ContainsAny(std::string_view text, const std::array<std::string_view, N>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

// True when a whitespace character starts at byte `i`. A byte inside a
// multi-byte character is a continuation byte, which never starts the
// encoding of a whitespace character, so this cannot match mid-character.
bool WhitespaceAt(std::string_view text, size_t i) {
  // trim_start shortens the rest exactly when it begins with whitespace.
  return trim_start(text.substr(i)).size() != text.size() - i;
}

}  // namespace

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (true) {
    i = text.size() - trim_start(text.substr(i)).size();
    if (i == text.size()) break;
    // Byte `i` is known not to start whitespace, so a word has at least one byte and the loop
    // moves forward.
    size_t end = i + 1;
    while (end < text.size() && !WhitespaceAt(text, end)) ++end;
    words.push_back(text.substr(i, end - i));
    i = end;
  }
  return words;
}

DefaultMemoryRouter::DefaultMemoryRouter(std::vector<std::string> memories)
    : memories_(std::move(memories)) {}

MemoryRoute DefaultMemoryRouter::route(std::string_view query) {
  const std::string q = ascii_lowercase(trim(query));

  std::vector<std::string_view> candidates;
  // Recap phrases win over profile ones: "recall the summary" contains both and goes to "summary"
  // alone.
  if (ContainsAny(q, kSummaryPhrases)) {
    candidates = {"summary"};
  } else if (ContainsAny(q, kProfilePhrases)) {
    candidates = {"structured", "summary"};
  } else {
    const std::vector<std::string_view> words = split_whitespace(q);
    // The whole first word must match, and four words are the most: "go on with it" passes, "go
    // and fix the build" does not.
    const bool go_ahead =
        !words.empty() && words.size() <= 4 &&
        std::find(kGoAheadWords.begin(), kGoAheadWords.end(), words.front()) != kGoAheadWords.end();
    if (go_ahead) {
      candidates = {"sliding_window"};
    } else {
      candidates = {"sliding_window", "structured"};
    }
  }

  MemoryRoute route;
  route.limit = kLimit;
  for (std::string_view c : candidates) {
    if (std::find(memories_.begin(), memories_.end(), c) != memories_.end()) {
      route.memories.emplace_back(c);
    }
  }
  return route;
}

}  // namespace vesk
