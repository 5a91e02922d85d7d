/*
 * Checks a memory that picks names and preferences out of user messages and keeps them per session
 * in one JSON object. A record call looks for a phrase in the message and touches the file only if
 * it finds one; it then loads the object, sets the fact under its key and writes the whole object
 * back. Recall loads the same file, scores the facts against the words of the query and returns
 * the best ones. The fixture's clock moves only when a test sets it, so stamps stay fixed however
 * often it is read.
 */
#include "core/memory/structured.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/util/fs.h"
#include "memory_test_util.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

using testing::ReadRaw;
using testing::WriteRaw;

// A name fact is stamped with the clock value itself and a preference with one more, so 5000 and
// 5001 throughout, unless a test moves the clock.
constexpr u128 kNow = 5000;

class StructuredTest : public ::testing::Test {
 protected:
  std::filesystem::path File(std::string_view slug = "s") const {
    return dir_ / "structured" / (std::string(slug) + ".json");
  }
  // Reports a failed recall as a test failure and hands back an empty list, so tests that expect
  // an error call the store directly instead.
  std::vector<MemoryEntry> Recall(std::string_view query, uint64_t limit = 6,
                                  std::string_view session = "s") {
    auto entries = store_.recall(session, query, limit);
    EXPECT_TRUE(entries) << entries.error();
    return entries ? *entries : std::vector<MemoryEntry>{};
  }

  testing::TempDir dir_;
  ManualClock clock_{kNow};
  testing::ScopedClock installed_{&clock_};
  StructuredMemory store_{dir_.path()};
};

TEST_F(StructuredTest, ExtractsFactsFromTheUserMessage) {
  struct Item {
    std::string key;
    std::string content;
    MemoryKind kind;
    u128 timestamp_ns;
  };
  struct Case {
    std::string message;
    std::vector<Item> items;  // in key order
  };
  const MemoryKind E = MemoryKind::Entity;
  const MemoryKind P = MemoryKind::Preference;
  const std::vector<Case> cases = {
      {"My name is Alice.", {{"name", "Alice", E, kNow}}},
      {"  I like pizza and pasta  ", {{"preference:pizza", "pizza and pasta", P, kNow + 1}}},
      {"I like Pizza", {{"preference:Pizza", "Pizza", P, kNow + 1}}},
      {"My favourite colour is blue!", {{"preference:colour", "colour is blue", P, kNow + 1}}},
      {"My name is Bob and I like jazz",
       {{"name", "Bob and I like jazz", E, kNow}, {"preference:jazz", "jazz", P, kNow + 1}}},
      {"I am Bob, my name is Robert", {{"name", "Robert", E, kNow}}},
      {"I prefer tea but I like coffee", {{"preference:coffee", "coffee", P, kNow + 1}}},
      {"I am tired", {{"name", "tired", E, kNow}}},
      {"Hi am here", {{"name", "here", E, kNow}}},
      {"I like ...", {{"preference:value", "", P, kNow + 1}}},
      {"My name is !", {{"name", "", E, kNow}}},
      {"I'm Ann", {{"name", "Ann", E, kNow}}},
      {"call me  Al ?!", {{"name", "Al ", E, kNow}}},
      {"I LIKE \"Tea\", really", {{"preference:\"Tea\",", "\"Tea\", really", P, kNow + 1}}},
  };
  for (const Case& c : cases) {
    // A fresh directory per case, since facts would otherwise carry over from one message to the
    // next.
    testing::TempDir dir;
    StructuredMemory store(dir.path());
    ASSERT_TRUE(store.record("s", c.message, "ignored"));
    // Recall drops facts that match no query word. Each key contains "name" or "preference", so
    // these two words bring back even a fact with empty content.
    auto all = store.recall("s", fmt::format("name preference {}", c.message), 100);
    ASSERT_TRUE(all) << all.error();
    std::vector<std::string> got, want;
    for (const MemoryEntry& e : *all) {
      got.push_back(fmt::format("{}|{}|{}|{}", e.id, e.content, memory_kind_text(e.kind),
                                u128_to_string(e.timestamp_ns)));
    }
    for (const Item& i : c.items) {
      want.push_back(fmt::format("{}|{}|{}|{}", i.key, i.content, memory_kind_text(i.kind),
                                 u128_to_string(i.timestamp_ns)));
    }
    // Recall orders by score, while the expected items are in key order; the id leads each string,
    // so sorting restores that order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << c.message;
  }
}

