/*
 * Turns filter text into directives, picks the one that decides for an event, and writes each
 * passing event to standard output as one line. InitLogger reads the environment, has
 * ResolveLoggerSettings choose between the environment's filter and the argument, and hands the
 * result to a LineSink. From then on the path is LineSink::Write, the filter, FormatLogLine and
 * WriteWhole. The filter and colour choice stay fixed once the sink is built, so threads that log
 * share only the locked output streams.
 */
#include "host/logger.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/util/thread_exit.h"

namespace vesk::host {
namespace {

constexpr std::string_view kLevelError =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", "
    "\"trace\", or a number 0-5";
constexpr std::string_view kInvalidDirective = "invalid filter directive";

// Folds only `a`, and only its ASCII letters, so `b` must already be lower case: "WARN" matches
// "warn", but swapping the arguments would fail.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// The index into kNames is cast straight to LevelFilter, so the names must stay in the enum's
// order: "info" sits at index 3, which is kInfo. A number must be exactly one digit, so "3" is
// accepted while "03", "6" and the empty text give nullopt.
std::optional<LevelFilter> ParseLevel(std::string_view text) {
  static constexpr std::string_view kNames[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (EqualsIgnoringCase(text, kNames[i])) return static_cast<LevelFilter>(i);
  }
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return static_cast<LevelFilter>(text[0] - '0');
  return std::nullopt;
}

bool IsTargetChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '-' || c == '.';
}

bool IsFieldNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// The pieces are views into `text`, which must outlive them. Empty pieces vanish, so "a,,b," gives
// "a" and "b", and an empty text gives no pieces.
std::vector<std::string_view> SplitNonEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    // When no separator is left, `end` is the text's size, so this steps past it and ends the
    // loop.
    start = end + 1;
  }
  return pieces;
}

// Splits at the first '=' only, so "a=b=c" is the name "a" with the value "b=c". A bare "a" has no
// value, while "a=" and "=b" are refused because an empty part is not the same as an absent one.
std::expected<FieldSelector, std::string> ParseField(std::string_view text) {
  const size_t eq = text.find('=');
  FieldSelector field{std::string(text.substr(0, eq)), std::nullopt};
  if (eq != std::string_view::npos) field.value = std::string(text.substr(eq + 1));
  bool valid = !field.name.empty() && (!field.value || !field.value->empty());
  for (char c : field.name) valid = valid && IsFieldNameChar(c);
  if (!valid) return std::unexpected(fmt::format("invalid field filter: {}", text));
  return field;
}

// Checks the text by sequence: the lead byte fixes the width, and the bytes after it must fall in
// the continuation range. The bytes 0xC3 0xA9, for example, pass as one sequence of width 2.
bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<uint8_t>(text[i]);
    // Width 0 marks a byte that cannot start a sequence: a continuation byte, 0xC0 and 0xC1 (which
    // could only encode overlong forms), or anything above 0xF4.
    int width = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                  : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (width == 0 || i + width > text.size()) return false;
    for (int k = 1; k < width; ++k) {
      const auto next = static_cast<uint8_t>(text[i + k]);
      // Four lead bytes narrow the range of the second byte: 0xE0 and 0xF0 to shut out overlong
      // forms, 0xED to shut out surrogates, and 0xF4 to stay within U+10FFFF.
      uint8_t low = 0x80, high = 0xBF;
      if (k == 1 && lead == 0xE0) low = 0xA0;
      if (k == 1 && lead == 0xED) high = 0x9F;
      if (k == 1 && lead == 0xF0) low = 0x90;
      if (k == 1 && lead == 0xF4) high = 0x8F;
      if (next < low || next > high) return false;
    }
    i += width;
  }
  return true;
}

// A directive for every target.
Directive LevelDirective(LevelFilter level) {
  Directive directive;
  directive.level = level;
  return directive;
}

