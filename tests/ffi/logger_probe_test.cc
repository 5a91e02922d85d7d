// init_logger end to end: the probe program installs the logger through the
// exported function with a chosen environment, emits one event per level,
// and its standard output and error are compared line by line.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

// Runs the log probe as a child process and compares what it printed with expected lines. RunProbe
// starts the child and passes both captured streams through Lines, and the tests check the
// resulting ProbeRun. Masking the timestamps lets whole output lines be compared as fixed strings.
struct ProbeRun {
  std::vector<std::string> out;  // stdout lines, timestamps replaced by "TS"
  std::vector<std::string> err;
  // Stays -1 when a signal ended the child, a value no normal exit status (0 to 255) can equal.
  int exit_code = -1;
};

std::vector<std::string> Lines(const std::string& text, bool mask_time) {
  // Needs exactly six fractional digits and a final Z; a timestamp of another shape stays in the
  // line and fails the comparison.
  static const std::regex kTimestamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline adds no empty line, and empty text gives an empty vector, which the `{}`
  // expectations rely on.
  for (std::string line; std::getline(in, line);) {
    lines.push_back(mask_time ? std::regex_replace(line, kTimestamp, "TS") : line);
  }
  return lines;
}

ProbeRun RunProbe(std::vector<std::string> args, std::vector<std::string> env) {
  args.insert(args.begin(), VESK_LOG_PROBE_PATH);
  const vesk::testing::ChildOutcome outcome = vesk::testing::RunChildProcess(args, env);
  ProbeRun run;
  // WEXITSTATUS has a meaning only once WIFEXITED holds.
  run.exit_code = WIFEXITED(outcome.status) ? WEXITSTATUS(outcome.status) : -1;
  run.out = Lines(outcome.out, true);
  run.err = Lines(outcome.err, false);
  return run;
}

// Level names are right-aligned to five columns, hence the two spaces before WARN and INFO. The
// probe's "before init" event is in no expectation, so output printed before the logger is
// installed fails the tests.
const std::string kError = "TS ERROR vesk::probe: error event code=7";
const std::string kWarn = "TS  WARN vesk::probe::inner: warn event";
const std::string kInfo = "TS  INFO vesk::agent::agent_loop: Starting agent execution loop session_id=s1";
const std::string kDebug = "TS DEBUG other::module: debug event";
const std::string kTrace = "TS TRACE vesk::probe: trace event";

TEST(InitLogger, FiltersFromArgumentAndEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<std::string> out;
    std::vector<std::string> err;
  };
  const std::string level_error =
      "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", "
      "or a number 0-5";
  // Expected lines follow the probe's emit order. In "off,vesk::probe=trace,other=debug" a target
  // also covers the modules below it: vesk::probe::inner and other::module pass, while
  // vesk::agent::agent_loop falls back to off, so kInfo is missing.
  const Case cases[] = {
      {"info argument", {"info"}, {"NO_COLOR=1"}, {kError, kWarn, kInfo}, {}},
      {"per-target levels", {"off,vesk::probe=trace,other=debug"}, {"NO_COLOR=1"}, {kError, kWarn, kDebug, kTrace}, {}},
      {"empty argument prints errors only", {""}, {"NO_COLOR=1"}, {kError}, {}},
      {"invalid only directive", {"vesk=loud"}, {"NO_COLOR=1"}, {kError}, {"ignoring `vesk=loud`: " + level_error}},
      {"several complaints in order",
       {"x[,warn,=info"},
       {"NO_COLOR=1"},
       {kError, kWarn},
       {"ignoring `x[`: invalid filter directive: span selector `[` is not closed",
        "ignoring `=info`: invalid filter directive"}},
      {"variable wins without complaints", {"vesk=loud"}, {"NO_COLOR=1", "VESK_LOG=debug"},
       {kError, kWarn, kInfo, kDebug}, {}},
      {"empty variable silences everything", {"trace"}, {"NO_COLOR=1", "VESK_LOG="}, {}, {}},
      {"comma-only variable silences everything", {"trace"}, {"NO_COLOR=1", "VESK_LOG=,"}, {}, {}},
      {"one bad piece rejects the variable", {"warn"}, {"NO_COLOR=1", "VESK_LOG=trace,vesk=loud"}, {kError, kWarn}, {}},
      {"second call changes nothing", {"error", "trace"}, {"NO_COLOR=1"}, {kError}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeRun run = RunProbe(c.args, c.env);
    // The probe exits with 3 when an init_logger call fails, so 0 also shows that a repeated call
    // reports success.
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(InitLogger, ColoursUnlessNoColorIsNonEmpty) {
  // One entry sets NO_COLOR to nothing, the other leaves it out.
  for (const char* env : {"NO_COLOR=", "PATH=/usr/bin"}) {
    SCOPED_TRACE(env);
    ProbeRun run = RunProbe({"error"}, {env});
    // Must stop here on a mismatch, since the next check indexes out[0].
    ASSERT_EQ(run.out.size(), 1u);
    EXPECT_EQ(run.out[0],
              "\x1b[2mTS\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mvesk::probe:\x1b[0m error event \x1b[3mcode\x1b[0m=7");
  }
}

// Lines written from several threads at once each come out whole: one
// thread's letter throughout, then its line number, every number once.
TEST(InitLogger, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 4;
  // This and kMessageBytes must change together with the probe's own constants.
  constexpr int kLines = 50;  // per thread, as the probe writes them
  constexpr size_t kMessageBytes = 5000;
  ProbeRun run = RunProbe({"error"}, {"NO_COLOR=1", "PROBE_THREADS=" + std::to_string(kThreads)});
  EXPECT_EQ(run.exit_code, 0);
  // The "error" filter passes one event of the main sequence, then 4 * 50 thread lines: 201 in
  // all.
  ASSERT_EQ(run.out.size(), 1u + kThreads * kLines);
  EXPECT_EQ(run.out[0], kError);
  const std::string prefix = "TS ERROR vesk::probe: ";
  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kLines, 0));
  for (size_t i = 1; i < run.out.size(); ++i) {
    const std::string& line = run.out[i];
    SCOPED_TRACE(line.substr(0, 100));
    ASSERT_TRUE(line.starts_with(prefix));
    // Guards the indexing and both substr calls below.
    ASSERT_GT(line.size(), prefix.size() + kMessageBytes);
    const char letter = line[prefix.size()];
    // Letter 'c' gives thread 2; the range check must precede its use as an index into seen.
    const int thread = letter - 'a';
    ASSERT_TRUE(thread >= 0 && thread < kThreads);
    const std::string message = line.substr(prefix.size(), kMessageBytes);
    ASSERT_EQ(message, std::string(kMessageBytes, letter));
    const std::string rest = line.substr(prefix.size() + kMessageBytes);
    ASSERT_TRUE(rest.starts_with(" line=")) << rest.substr(0, 100);
    const int number = std::stoi(rest.substr(6));
    // stoi ignores trailing characters, so "12x" would parse as 12; rebuilding the text catches
    // that.
    ASSERT_EQ(rest, " line=" + std::to_string(number));
    ASSERT_TRUE(number >= 0 && number < kLines);
    ++seen[thread][number];
  }
  for (const auto& lines : seen) {
    // A count of 0 means a lost line, 2 a repeated one.
    for (int count : lines) EXPECT_EQ(count, 1);
  }
}

}  // namespace
