/*
 * Checks a memory that keeps one running summary per session, plus the exchanges not yet worked
 * into it. A record call appends an exchange to the pending list and saves; consolidate does
 * nothing until enough are pending, then folds them into the summary, empties the list and saves
 * again. The folding is done by a language model if the store was given one, and otherwise by
 * joining the texts and cutting them to a fixed size. Recall returns the summary alone, so pending
 * exchanges stay invisible until then. The tests compare the saved JSON byte by byte, which makes
 * the number of clock readings part of what they check.
 */
#include "core/memory/summary.h"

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

// A model that answers from a script and keeps every request.
class FakeLlm : public LlmProvider {
 public:
  LlmResult complete(const std::vector<LlmMessage>& messages) override {
    requests.push_back(messages);
    return reply;
  }
  // Must be overridden for the class to be usable, but a call here means the store took the wrong
  // path, so it fails the test and returns an error.
  LlmResult complete_with_tools(const std::vector<LlmMessage>&,
                                const std::vector<LlmToolSpec>&) override {
    ADD_FAILURE() << "the summary store asks without tools";
    return std::unexpected(LlmError::Provider("unexpected"));
  }
  std::string name() const override { return "fake"; }

  // Tests set this before each call they want to steer; it may hold a response or an error.
  LlmResult reply = LlmResponse{};
  std::vector<std::vector<LlmMessage>> requests;
};

class SummaryTest : public ::testing::Test {
 protected:
  std::filesystem::path File(std::string_view slug = "s") const {
    return dir_ / "summary" / (std::string(slug) + ".json");
  }
  // record then consolidate, as the manager does at the end of a turn.
  void Turn(SummaryMemory& store, int i) {
    // A failed ASSERT leaves only this helper, not the calling test, which goes on to its next
    // line.
    ASSERT_TRUE(store.record("s", fmt::format("u{}", i), fmt::format("a{}", i)));
    ASSERT_TRUE(store.consolidate("s"));
  }

  testing::TempDir dir_;
  testing::TickingClock clock_{1000, 100};
  testing::ScopedClock installed_{&clock_};
  // Four pending exchanges trigger a summary, and without a model the store uses its own joining
  // fallback.
  SummaryMemory store_{dir_.path(), 4};
};

TEST_F(SummaryTest, FallbackSummaryEveryFourthTurn) {
  Turn(store_, 1);
  // record reads the clock twice: once for the exchange, once for the state.
  EXPECT_EQ(ReadRaw(File()),
            "{\n"
            "  \"summary\": \"\",\n"
            "  \"pending\": [\n"
            "    {\n"
            "      \"user\": \"u1\",\n"
            "      \"assistant\": \"a1\",\n"
            "      \"timestamp_ns\": 1000\n"
            "    }\n"
            "  ],\n"
            "  \"updated_at_ns\": 1100\n"
            "}");
  Turn(store_, 2);
  Turn(store_, 3);
  // Three exchanges are pending but the summary is still empty, so there is nothing to recall.
  auto early = store_.recall("s", "", 6);
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->empty());

  clock_.Set(5000);
  Turn(store_, 4);  // record reads 5000 and 5100, consolidate 5200
  const std::string four =
      "User asked: u1 Assistant replied: a1 User asked: u2 Assistant replied: a2 "
      "User asked: u3 Assistant replied: a3 User asked: u4 Assistant replied: a4";
  EXPECT_EQ(ReadRaw(File()), "{\n  \"summary\": \"" + four +
                                 "\",\n  \"pending\": [],\n  \"updated_at_ns\": 5200\n}");
  auto recalled = store_.recall("s", "ignored", 6);
  ASSERT_TRUE(recalled) << recalled.error();
  EXPECT_EQ(*recalled,
            (std::vector<MemoryEntry>{{"summary", four, MemoryKind::Summary, 0.9f, 5200}}));

  // The second batch is appended to the first summary after a blank. Each exchange takes 36 bytes,
  // so four make 147 with their blanks and eight make 295, well below the cut at 600.
  for (int i = 5; i <= 8; ++i) Turn(store_, i);
  auto eight = store_.recall("s", "", 1);
  ASSERT_TRUE(eight);
  ASSERT_EQ(eight->size(), 1u);
  EXPECT_EQ(eight->front().content,
            four + " User asked: u5 Assistant replied: a5 User asked: u6 Assistant replied: a6 "
                   "User asked: u7 Assistant replied: a7 User asked: u8 Assistant replied: a8");
}