// Parses every piece; nullopt when one fails (the environment's rule).
std::optional<std::vector<Directive>> ParseAll(std::string_view text) {
  // An empty text yields an empty list, not nullopt, and the caller treats the two differently:
  // the list becomes a filter that passes nothing, nullopt means falling back to the argument.
  std::vector<Directive> directives;
  for (std::string_view piece : SplitNonEmpty(text, ',')) {
    auto directive = ParseDirective(piece);
    if (!directive) return std::nullopt;
    directives.push_back(std::move(*directive));
  }
  return directives;
}

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// The names are padded to five characters so that the targets after them line up.
std::string_view LevelText(log::Level level) {
  switch (level) {
    case log::Level::kError: return "ERROR";
    case log::Level::kWarn: return " WARN";
    case log::Level::kInfo: return " INFO";
    case log::Level::kDebug: return "DEBUG";
    case log::Level::kTrace: return "TRACE";
  }
  return "?????";
}

std::string_view LevelColour(log::Level level) {
  switch (level) {
    case log::Level::kError: return "\x1b[31m";
    case log::Level::kWarn: return "\x1b[33m";
    case log::Level::kInfo: return "\x1b[32m";
    case log::Level::kDebug: return "\x1b[34m";
    case log::Level::kTrace: return "\x1b[35m";
  }
  return "";
}

// Appends `text` with control characters escaped, so that an event stays one
// line and cannot carry terminal escape sequences of its own.
void AppendEscaped(std::string& line, std::string_view text) {
  // Bytes from 0x80 up pass unchanged, which keeps multi-byte UTF-8 text intact, and so does a
  // tab. An escape byte becomes the four visible characters \x1b.
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      line.append("\\n");
    } else if (c == '\r') {
      line.append("\\r");
    } else if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
      line.append(fmt::format("\\x{:02x}", byte));
    } else {
      line.push_back(c);
    }
  }
}

std::string Timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<microseconds>(time.time_since_epoch());
  // Rounds down instead of towards zero, so the microseconds stay within 0 to 999999 even before
  // the epoch: -1 microsecond becomes second -1 plus 999999.
  auto seconds = floor<std::chrono::seconds>(since_epoch);
  const auto micros = (since_epoch - seconds).count();
  const std::time_t t = seconds.count();
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

// Holds a stream's lock for its lifetime. The writes under it are
// cancellation points, so the lock is given up by a destructor: a thread
// ended there (pthread_cancel) unwinds through it and leaves the stream
// usable for every other thread.
class StreamLock {
 public:
  explicit StreamLock(std::FILE* stream) : stream_(stream) { flockfile(stream_); }
  ~StreamLock() { funlockfile(stream_); }
  StreamLock(const StreamLock&) = delete;
  StreamLock& operator=(const StreamLock&) = delete;

 private:
  std::FILE* stream_;
};

// Writes `text` to `stream` in one piece under the stream's lock, so that
// lines written at once from several threads never interleave. The stream
// functions take the same (recursive) lock again where the lock-free
// variants are missing (they are glibc's own; not on macOS).
bool WriteWhole(std::FILE* stream, std::string_view text) {
  // The lock spans both the write and the flush. Flushing here makes a failed output show up in
  // this call's result, not in some later write.
  StreamLock lock(stream);
#if VESK_HAVE_FWRITE_UNLOCKED
  return fwrite_unlocked(text.data(), 1, text.size(), stream) == text.size() && fflush_unlocked(stream) == 0;
#else
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
#endif
}

// The line written in place of an event that could not be formatted.
std::string FormatFailureLine(const log::Event& event) {
  std::string line = "failed to format log event: ";
  AppendEscaped(line, event.message);
  for (const log::Field& field : event.fields) {
    line += ' ' + field.name + '=';
    AppendEscaped(line, field.value);
  }
  return line + '\n';
}

class LineSink : public log::Sink {
 public:
  LineSink(LogFilter filter, bool colours) : filter_(std::move(filter)), colours_(colours) {}

  bool Enabled(log::Level level, std::string_view target) const override {
    return filter_.Enabled(level, target);
  }