TEST_F(StructuredTest, MessagesWithoutAFactTouchNothing) {
  for (std::string_view message : {"Hello there", "I like", "I\xE2\x80\x99m Ann", ""}) {
    ASSERT_TRUE(store_.record("s", message, "My name is Reply")) << message;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "structured"));

  // Not even a damaged file is read.
  WriteRaw(File(), "[]");
  EXPECT_TRUE(store_.record("s", "Hello there", ""));
  // This message does hold a fact, so the file has to be loaded first; the parse error stops the
  // call before anything is written.
  EXPECT_EQ(store_.record("s", "I am Bo", "").error(),
            "Failed to parse structured memory: invalid type: sequence, expected a map at line 1 column 0");
  EXPECT_EQ(ReadRaw(File()), "[]");
}

TEST_F(StructuredTest, FileFormAndReplacement) {
  ASSERT_TRUE(store_.record("s", "My name is Alice.", ""));
  clock_.Set(6000);
  ASSERT_TRUE(store_.record("s", "I like pizza and pasta", ""));
  clock_.Set(7000);
  // Replaces the fact under "name" together with its stamp, while the preference keeps 6001 from
  // the earlier call. Only the final "!" is cut, because the closing quote is not trailing
  // punctuation here.
  ASSERT_TRUE(store_.record("s", "Call me \"Al\"!", ""));
  EXPECT_EQ(ReadRaw(File()),
            "{\n"
            "  \"name\": {\n"
            "    \"key\": \"name\",\n"
            "    \"content\": \"\\\"Al\\\"\",\n"
            "    \"kind\": \"Entity\",\n"
            "    \"timestamp_ns\": 7000\n"
            "  },\n"
            "  \"preference:pizza\": {\n"
            "    \"key\": \"preference:pizza\",\n"
            "    \"content\": \"pizza and pasta\",\n"
            "    \"kind\": \"Preference\",\n"
            "    \"timestamp_ns\": 6001\n"
            "  }\n"
            "}");
}

TEST_F(StructuredTest, RecallScoresByQueryWords) {
  ASSERT_TRUE(store_.record("s", "My name is Alice", ""));
  ASSERT_TRUE(store_.record("s", "I like pizza and pasta", ""));

  // The score is the share of query words found in a fact's key or content, without regard to
  // case: one of four words gives 0.25. The pizza fact matches none and is left out.
  EXPECT_EQ(Recall("What is my name?"),
            (std::vector<MemoryEntry>{{"name", "Alice", MemoryKind::Entity, 0.25f, kNow}}));
  EXPECT_EQ(Recall("(PIZZA?)"), (std::vector<MemoryEntry>{{"preference:pizza", "pizza and pasta",
                                                          MemoryKind::Preference, 1.0f, kNow + 1}}));
  // Words match inside longer words; a repeated word counts twice.
  EXPECT_EQ(Recall("pasta pasta lice")[0].score, 2.0f / 3.0f);
  EXPECT_EQ(Recall("lice")[0].id, "name");
  EXPECT_TRUE(Recall("?! ... \xC3\xA9 ").empty());
  EXPECT_TRUE(Recall("").empty());
  EXPECT_TRUE(Recall("pizza", 0).empty());
  EXPECT_TRUE(Recall("pizza", 6, "other").empty());
  EXPECT_FALSE(std::filesystem::exists(File("other")));
}

TEST_F(StructuredTest, RecallOrdersByScoreThenNewest) {
  // "both" matches two of two words and comes first although it is the oldest; the others match
  // one of two. The two facts stamped 9 keep their order in the file, and ids come from the "key"
  // member, not from the outer name.
  WriteRaw(File(), R"({
    "a": {"key": "alpha one", "content": "", "kind": "Entity", "timestamp_ns": 5},
    "b": {"key": "both", "content": "alpha beta", "kind": "Preference", "timestamp_ns": 1},
    "c": {"key": "alpha two", "content": "", "kind": "Entity", "timestamp_ns": 9},
    "d": {"key": "alpha tie", "content": "", "kind": "Entity", "timestamp_ns": 9}
  })");
  std::vector<std::string> ids;
  for (const MemoryEntry& e : Recall("alpha beta")) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"both", "alpha two", "alpha tie", "alpha one"}));
  ids.clear();
  // The limit applies after sorting; cutting first would have kept "alpha one".
  for (const MemoryEntry& e : Recall("alpha beta", 2)) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"both", "alpha two"}));
}