TEST_F(SummaryTest, FallbackCutsAt600BytesOnACharacterBoundary) {
  // One exchange gives "User asked: {user} Assistant replied: {assistant}":
  // 32 bytes plus the two texts.
  struct Case {
    size_t user_bytes;
    std::string assistant;
    size_t kept;
  };
  // 567 + 1 + 32 is exactly 600 and stays whole; one more byte loses the "b". With 566 the fixed
  // text and user text end at byte 598, and the three-byte character would cross the limit, so it
  // is dropped entirely. With 565 it ends exactly at 600 and stays.
  const std::vector<Case> cases = {
      {567, "b", 600},
      {568, "b", 600},
      {566, "\xE2\x82\xAC", 598},  // bytes 599 to 601 are one character
      {565, "\xE2\x82\xAC", 600},
  };
  SummaryMemory store(dir_.path(), 1);
  for (const Case& c : cases) {
    // Each case needs its own session, because a shared one would append to the summary of the
    // case before.
    const std::string session = fmt::format("cut-{}-{}", c.user_bytes, c.assistant.size());
    const std::string user(c.user_bytes, 'x');
    ASSERT_TRUE(store.record(session, user, c.assistant));
    ASSERT_TRUE(store.consolidate(session));
    auto recalled = store.recall(session, "", 1);
    ASSERT_TRUE(recalled);
    ASSERT_EQ(recalled->size(), 1u);
    const std::string whole = "User asked: " + user + " Assistant replied: " + c.assistant;
    EXPECT_EQ(recalled->front().content, whole.substr(0, c.kept)) << c.user_bytes;
  }
}

TEST_F(SummaryTest, FullSummaryNoLongerChanges) {
  SummaryMemory store(dir_.path(), 1);
  // 700 + 1 + 32 is 733 bytes, so this one exchange fills the summary to its limit.
  ASSERT_TRUE(store.record("s", std::string(700, 'x'), "b"));
  ASSERT_TRUE(store.consolidate("s"));
  const std::string full = store.recall("s", "", 1)->front().content;
  ASSERT_EQ(full.size(), 600u);

  clock_.Set(90000);
  ASSERT_TRUE(store.record("s", "later", "reply"));
  ASSERT_TRUE(store.consolidate("s"));
  auto after = store.recall("s", "", 1);
  ASSERT_TRUE(after);
  // New text is added at the end and then cut off again, so the oldest text wins. The stamp still
  // moves on: record reads 90000 and 90100, consolidate 90200. The pending exchange is removed
  // even though nothing of it was kept.
  EXPECT_EQ(after->front().content, full);
  EXPECT_EQ(after->front().timestamp_ns, 90200u);
  EXPECT_NE(ReadRaw(File()).find("\"pending\": []"), std::string::npos);
}

TEST_F(SummaryTest, BlankSummaryIsNotRecalledAndDroppedFromTheNextOne) {
  WriteRaw(File(), R"({"summary":" \n ","pending":[],"updated_at_ns":3})");
  auto blank = store_.recall("s", "", 6);
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());

  // A second store on the same directory sees the same file; its threshold of one makes the next
  // consolidate run at once. The result must not begin with the old blanks or a separator.
  SummaryMemory store(dir_.path(), 1);
  ASSERT_TRUE(store.record("s", "u", "a"));
  ASSERT_TRUE(store.consolidate("s"));
  EXPECT_EQ(store.recall("s", "", 1)->front().content, "User asked: u Assistant replied: a");
}

TEST_F(SummaryTest, ConsolidateBelowTheThresholdWritesNothing) {
  EXPECT_TRUE(store_.consolidate("s"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "summary"));
  EXPECT_TRUE(store_.flush("s"));
  auto nothing = store_.recall("s", "", 6);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "summary"));

  ASSERT_TRUE(store_.record("s", "u", "a"));
  const std::string one = ReadRaw(File());
  ASSERT_TRUE(store_.consolidate("s"));
  // Equal bytes also show that the stamp was not renewed, as any save by consolidate would have
  // taken a later clock reading.
  EXPECT_EQ(ReadRaw(File()), one);
}

