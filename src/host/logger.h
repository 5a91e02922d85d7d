// The process-wide log output: a filter built from comma-separated
// directives and a formatter writing one line per event to standard output.
// InitLogger installs both as the `vesk::log` sink, once per process.
//
// Directive syntax:
//   level                          every target ("off", "error", "warn",
//                                  "info", "debug", "trace" or 0-5)
//   target                         every level for the target
//   target=level
//   [target][span{field=value}]=level
//                                  span and field selectors: they match only
//                                  events inside matching spans
// A target matches an event whose target starts with it. The most specific
// matching directive decides (a longer target beats a shorter one, a
// target beats none, a later directive beats an equal earlier one).
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/log.h"

namespace vesk::host {

// The most verbose level a directive lets through; kOff lets nothing through.
enum class LevelFilter { kOff = 0, kError = 1, kWarn = 2, kInfo = 3, kDebug = 4, kTrace = 5 };

struct FieldSelector {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const FieldSelector&) const = default;
};

struct Directive {
  std::optional<std::string> target;
  bool has_span_selector = false;
  std::optional<std::string> span;  // span name, when the selector gives one
  std::vector<FieldSelector> fields;
  LevelFilter level = LevelFilter::kTrace;
  bool operator==(const Directive&) const = default;
};

// Parses one directive; the error is the text of the "ignoring" line.
std::expected<Directive, std::string> ParseDirective(std::string_view text);

class LogFilter {
 public:
  LogFilter() = default;
  explicit LogFilter(std::vector<Directive> directives) : directives_(std::move(directives)) {}

  // Whether an event outside any span passes.
  bool Enabled(log::Level level, std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

struct LoggerSettings {
  LogFilter filter;
  bool colours = true;
  // "ignoring `{piece}`: {message}" lines for the argument's bad directives.
  std::vector<std::string> complaints;
};

// Chooses colours and filter from the environment values (nullopt: unset)
// and the init_logger argument. A log-filter variable that is valid UTF-8
// and parses completely replaces the argument (empty: nothing passes).
LoggerSettings ResolveLoggerSettings(std::string_view argument,
                                     std::optional<std::string_view> env_filter,
                                     std::optional<std::string_view> no_color);

// One event as a line, line feed included.
std::string FormatLogLine(const log::Event& event, bool colours,
                          std::chrono::system_clock::time_point time);

// The name of the log-filter environment variable.
inline constexpr const char* kLogFilterVariable = "VESK_LOG";

// Reads the environment, writes complaints to standard error and installs
// the sink unless one was installed by an earlier call (then nothing changes).
void InitLogger(std::string_view filter);

}  // namespace vesk::host