TEST_F(StructuredTest, ReadingRules) {
  // Array items, the object form of the kind, further keys, a repeated
  // member (the last wins) and a member name that differs from its key.
  WriteRaw(File(), R"( {
    "name": ["name", "Old", "Entity", 1],
    "name": {"timestamp_ns": 2, "kind": {"Entity": null}, "content": "Bea", "key": "name", "x": [1]},
    "fav": {"key": "preference:tea", "content": "tea", "kind": "Preference", "timestamp_ns": 340282366920938463463374607431768211455}
  } )");
  auto tea = Recall("tea");
  ASSERT_EQ(tea.size(), 1u);
  EXPECT_EQ(tea[0], (MemoryEntry{"preference:tea", "tea", MemoryKind::Preference, 1.0f, kU128Max}));
  EXPECT_EQ(Recall("bea"), (std::vector<MemoryEntry>{{"name", "Bea", MemoryKind::Entity, 1.0f, 2}}));

  // Facts are stored under their outer name, so the new one does not replace "fav", even though
  // both have the same key. The save also drops the member "x" and writes the outer names in
  // sorted order.
  ASSERT_TRUE(store_.record("s", "i like tea", ""));
  EXPECT_EQ(ReadRaw(File()),
            "{\n"
            "  \"fav\": {\n"
            "    \"key\": \"preference:tea\",\n"
            "    \"content\": \"tea\",\n"
            "    \"kind\": \"Preference\",\n"
            "    \"timestamp_ns\": 340282366920938463463374607431768211455\n"
            "  },\n"
            "  \"name\": {\n"
            "    \"key\": \"name\",\n"
            "    \"content\": \"Bea\",\n"
            "    \"kind\": \"Entity\",\n"
            "    \"timestamp_ns\": 2\n"
            "  },\n"
            "  \"preference:tea\": {\n"
            "    \"key\": \"preference:tea\",\n"
            "    \"content\": \"tea\",\n"
            "    \"kind\": \"Preference\",\n"
            "    \"timestamp_ns\": 5001\n"
            "  }\n"
            "}");
}

TEST_F(StructuredTest, DamagedFileFailsRecall) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count the characters read when the error shows: 46 is the brace that closes the inner
  // object, 44 the end of "Thing", 68 the end of the second "key". A repeated field inside a fact
  // is an error, unlike a repeated outer name, where the last wins.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[]", "invalid type: sequence, expected a map at line 1 column 0"},
      {R"({"n":{"key":"n","content":"c","kind":"Entity"}})",
       "missing field `timestamp_ns` at line 1 column 46"},
      {R"({"n":{"key":"n","content":"c","kind":"Thing","timestamp_ns":1}})",
       "unknown variant `Thing`, expected `Entity` or `Preference` at line 1 column 44"},
      {R"({"n":{"key":"n","content":"c","kind":"Entity","timestamp_ns":1,"key":"m"}})",
       "duplicate field `key` at line 1 column 68"},
      {R"({} x)", "trailing characters at line 1 column 4"},
  };
  for (const Case& c : cases) {
    WriteRaw(File(), c.text);
    auto failed = store_.recall("s", "n", 6);
    ASSERT_FALSE(failed) << c.text;
    EXPECT_EQ(failed.error(), "Failed to parse structured memory: " + c.error);
  }
  // The byte C3 needs a continuation byte and 28 is none, so this fails as a read error before any
  // parsing.
  WriteRaw(File(), "{\"\xC3\x28\":1}");
  EXPECT_EQ(store_.recall("s", "n", 6).error(),
            "Failed to read structured memory: stream did not contain valid UTF-8");
}

TEST_F(StructuredTest, FileSystemFailures) {
  using Op = FaultInjectingEnv::Op;
  struct Case {
    Op op;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Op::kExists, "boom"},
      {Op::kReadBytes, "Failed to read structured memory: boom"},
      {Op::kCreateDirAll, "Failed to create structured memory directory: boom"},
      {Op::kNewWritableFile, "Failed to write structured memory: boom"},
      {Op::kReplaceFile, "Failed to write structured memory: boom"},
  };
  ASSERT_TRUE(store_.record("s", "I am Al", ""));
  const std::string before = ReadRaw(File());
  for (const Case& c : cases) {
    // Each round gets its own fault, and the previous environment returns when the scope ends, so
    // one case cannot affect the next.
    FaultInjectingEnv fault(Env::Default());
    ScopedEnvForTesting use(&fault);
    fault.FailNth(c.op, 1, "boom");
    auto done = store_.record("s", "I am Bo", "");
    ASSERT_FALSE(done) << static_cast<int>(c.op);
    EXPECT_EQ(done.error(), c.error);
    EXPECT_EQ(ReadRaw(File()), before);
  }

  testing::TempDir other;
  WriteRaw(other / "structured", "");
  StructuredMemory blocked(other.path());
  EXPECT_EQ(blocked.recall("s", "x", 6).error(), "Not a directory (os error 20)");
  EXPECT_EQ(blocked.record("s", "I am Al", "").error(), "Not a directory (os error 20)");
  // Succeeds on the same blocked path because a message without a fact never reaches the file
  // system.
  EXPECT_TRUE(blocked.record("s", "hello", ""));
}

}  // namespace
}  // namespace vesk