  void Write(const log::Event& event) override {
    // Checked again here, so an event passed in without a prior call to Enabled is still filtered.
    if (!filter_.Enabled(event.level, event.target)) return;
    // The writes are cancellation points: each catch-all lets the thread's
    // exit pass.
    std::string line;
    try {
      line = FormatLogLine(event, colours_, std::chrono::system_clock::now());
    } catch (...) {
      // Where a thread's exit unwinds like an exception, as with glibc, a catch-all that swallows
      // it ends the whole process, so it must be rethrown before anything else is tried.
      if (thread_exit_unwinding()) throw;
      try {
        WriteWhole(stdout, FormatFailureLine(event));
      } catch (...) {
        if (thread_exit_unwinding()) throw;
        // Last resort: a fixed text that needs no formatting or string building, which may be what
        // just failed.
        WriteWhole(stdout, "failed to format log event\n");
      }
      return;
    }
    if (!WriteWhole(stdout, line)) {
      // Saved first, because the calls that report the failure may change errno themselves.
      const int error = errno;
      std::fprintf(stderr, "failed to write log line to standard output: %s\n", std::strerror(error));
    }
  }

 private:
  LogFilter filter_;
  bool colours_;
};

}  // namespace

// Tries the whole text as a level first, so "info" or "3" is never taken for a target. Otherwise
// it reads from left to right: target, optional bracketed selector, optional level. For
// "net=debug" the target ends at index 3 and the rest after '=' is the level.
std::expected<Directive, std::string> ParseDirective(std::string_view text) {
  if (auto level = ParseLevel(text)) return LevelDirective(*level);

  Directive directive;
  size_t i = text.find_first_of("[=");
  if (i == std::string_view::npos) i = text.size();
  const std::string_view target = text.substr(0, i);
  for (char c : target) {
    if (!IsTargetChar(c)) return std::unexpected(std::string(kInvalidDirective));
  }
  if (!target.empty()) directive.target = std::string(target);

  if (i < text.size() && text[i] == '[') {
    const size_t close = text.find(']', i);
    if (close == std::string_view::npos) {
      return std::unexpected(fmt::format("{}: span selector `{}` is not closed", kInvalidDirective, text.substr(i)));
    }
    // Set even for an empty "[]", and LogFilter::Enabled goes by this flag, not by whether a span
    // name or fields were given.
    directive.has_span_selector = true;
    const std::string_view selector = text.substr(i + 1, close - i - 1);
    const size_t brace = selector.find('{');
    const std::string_view span = selector.substr(0, brace);
    if (span.find_first_of("{}[]=") != std::string_view::npos) {
      return std::unexpected(fmt::format("{}: bad span name `{}`", kInvalidDirective, span));
    }
    if (!span.empty()) directive.span = std::string(span);
    if (brace != std::string_view::npos) {
      // `selector` holds at least the brace, so back() is valid. Requiring '}' at the end also
      // keeps the length below from wrapping: "req{id=7}" has size 9 and its brace at 3, so 9 - 3
      // - 2 = 4 characters, "id=7", remain.
      if (selector.back() != '}') {
        return std::unexpected(fmt::format("{}: field selector `{}` is not closed", kInvalidDirective,
                                           selector.substr(brace)));
      }
      for (std::string_view field : SplitNonEmpty(selector.substr(brace + 1, selector.size() - brace - 2), ',')) {
        auto parsed = ParseField(field);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        directive.fields.push_back(std::move(*parsed));
      }
    }
    i = close + 1;
    if (i < text.size() && text[i] != '=') {
      return std::unexpected(
          fmt::format("{}: unexpected `{}` after span selector", kInvalidDirective, text.substr(i)));
    }
  }

  // Refuses an empty text and one such as "=info", which names neither a target nor a selector.
  if (!directive.target && !directive.has_span_selector) return std::unexpected(std::string(kInvalidDirective));
  if (i < text.size()) {  // text[i] == '='
    // A directive without '=' skips this and keeps the default kTrace, so "net" alone lets every
    // level through. "net=" does get here and fails, since an empty text is no level.
    auto level = ParseLevel(text.substr(i + 1));
    if (!level) return std::unexpected(std::string(kLevelError));
    directive.level = *level;
  }
  return directive;
}

