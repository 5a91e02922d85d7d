/*
 * Checks a sliding-window conversation memory through its public calls and through the raw bytes
 * of the JSON Lines file behind each session. The fixture installs a ticking clock before any
 * store call, so the timestamps in the file can be predicted to the nanosecond. A record call
 * loads the session's lines, adds a user line and an assistant line, cuts to the newest exchanges
 * and rewrites the file; recall reads the same lines back as scored entries. The later tests
 * damage the file, or make single file operations fail, and check the error text and that the old
 * content survives.
 */
#include "core/memory/sliding_window.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/util/fs.h"
#include "memory_test_util.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

using testing::ReadRaw;
using testing::WriteRaw;

class SlidingWindowTest : public ::testing::Test {
 protected:
  std::filesystem::path File(std::string_view slug) const {
    return dir_ / "sliding_window" / (std::string(slug) + ".jsonl");
  }
  // Does no JSON escaping, so it fits only texts without quotes, backslashes or control
  // characters; the escaping test spells out its bytes instead.
  std::string Line(std::string_view role, std::string_view content, u128 ts) const {
    return fmt::format(R"({{"role":"{}","content":"{}","timestamp_ns":{}}})", role, content,
                       u128_to_string(ts)) + "\n";
  }

  testing::TempDir dir_;
  // Must be declared before installed_, which holds its address, so that it is also destroyed
  // after it. Readings go 1000, 1100, 1200 and so on, and each record takes one.
  testing::TickingClock clock_{1000, 100};
  testing::ScopedClock installed_{&clock_};
  SlidingWindowMemory store_{dir_.path(), 10};
};

TEST_F(SlidingWindowTest, FileKeepsTheNewestWindowAsJsonLines) {
  ASSERT_TRUE(store_.record("s", "hi \"there\"\n\x01/\xC3\xA9", "back\\slash\t"));
  EXPECT_EQ(ReadRaw(File("s")),
            "{\"role\":\"user\",\"content\":\"hi \\\"there\\\"\\n\\u0001/\xC3\xA9\",\"timestamp_ns\":1000}\n"
            "{\"role\":\"assistant\",\"content\":\"back\\\\slash\\t\",\"timestamp_ns\":1001}\n");

  for (int i = 2; i <= 11; ++i) {
    ASSERT_TRUE(store_.record("s", fmt::format("u{}", i), fmt::format("a{}", i)));
  }
  // The 11th exchange pushed the first out: 20 lines from "u2" on.
  std::string expected;
  for (int i = 2; i <= 11; ++i) {
    // Exchange i takes clock reading i - 1, counting from zero: u2 gets 1100 and u11 gets 2000.
    const u128 ts = 1000 + 100 * static_cast<u128>(i - 1);
    expected += Line("user", fmt::format("u{}", i), ts);
    expected += Line("assistant", fmt::format("a{}", i), ts + 1);
  }
  EXPECT_EQ(ReadRaw(File("s")), expected);
}

TEST_F(SlidingWindowTest, EmptyTextsAreStored) {
  ASSERT_TRUE(store_.record("s", "", ""));
  EXPECT_EQ(ReadRaw(File("s")), Line("user", "", 1000) + Line("assistant", "", 1001));
}