TEST_F(SummaryTest, ModelWritesTheSummary) {
  auto llm = std::make_shared<FakeLlm>();
  llm->reply = LlmResponse{"  New summary.\n", std::nullopt, {}, "m", std::nullopt};
  // One exchange is pending in the file already, so the record below reaches the threshold of two.
  WriteRaw(File(), R"({"summary":"Old","pending":[{"user":"q1","assistant":"r1","timestamp_ns":1}],"updated_at_ns":1})");
  SummaryMemory store(dir_.path(), 2, llm);

  ASSERT_TRUE(store.record("s", "q2", "r2\nmore"));
  clock_.Set(7000);
  ASSERT_TRUE(store.consolidate("s"));
  ASSERT_EQ(llm->requests.size(), 1u);
  // The request is a single user message with the old summary and the pending exchanges, oldest
  // first, each followed by an empty line. Line breaks inside a text go in unchanged.
  EXPECT_EQ(llm->requests[0],
            (std::vector<LlmMessage>{{LlmRole::User,
                                      "Update the running summary with the new exchanges.\n"
                                      "Current summary:\nOld\n\n"
                                      "New exchanges:\n"
                                      "User: q1\nAssistant: r1\n\n"
                                      "User: q2\nAssistant: r2\nmore\n\n"
                                      "Return a concise summary only.",
                                      std::nullopt}}));
  // The model's answer replaces the old summary instead of extending it, and blanks and line
  // breaks around it are trimmed. Consolidate reads the clock once, hence 7000.
  EXPECT_EQ(ReadRaw(File()),
            "{\n  \"summary\": \"New summary.\",\n  \"pending\": [],\n  \"updated_at_ns\": 7000\n}");
}

TEST_F(SummaryTest, FailingModelKeepsThePendingExchanges) {
  auto llm = std::make_shared<FakeLlm>();
  llm->reply = std::unexpected(LlmError::Provider("model down"));
  SummaryMemory store(dir_.path(), 4, llm);
  // Calls record only, so all four exchanges are still pending when the model is asked for the
  // first time.
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(store.record("s", fmt::format("u{}", i), "a"));
  const std::string before = ReadRaw(File());
  auto failed = store.consolidate("s");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Provider error: model down");
  // The exchanges must stay on disk when the model fails, since dropping them would lose them from
  // every later summary.
  EXPECT_EQ(ReadRaw(File()), before);

  llm->reply = std::unexpected(LlmError::Config("no key"));
  // The threshold is a minimum: with five pending the next consolidate tries again and sends all
  // of them, from u1 to u5.
  ASSERT_TRUE(store.record("s", "u5", "a"));
  EXPECT_EQ(store.consolidate("s").error(), "Config error: no key");
  ASSERT_EQ(llm->requests.size(), 2u);
  const std::string& prompt = llm->requests[1][0].content;
  // An empty summary leaves its line empty, which gives three line breaks in a row.
  EXPECT_NE(prompt.find("Current summary:\n\n\nNew exchanges:\nUser: u1\n"), std::string::npos);
  EXPECT_NE(prompt.find("User: u5\nAssistant: a\n\nReturn"), std::string::npos);
}

TEST_F(SummaryTest, FileForms) {
  // Array forms, keys in any order and further keys all read; the further
  // keys vanish at the next save.
  WriteRaw(File(), R"( {"updated_at_ns":7,"extra":{"x":[]},"pending":[["u0","a0",5],{"timestamp_ns":6,"assistant":"a1","user":"u1","more":1}],"summary":"s"} )");
  // Record never summarizes by itself; with three pending it only appends and writes the file in
  // its standard form.
  ASSERT_TRUE(store_.record("s", "u2", "a2"));
  EXPECT_EQ(ReadRaw(File()),
            "{\n"
            "  \"summary\": \"s\",\n"
            "  \"pending\": [\n"
            "    {\n      \"user\": \"u0\",\n      \"assistant\": \"a0\",\n      \"timestamp_ns\": 5\n    },\n"
            "    {\n      \"user\": \"u1\",\n      \"assistant\": \"a1\",\n      \"timestamp_ns\": 6\n    },\n"
            "    {\n      \"user\": \"u2\",\n      \"assistant\": \"a2\",\n      \"timestamp_ns\": 1000\n    }\n"
            "  ],\n"
            "  \"updated_at_ns\": 1100\n"
            "}");

  // The whole state may be an array too, in the order summary, pending, time of update.
  WriteRaw(File("arr"), R"(["sum",[],340282366920938463463374607431768211455])");
  auto arr = store_.recall("arr", "", 1);
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(*arr, (std::vector<MemoryEntry>{{"summary", "sum", MemoryKind::Summary, 0.9f, kU128Max}}));
}