// Ranks each matching directive by its target's length plus one, or 0 without a target. With
// "warn,net=debug,net::http=off", an event from "net::http::client" sees ranks 0, 4 and 10, so
// "off" decides. The match is a plain prefix, so "net" also covers "network".
bool LogFilter::Enabled(log::Level level, std::string_view target) const {
  const Directive* best = nullptr;
  size_t best_rank = 0;
  for (const Directive& directive : directives_) {
    if (directive.has_span_selector) continue;  // events outside spans never match these
    size_t rank = 0;
    if (directive.target) {
      if (!target.starts_with(*directive.target)) continue;
      rank = 1 + directive.target->size();
    }
    // Using >= rather than > lets the later of two equally ranked directives win.
    if (best == nullptr || rank >= best_rank) {
      best = &directive;
      best_rank = rank;
    }
  }
  // With no matching directive nothing passes. The comparison relies on log::Level numbering its
  // levels as LevelFilter does, with error lowest and trace highest.
  return best != nullptr && static_cast<int>(level) <= static_cast<int>(best->level);
}

LoggerSettings ResolveLoggerSettings(std::string_view argument, std::optional<std::string_view> env_filter,
                                     std::optional<std::string_view> no_color) {
  LoggerSettings settings;
  // Any non-empty valid value turns colours off, even "0"; a variable that is set but empty leaves
  // them on.
  settings.colours = !(no_color && !no_color->empty() && IsValidUtf8(*no_color));

  if (env_filter && IsValidUtf8(*env_filter)) {
    // One bad piece discards the whole environment filter without a complaint, and the argument is
    // used instead. The argument is handled piece by piece: bad ones are reported and the good
    // ones kept.
    if (auto directives = ParseAll(*env_filter)) {
      settings.filter = LogFilter(std::move(*directives));
      return settings;
    }
  }

  std::vector<Directive> directives;
  for (std::string_view piece : SplitNonEmpty(argument, ',')) {
    auto directive = ParseDirective(piece);
    if (directive) {
      directives.push_back(std::move(*directive));
    } else {
      settings.complaints.push_back(fmt::format("ignoring `{}`: {}", piece, directive.error()));
    }
  }
  // Reached with an empty argument or one whose pieces were all bad; errors are then still logged.
  if (directives.empty()) directives.push_back(LevelDirective(LevelFilter::kError));
  settings.filter = LogFilter(std::move(directives));
  return settings;
}

// Without colours, an info event from "net" with the message "up" and the field port=80 ends in "
// INFO net: up port=80" after the timestamp.
std::string FormatLogLine(const log::Event& event, bool colours, std::chrono::system_clock::time_point time) {
  std::string line;
  // The style codes are appended raw, because AppendEscaped would turn them into visible text;
  // only `text` goes through it.
  const auto styled = [&](std::string_view style, std::string_view text, std::string_view suffix = {}) {
    if (colours) line.append(style);
    AppendEscaped(line, text);
    line.append(suffix);
    if (colours) line.append(kReset);
  };
  styled(kDim, Timestamp(time));
  line.push_back(' ');
  styled(LevelColour(event.level), LevelText(event.level));
  line.push_back(' ');
  styled(kDim, event.target, ":");
  line.push_back(' ');
  // Tracks whether a separator is due, so that an event without a message does not get two spaces
  // before its first field.
  bool first = true;
  if (!event.message.empty()) {
    AppendEscaped(line, event.message);
    first = false;
  }
  for (const log::Field& field : event.fields) {
    if (!first) line.push_back(' ');
    first = false;
    styled(kItalic, field.name);
    line.push_back('=');
    AppendEscaped(line, field.value);
  }
  line.push_back('\n');
  return line;
}

void InitLogger(std::string_view filter) {
  const auto env = [](const char* name) -> std::optional<std::string_view> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
  };
  LoggerSettings settings = ResolveLoggerSettings(filter, env(kLogFilterVariable), env("NO_COLOR"));
  // Runs before the installed check, so a later call still reports its bad directives although its
  // filter is then dropped.
  for (const std::string& complaint : settings.complaints) WriteWhole(stderr, complaint + "\n");

  static std::atomic<bool> installed{false};
  bool expected = false;
  // The atomic exchange lets exactly one call go on to install its sink, even when several threads
  // call at once.
  if (!installed.compare_exchange_strong(expected, true)) return;
  log::SetSink(std::make_shared<LineSink>(std::move(settings.filter), settings.colours));
}

}  // namespace vesk::host