TEST_F(SlidingWindowTest, RecallReturnsTheNewestMessagesOldestFirst) {
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(store_.record("s", fmt::format("u{}", i), fmt::format("a{}", i)));
  }
  auto three = store_.recall("s", "ignored", 3);
  ASSERT_TRUE(three) << three.error();
  // The tenth record reads 1900, so the three newest messages carry 1801, 1900 and 1901. A limit
  // counts messages, not exchanges, so it can split a pair; ids number the places in the result,
  // not the lines in the file.
  const u128 last = 1000 + 100 * 9;
  EXPECT_EQ(*three, (std::vector<MemoryEntry>{
                        {"recent-0", "assistant: a9", MemoryKind::Recent, 0.7f, last - 100 + 1},
                        {"recent-1", "user: u10", MemoryKind::Recent, 0.7f, last},
                        {"recent-2", "assistant: a10", MemoryKind::Recent, 0.7f, last + 1},
                    }));

  auto all = store_.recall("s", "", 1000);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 20u);
  EXPECT_EQ(all->front().content, "user: u1");
  EXPECT_EQ(all->back().id, "recent-19");

  auto none = store_.recall("s", "", 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SlidingWindowTest, MissingFileRecallsNothingAndCreatesNothing) {
  auto missing = store_.recall("s", "", 5);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  EXPECT_TRUE(store_.flush("s"));
  EXPECT_TRUE(store_.consolidate("s"));
  // None of the calls above may create the directory as a side effect.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sliding_window"));

  WriteRaw(File("s"), "");
  auto empty = store_.recall("s", "", 5);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(SlidingWindowTest, LinesThatAreNotMessagesAreSkippedAndDroppedOnRewrite) {
  // Only the last three lines count as messages: members in another order with a CRLF ending, the
  // array form with blanks around it, and an unknown extra member with no final newline. The
  // others fail on a missing, negative, fractional or wrongly typed value, a repeated member, or
  // text after the object.
  WriteRaw(File("s"),
           "\n"
           "   \n"
           "not json\n"
           "{\"role\":\"user\",\"content\":\"no time\"}\n"
           "{\"role\":\"user\",\"content\":\"neg\",\"timestamp_ns\":-1}\n"
           "{\"role\":\"user\",\"content\":\"frac\",\"timestamp_ns\":1.5}\n"
           "{\"role\":\"user\",\"role\":\"x\",\"content\":\"twice\",\"timestamp_ns\":1}\n"
           "{\"role\":\"user\",\"content\":\"after\",\"timestamp_ns\":1} x\n"
           "{\"role\":\"user\",\"content\":5,\"timestamp_ns\":1}\n"
           "{\"timestamp_ns\":7,\"content\":\"reordered\",\"role\":\"user\"}\r\n"
           " [\"assistant\",\"array\",8] \n"
           "{\"role\":\"user\",\"content\":\"extra\",\"timestamp_ns\":340282366920938463463374607431768211455,\"mood\":[1]}");
  auto loaded = store_.recall("s", "", 10);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), 3u);
  EXPECT_EQ((*loaded)[0].content, "user: reordered");
  EXPECT_EQ((*loaded)[1].content, "assistant: array");
  EXPECT_EQ((*loaded)[2].content, "user: extra");
  EXPECT_EQ((*loaded)[2].timestamp_ns, kU128Max);

  // The rewrite puts the survivors into the standard form, so the extra member goes too. The stamp
  // is still 1000 because recall did not read the clock.
  ASSERT_TRUE(store_.record("s", "u", "a"));
  EXPECT_EQ(ReadRaw(File("s")),
            Line("user", "reordered", 7) + Line("assistant", "array", 8) +
                "{\"role\":\"user\",\"content\":\"extra\",\"timestamp_ns\":340282366920938463463374607431768211455}\n" +
                Line("user", "u", 1000) + Line("assistant", "a", 1001));
}

TEST_F(SlidingWindowTest, UnreadableFileFailsRecordAndRecall) {
  // Bytes that are not UTF-8 fail the whole file, unlike a malformed JSON line, which is merely
  // skipped; record must then leave the file alone.
  const std::string bad = Line("user", "ok", 1) + "\xFF\xFE\n";
  WriteRaw(File("s"), bad);
  const std::string utf8 = "Failed to read sliding window memory: stream did not contain valid UTF-8";
  EXPECT_EQ(store_.recall("s", "", 5).error(), utf8);
  EXPECT_EQ(store_.record("s", "u", "a").error(), utf8);
  EXPECT_EQ(ReadRaw(File("s")), bad);

  std::filesystem::create_directories(File("dir"));
  EXPECT_EQ(store_.recall("dir", "", 5).error(),
            "Failed to read sliding window memory: Is a directory (os error 21)");

  // The store's directory is a file: the existence test itself fails.
  testing::TempDir other;
  WriteRaw(other / "sliding_window", "");
  SlidingWindowMemory blocked(other.path(), 10);
  EXPECT_EQ(blocked.recall("s", "", 5).error(), "Not a directory (os error 20)");
  EXPECT_EQ(blocked.record("s", "u", "a").error(), "Not a directory (os error 20)");
}

TEST_F(SlidingWindowTest, FileSystemFailures) {
  using Op = FaultInjectingEnv::Op;
  ASSERT_TRUE(store_.record("s", "first", "reply"));
  const std::string before = ReadRaw(File("s"));
  struct Case {
    Op op;
    std::string error;
  };
  // The existence check passes its error on bare, while the later steps add their own prefix. The
  // append and replace cases fail late, where a rewrite in place would already have lost the old
  // lines.
  const std::vector<Case> cases = {
      {Op::kExists, "boom"},
      {Op::kReadBytes, "Failed to open sliding window memory: boom"},
      {Op::kRead, "Failed to read sliding window memory: boom"},
      {Op::kCreateDirAll, "Failed to create sliding window memory directory: boom"},
      {Op::kNewWritableFile, "Failed to write sliding window memory: boom"},
      {Op::kAppend, "Failed to write sliding window memory: boom"},
      {Op::kReplaceFile, "Failed to write sliding window memory: boom"},
  };
  for (const Case& c : cases) {
    FaultInjectingEnv fault(Env::Default());
    ScopedEnvForTesting use(&fault);
    fault.FailNth(c.op, 1, "boom");
    auto done = store_.record("s", "second", "reply");
    ASSERT_FALSE(done) << static_cast<int>(c.op);
    EXPECT_EQ(done.error(), c.error);
    // A failed rewrite leaves the previous file whole.
    EXPECT_EQ(ReadRaw(File("s")), before);
  }
}

}  // namespace
}  // namespace vesk