TEST_F(SummaryTest, DamagedFileFailsEveryReadingOperation) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The columns mark where reading stopped: 27 is the closing brace, 44 the minus sign, 53 the
  // brace that ends the pending exchange, 47 the start of the second object.
  const std::vector<Case> cases = {
      {"", "Failed to parse summary memory: EOF while parsing a value at line 1 column 0"},
      {R"({"summary":"","pending":[]})",
       "Failed to parse summary memory: missing field `updated_at_ns` at line 1 column 27"},
      {R"({"summary":"","pending":[],"updated_at_ns":-1})",
       "Failed to parse summary memory: number out of range at line 1 column 44"},
      {R"({"summary":"","pending":[{"user":"u","assistant":"a"}],"updated_at_ns":1})",
       "Failed to parse summary memory: missing field `timestamp_ns` at line 1 column 53"},
      {R"({"summary":"","pending":[],"updated_at_ns":1} {})",
       "Failed to parse summary memory: trailing characters at line 1 column 47"},
      {"{\"summary\":\"\xFF\"}", "Failed to read summary memory: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    WriteRaw(File(), c.text);
    // Record fails as well, because it has to load the old state before it can append. It must not
    // start afresh, or it would overwrite a file that might still be repaired by hand.
    EXPECT_EQ(store_.record("s", "u", "a").error(), c.error) << c.text;
    EXPECT_EQ(store_.recall("s", "", 1).error(), c.error) << c.text;
    EXPECT_EQ(store_.consolidate("s").error(), c.error) << c.text;
    EXPECT_EQ(ReadRaw(File()), c.text);
    // A zero limit does not read the file.
    auto zero = store_.recall("s", "", 0);
    ASSERT_TRUE(zero);
    EXPECT_TRUE(zero->empty());
  }
}

TEST_F(SummaryTest, FileSystemFailures) {
  using Op = FaultInjectingEnv::Op;
  struct Case {
    Op op;
    std::string error;
  };
  // These are the steps of a save after a load. Only the existence check reports its error without
  // a prefix, and whichever step fails, the earlier file must stay as it was.
  const std::vector<Case> cases = {
      {Op::kExists, "boom"},
      {Op::kReadBytes, "Failed to read summary memory: boom"},
      {Op::kCreateDirAll, "Failed to create summary memory directory: boom"},
      {Op::kNewWritableFile, "Failed to write summary memory: boom"},
      {Op::kReplaceFile, "Failed to write summary memory: boom"},
  };
  ASSERT_TRUE(store_.record("s", "u", "a"));
  const std::string before = ReadRaw(File());
  for (const Case& c : cases) {
    FaultInjectingEnv fault(Env::Default());
    ScopedEnvForTesting use(&fault);
    fault.FailNth(c.op, 1, "boom");
    auto done = store_.record("s", "u2", "a2");
    ASSERT_FALSE(done) << static_cast<int>(c.op);
    EXPECT_EQ(done.error(), c.error);
    EXPECT_EQ(ReadRaw(File()), before);
  }

  testing::TempDir other;
  WriteRaw(other / "summary", "");
  SummaryMemory blocked(other.path(), 1);
  EXPECT_EQ(blocked.record("s", "u", "a").error(), "Not a directory (os error 20)");
  EXPECT_EQ(blocked.recall("s", "", 1).error(), "Not a directory (os error 20)");
  // Even with nothing recorded, consolidate has to look for the file first, so it fails here,
  // whereas a file that is simply absent counts as success.
  EXPECT_EQ(blocked.consolidate("s").error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace vesk
