/*
 * Checks the logger in three stages: reading one directive text, resolving the argument and
 * environment texts into a filter with complaints and a colour flag, and laying out one output
 * line. The matching cases obtain their filter through the settings resolver too, so parsing and
 * matching are exercised together there. Most expected texts are compared whole, which means that
 * a change of wording, padding or escape codes in the logger fails here. The cases share no state,
 * and time stamps are passed in as fixed values, so nothing depends on the clock.
 */
#include "host/logger.h"

#include <gtest/gtest.h>

namespace vesk::host {
namespace {

using log::Level;

// Used twice: as the bare error of ParseDirective, and behind an "ignoring `...`: " prefix in the
// complaints of ResolveLoggerSettings.
constexpr const char* kLevelError =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", "
    "or a number 0-5";

TEST(LoggerDirectives, ParseOrRejectWithTheComplaintText) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: parses
  };
  // A level may be left out but not left empty: `vesk::agent` parses while `vesk=` gets the level
  // complaint. Numbers end at 5, so `vesk=6` gets the same one. In `vesk[run{a=1]` both brackets
  // look open, and it is the unclosed brace that is reported.
  const Case cases[] = {
      {"info", nullptr},
      {"TRACE", nullptr},
      {"0", nullptr},
      {"5", nullptr},
      {"vesk::agent", nullptr},
      {"vesk::agent=warn", nullptr},
      {"vesk_next::agent::agent_loop=3", nullptr},
      {"vesk[run]=debug", nullptr},
      {"[run{session_id=s1}]=info", nullptr},
      {"[{session_id}]", nullptr},
      {"vesk=loud", kLevelError},
      {"vesk=6", kLevelError},
      {"vesk=", kLevelError},
      {"=info", "invalid filter directive"},
      {"bad target=info", "invalid filter directive"},
      {"a{b}", "invalid filter directive"},
      {"vesk[run", "invalid filter directive: span selector `[run` is not closed"},
      {"vesk[run{a=1]", "invalid filter directive: field selector `{a=1` is not closed"},
      {"vesk[run]x", "invalid filter directive: unexpected `x` after span selector"},
      {"vesk[run{=1}]", "invalid field filter: =1"},
      {"vesk[run{a b}]=info", "invalid field filter: a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseDirective(c.text);
    if (c.error == nullptr) {
      // The streamed error() is evaluated only when the expectation fails, so it is not read from
      // a directive that parsed.
      EXPECT_TRUE(parsed.has_value()) << parsed.error();
    } else {
      // ASSERT rather than EXPECT: error() on the next line may only be read when parsing failed,
      // so the test has to stop here otherwise.
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
  auto selector = ParseDirective("vesk[run{session_id=s1}]=debug").value();
  EXPECT_EQ(selector.target, "vesk");
  EXPECT_EQ(selector.span, "run");
  EXPECT_EQ(selector.fields, (std::vector<FieldSelector>{{"session_id", "s1"}}));
  EXPECT_EQ(selector.level, LevelFilter::kDebug);
  // Without a level a directive takes the widest one, which is why plain `vesk` lets trace events
  // through in the matching table below.
  EXPECT_EQ(ParseDirective("vesk::agent").value().level, LevelFilter::kTrace);
}

// Hands the directives over as the environment value, not as the argument, because an empty
// variable stays an empty filter while an argument with nothing usable falls back to errors only.
// The case with "" below relies on that difference.
LogFilter Filter(std::string_view directives) {
  return ResolveLoggerSettings("", std::string(directives), std::nullopt).filter;
}

TEST(LoggerDirectives, MostSpecificMatchingDirectiveDecides) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool enabled;
  };
  // With `vesk=off,vesk::agent=error`, an error from `vesk::memory` is matched by `vesk` alone and
  // dropped, while one from `vesk::agent` matches both and follows the longer target. Length
  // counts before position: in `vesk::agent=error,vesk=trace` the later directive does not win, so
  // a warning from `vesk::agent` is dropped.
  const Case cases[] = {
      {"info", Level::kInfo, "any", true},
      {"info", Level::kDebug, "any", false},
      {"warn,vesk::agent=trace", Level::kTrace, "vesk::agent::agent_loop", true},
      {"warn,vesk::agent=trace", Level::kInfo, "vesk::workflow", false},
      {"vesk=off,vesk::agent=error", Level::kError, "vesk::agent", true},
      {"vesk=off,vesk::agent=error", Level::kError, "vesk::memory", false},
      {"vesk::agent=error,vesk=trace", Level::kWarn, "vesk::agent", false},  // longer target wins
      {"vesk=info,vesk=debug", Level::kDebug, "vesk", true},                 // later equal one wins
      {"vesk", Level::kTrace, "vesk::x", true},                              // bare target: all levels
      {"vesk", Level::kError, "other", false},                               // no directive matches
      {"[run]=trace", Level::kError, "vesk", false},                         // events outside spans
      {"", Level::kError, "vesk", false},                                    // no directive at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " " + c.target);
    EXPECT_EQ(Filter(c.filter).Enabled(c.level, c.target), c.enabled);
  }
}

TEST(LoggerSettingsTest, EnvironmentReplacesArgumentOnlyWhenFullyValid) {
  // Unset variable: the argument decides; bad pieces are complained about.
  auto from_arg = ResolveLoggerSettings("info,vesk=loud,,", std::nullopt, std::nullopt);
  // One complaint for four pieces: the two empty ones after the trailing commas are skipped
  // without a word, and `info` stays in force.
  EXPECT_EQ(from_arg.complaints, std::vector<std::string>{std::string("ignoring `vesk=loud`: ") + kLevelError});
  EXPECT_TRUE(from_arg.filter.Enabled(Level::kInfo, "x"));
  // Nothing usable in the argument: the default, errors only.
  auto fallback = ResolveLoggerSettings("=x", std::nullopt, std::nullopt);
  EXPECT_EQ(fallback.complaints.size(), 1u);
  EXPECT_TRUE(fallback.filter.Enabled(Level::kError, "x"));
  EXPECT_FALSE(fallback.filter.Enabled(Level::kWarn, "x"));
  // A valid variable wins, and the argument is not even parsed.
  auto from_env = ResolveLoggerSettings("=x", "debug", std::nullopt);
  EXPECT_TRUE(from_env.complaints.empty());
  EXPECT_TRUE(from_env.filter.Enabled(Level::kDebug, "x"));
  // Empty or comma-only variable: nothing passes, no default is added.
  for (const char* silent : {"", ","}) {
    // The argument `trace` would let the error through, so a refusal shows that the variable
    // replaced it.
    auto none = ResolveLoggerSettings("trace", std::string(silent), std::nullopt);
    EXPECT_FALSE(none.filter.Enabled(Level::kError, "x")) << silent;
  }
  // One bad piece or invalid UTF-8 rejects the variable silently.
  for (const char* rejected : {"debug,vesk=loud", "debug\xFF"}) {
    auto used_arg = ResolveLoggerSettings("warn", std::string(rejected), std::nullopt);
    EXPECT_TRUE(used_arg.complaints.empty());
    EXPECT_TRUE(used_arg.filter.Enabled(Level::kWarn, "x"));
    // Info separates the two sources: had the `debug` piece of the variable been kept, this event
    // would pass.
    EXPECT_FALSE(used_arg.filter.Enabled(Level::kInfo, "x"));
  }
}

TEST(LoggerSettingsTest, NoColorNeedsANonEmptyUtf8Value) {
  EXPECT_TRUE(ResolveLoggerSettings("", std::nullopt, std::nullopt).colours);
  EXPECT_TRUE(ResolveLoggerSettings("", std::nullopt, "").colours);
  // The byte 0xFF cannot occur in UTF-8, so this value is treated like an unset variable and
  // colours stay on.
  EXPECT_TRUE(ResolveLoggerSettings("", std::nullopt, "\xFF").colours);
  EXPECT_FALSE(ResolveLoggerSettings("", std::nullopt, "1").colours);
}

TEST(LoggerFormat, LineLayoutWithAndWithoutColours) {
  // 2024-05-01T12:00:00.123456Z
  const auto time = std::chrono::system_clock::time_point(std::chrono::microseconds(1714564800123456));
  const log::Event event{Level::kInfo, "vesk::agent::agent_loop", "Agent loop step",
                         {{"phase", "Act"}, {"iteration", "2"}}};
  // The level is right-aligned to five columns: INFO is preceded by the separating blank and one
  // blank of padding, ERROR by the separator alone.
  EXPECT_EQ(FormatLogLine(event, false, time),
            "2024-05-01T12:00:00.123456Z  INFO vesk::agent::agent_loop: Agent loop step phase=Act iteration=2\n");
  // The padding blank of the level lies inside its colour codes. Time and target are dim and field
  // names italic, while the message, the `=` and the values carry no codes.
  EXPECT_EQ(FormatLogLine(event, true, time),
            "\x1b[2m2024-05-01T12:00:00.123456Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mvesk::agent::agent_loop:\x1b[0m "
            "Agent loop step \x1b[3mphase\x1b[0m=Act \x1b[3miteration\x1b[0m=2\n");
  const std::pair<Level, const char*> levels[] = {{Level::kError, "\x1b[31mERROR"},
                                                  {Level::kWarn, "\x1b[33m WARN"},
                                                  {Level::kDebug, "\x1b[34mDEBUG"},
                                                  {Level::kTrace, "\x1b[35mTRACE"}};
  for (const auto& [level, coloured] : levels) {
    const std::string line = FormatLogLine({level, "t", "m", {}}, true, time);
    EXPECT_NE(line.find(coloured), std::string::npos) << line;
  }
  // An empty message adds no blank of its own, so a single one stands between the target's colon
  // and the first field.
  EXPECT_EQ(FormatLogLine({Level::kWarn, "t", "", {{"k", "v"}}}, false, time),
            "2024-05-01T12:00:00.123456Z  WARN t: k=v\n");
}

TEST(LoggerFormat, ControlCharactersCannotBreakTheLine) {
  const auto time = std::chrono::system_clock::time_point();
  const log::Event event{Level::kError, "t", "two\nlines\r", {{"reply", "\x1b[31mred\ttab\x7f"}}};
  // Line feed, carriage return, escape and delete become visible text in message and field values
  // alike, so one event stays one line and a value cannot recolour the terminal. A tab is kept as
  // it is. A time without a fraction still prints six digits.
  EXPECT_EQ(FormatLogLine(event, false, time),
            "1970-01-01T00:00:00.000000Z ERROR t: two\\nlines\\r reply=\\x1b[31mred\ttab\\x7f\n");
}

}  // namespace
}  // namespace vesk::host
