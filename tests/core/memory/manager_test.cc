/*
 * Exercises MemoryManager over fake stores, then over the standard stores writing to a temporary
 * directory. The fakes return preset entries and append their calls to one shared CallLog, which
 * shows which stores were asked, with what limit and in what order, even across threads. In those
 * tests a fixed router takes the place of routing by query, while the end-to-end test lets the
 * wording of the query choose the stores. The last test checks how session ids become file names.
 */
#include "core/memory/manager.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/memory/router.h"
#include "core/memory/sliding_window.h"
#include "core/memory/structured.h"
#include "core/memory/summary.h"
#include "memory_test_util.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

// Keeps the calls of every fake store, in order, across threads.
class CallLog {
 public:
  // Calls land in the order in which they get the lock, which is what lets a test judge whether
  // passes from two threads overlapped.
  void Add(std::string call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Empties the log as it returns it, so each check sees only the calls made since the previous
  // Take.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A store that answers from a script and logs "{name}.{op}({args})".
class FakeMemory : public MemoryBackend {
 public:
  FakeMemory(std::string name, CallLog* log) : name_(std::move(name)), log_(log) {}

  std::string_view name() const override { return name_; }
  MemoryStatus record(std::string_view session_id, std::string_view user,
                      std::string_view assistant) override {
    // Logged before the outcome is decided, so a failing call shows up in the log as well.
    log_->Add(fmt::format("{}.record({},{},{})", name_, session_id, user, assistant));
    return Result(fail_record);
  }
  MemoryEntries recall(std::string_view session_id, std::string_view query,
                       uint64_t limit) override {
    log_->Add(fmt::format("{}.recall({},{},{})", name_, session_id, query, limit));
    if (fail_recall) return std::unexpected(name_ + " recall failed");
    // Returns the whole script whatever the limit; the limit is only logged. Any cut seen in a
    // context is therefore the manager's doing.
    return entries;
  }
  MemoryStatus flush(std::string_view session_id) override {
    log_->Add(fmt::format("{}.flush({})", name_, session_id));
    return Result(fail_flush);
  }
  MemoryStatus consolidate(std::string_view session_id) override {
    log_->Add(fmt::format("{}.consolidate({})", name_, session_id));
    return Result(fail_consolidate);
  }

  // Set these before the call they should affect. They have no lock, so they must not change while
  // threads are using the store.
  std::vector<MemoryEntry> entries;
  bool fail_recall = false;
  bool fail_record = false;
  bool fail_flush = false;
  bool fail_consolidate = false;

 private:
  // Record, flush and consolidate share one error text, so a test needs the log to tell which of
  // them failed.
  MemoryStatus Result(bool fail) const {
    if (fail) return std::unexpected(name_ + " failed");
    return {};
  }

  std::string name_;
  CallLog* log_;
};

class FixedRouter : public MemoryRouter {
 public:
  explicit FixedRouter(MemoryRoute route) : route_(std::move(route)) {}
  MemoryRoute route(std::string_view) override { return route_; }

 private:
  MemoryRoute route_;
};

MemoryEntry Entry(std::string id, std::string content, float score, u128 ts,
                  MemoryKind kind = MemoryKind::Recent) {
  // The entry holds kind ahead of score and timestamp, while the helper takes it last so that it
  // can have a default.
  return {std::move(id), std::move(content), kind, score, ts};
}

class MemoryManagerTest : public ::testing::Test {
 protected:
  // Creation order matters: it is the order in which record, consolidate and flush go through the
  // stores. The returned pointer shares the fake with the manager, so a test can change its script
  // after the manager is built.
  std::shared_ptr<FakeMemory> Store(std::string name) {
    auto store = std::make_shared<FakeMemory>(std::move(name), &log_);
    stores_.push_back(store);
    return store;
  }
  MemoryManager Manager(std::vector<std::string> names, uint64_t limit = 6) {
    // Hands over the stores made so far, so each Store() call must come before this one. The names
    // steer recall alone and need not match any store.
    return MemoryManager(std::make_shared<FixedRouter>(MemoryRoute{std::move(names), limit}),
                         {stores_.begin(), stores_.end()});
  }

  // Declared ahead of stores_ and so destroyed after it, because the fakes hold plain pointers to
  // this log.
  CallLog log_;
  std::vector<std::shared_ptr<FakeMemory>> stores_;
};

TEST_F(MemoryManagerTest, PerStoreLimitCountsEveryRoutedName) {
  auto a = Store("a");
  auto b = Store("b");
  auto c = Store("c");
  struct Case {
    std::vector<std::string> names;
    uint64_t limit;
    std::vector<std::string> calls;
  };
  // Each store's share is the limit divided by the number of routed names, rounded up. Unknown and
  // repeated names count too: 7 over four names gives 2 although only one store exists, and 5 over
  // a twice gives 3 for each call. A limit of 0 asks no store at all.
  const std::vector<Case> cases = {
      {{"a"}, 6, {"a.recall(s,q,6)"}},
      {{"b", "a"}, 6, {"b.recall(s,q,3)", "a.recall(s,q,3)"}},
      {{"a", "b", "c"}, 6, {"a.recall(s,q,2)", "b.recall(s,q,2)", "c.recall(s,q,2)"}},
      {{"a", "b", "c", "missing"}, 6, {"a.recall(s,q,2)", "b.recall(s,q,2)", "c.recall(s,q,2)"}},
      {{"a", "x", "y", "z"}, 7, {"a.recall(s,q,2)"}},
      {{"a", "a"}, 5, {"a.recall(s,q,3)", "a.recall(s,q,3)"}},
      {{"a"}, std::numeric_limits<uint64_t>::max(), {"a.recall(s,q,18446744073709551615)"}},
      {{"x", "y"}, 6, {}},
      {{}, 6, {}},
      {{"a"}, 0, {}},
  };
  for (const Case& c : cases) {
    MemoryManager manager = Manager(c.names, c.limit);
    // The fakes hold no entries here, and an empty result gives an empty string without the
    // heading.
    EXPECT_EQ(manager.recall_context("s", "q"), "");
    EXPECT_EQ(log_.Take(), c.calls) << fmt::format("{}", fmt::join(c.names, ","));
  }
}

TEST_F(MemoryManagerTest, ContextIsSortedDeduplicatedAndCut) {
  auto a = Store("a");
  auto b = Store("b");
  a->entries = {
      Entry("r1", "old recent", 0.7f, 10),
      Entry("r2", "new recent", 0.7f, 20),
      Entry("same", "one", 0.5f, 1, MemoryKind::Entity),
      Entry("dup", "twice", 0.8f, 5, MemoryKind::Preference),
  };
  b->entries = {
      Entry("summary", "line one\nline two", 0.9f, 1, MemoryKind::Summary),
      Entry("dup", "twice", 0.8f, 5, MemoryKind::Preference),  // collapses
      Entry("same", "other", 0.5f, 1, MemoryKind::Entity),     // same id, other content
      Entry("other", "one", 0.5f, 1, MemoryKind::Entity),      // same content, other id
      Entry("tie", "gathered after", 0.7f, 20),                // equal in both keys
  };
  MemoryManager manager = Manager({"a", "b"}, 7);
  // Order is by score, then newer timestamp, then order of gathering. At 0.7 both new recent and
  // gathered after have timestamp 20, so store a's entry leads, and old recent with 10 follows.
  // The two entries with id same differ in content, so both stay.
  EXPECT_EQ(manager.recall_context("s", "q"),
            "## Memory Context\n"
            "- [summary] line one\nline two\n"
            "- [preference] twice\n"
            "- [recent] new recent\n"
            "- [recent] gathered after\n"
            "- [recent] old recent\n"
            "- [entity] one\n"
            "- [entity] other");

  // A store answering more than asked is not cut; only the merged list is.
  MemoryManager two = Manager({"b"}, 2);
  EXPECT_EQ(two.recall_context("s", "q"), "## Memory Context\n- [summary] line one\nline two\n- [preference] twice");

  // One store asked twice: its duplicates collapse.
  MemoryManager twice = Manager({"a", "a"}, 6);
  EXPECT_EQ(twice.recall_context("s", "q"),
            "## Memory Context\n- [preference] twice\n- [recent] new recent\n- [recent] old recent\n- [entity] one");
}

TEST_F(MemoryManagerTest, NanScoresRankAfterEveryNumber) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  auto a = Store("a");
  // The infinities sort as ordinary numbers, so even -inf precedes NaN. Among the NaNs the sign
  // plays no part: timestamp 9 beats 1, and the two entries at 9 keep the order they were given
  // in.
  a->entries = {
      Entry("n1", "nan old", nan, 1),
      Entry("low", "low", -inf, 0),
      Entry("n2", "nan new", nan, 9),
      Entry("mid", "mid", 0.5f, 3),
      Entry("n3", "nan new again", -nan, 9),
      Entry("top", "top", inf, 0),
      Entry("zero", "zero", -0.0f, 4),
      Entry("pzero", "pzero", 0.0f, 5),
  };
  MemoryManager manager = Manager({"a"}, 100);
  EXPECT_EQ(manager.recall_context("s", "q"),
            "## Memory Context\n"
            "- [recent] top\n- [recent] mid\n- [recent] pzero\n- [recent] zero\n- [recent] low\n"
            "- [recent] nan new\n- [recent] nan new again\n- [recent] nan old");

  // Many NaN scores mixed with numbers: the order is a strict weak order, so
  // the sort is well defined and the numbers stay in order.
  std::vector<MemoryEntry> many;
  // A bare less-than is false both ways against NaN, which would make NaN equivalent to both 1 and
  // 2 while those two differ. A sort may not be given such an order. Repeated scores and
  // timestamps add plenty of ties.
  for (int i = 0; i < 500; ++i) {
    many.push_back(Entry(fmt::format("e{}", i), "", i % 3 == 0 ? nan : static_cast<float>(i % 17),
                         static_cast<u128>(i % 5)));
  }
  sort_memory_entries(many);
  bool seen_nan = false;
  for (size_t i = 0; i < many.size(); ++i) {
    if (std::isnan(many[i].score)) {
      seen_nan = true;
    } else {
      EXPECT_FALSE(seen_nan) << i;
    }
    // NaN positions are skipped because >= is false whenever NaN takes part, which would fail even
    // a correct order.
    if (i > 0 && !std::isnan(many[i].score)) {
      EXPECT_GE(many[i - 1].score, many[i].score);
    }
  }
}

TEST_F(MemoryManagerTest, AFailingRecallEmptiesTheContext) {
  auto a = Store("a");
  auto b = Store("b");
  auto c = Store("c");
  a->entries = {Entry("x", "x", 1, 1)};
  b->fail_recall = true;
  MemoryManager manager = Manager({"a", "b", "c"});
  // One failure discards what store a had already returned, and c is never asked. The caller gets
  // a plain empty string, the same as when nothing is found.
  EXPECT_EQ(manager.recall_context("s", "q"), "");
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"a.recall(s,q,2)", "b.recall(s,q,2)"}));
}

TEST_F(MemoryManagerTest, PassesStopAtTheFirstFailure) {
  auto a = Store("a");
  auto b = Store("b");
  auto c = Store("c");
  // Routes to no store, yet the passes below reach all three: only recall goes by the route.
  MemoryManager manager = Manager({});

  ASSERT_TRUE(manager.record_turn("s", "u", "r"));
  ASSERT_TRUE(manager.consolidate_all("s"));
  ASSERT_TRUE(manager.flush_all("s"));
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{
                             "a.record(s,u,r)", "b.record(s,u,r)", "c.record(s,u,r)",
                             "a.consolidate(s)", "b.consolidate(s)", "c.consolidate(s)",
                             "a.flush(s)", "b.flush(s)", "c.flush(s)"}));

  a->fail_record = true;
  b->fail_consolidate = true;
  b->fail_flush = true;
  EXPECT_EQ(manager.record_turn("s", "u", "r").error(), "a failed");
  EXPECT_EQ(manager.consolidate_all("s").error(), "b failed");
  EXPECT_EQ(manager.flush_all("s").error(), "b failed");
  // The pass ends at the store that fails, so c is not reached in any of the three, and the stores
  // before it get no further call.
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"a.record(s,u,r)", "a.consolidate(s)",
                                                   "b.consolidate(s)", "a.flush(s)", "b.flush(s)"}));
}

TEST_F(MemoryManagerTest, PassesDoNotInterleave) {
  Store("a");
  Store("b");
  Store("c");
  MemoryManager manager = Manager({"a", "b", "c"});
  auto work = [&](int id) {
    for (int i = 0; i < 200; ++i) {
      // The session id names the thread, so each logged call can be traced to its caller.
      const std::string s = fmt::format("t{}", id);
      (void)manager.record_turn(s, "u", "r");
      (void)manager.recall_context(s, "q");
      (void)manager.flush_all(s);
    }
  };
  std::thread t1(work, 1);
  std::thread t2(work, 2);
  t1.join();
  t2.join();
  // Every pass shows up as an unbroken run of calls for one session.
  const std::vector<std::string> calls = log_.Take();
  // Two threads, 200 rounds each, and per round three passes over three stores, which makes 9
  // calls.
  ASSERT_EQ(calls.size(), 2u * 200u * 9u);
  auto pass_of = [](const std::string& call) {
    // For a.record(t1,u,r) the parenthesis is at index 8, so the key is record followed by t1. The
    // fixed offsets rely on store names of one character and session ids of two.
    const size_t open = call.find('(');
    return call.substr(2, open - 2) + call.substr(open + 1, 2);  // operation and session
  };
  // A pass makes exactly three calls, so each group of three must read a, b, c with one key. A
  // call slipped in by the other thread would break the letters or the key.
  for (size_t i = 0; i < calls.size(); i += 3) {
    for (size_t k = 0; k < 3; ++k) {
      const std::string& call = calls[i + k];
      ASSERT_EQ(call[0], static_cast<char>('a' + k)) << "call " << i + k << ": " << call;
      ASSERT_EQ(pass_of(call), pass_of(calls[i])) << "call " << i + k << ": " << call;
    }
  }
}

// The standard set over a real directory.
TEST(DefaultMemoryManager, StandardStoresEndToEnd) {
  testing::TempDir home;
  const std::filesystem::path memory = home / "memory";
  ManualClock clock(1000);
  // Declared after the clock, so it is uninstalled before the clock is destroyed.
  testing::ScopedClock installed(&clock);

  std::unique_ptr<MemoryManager> manager = default_memory_manager(memory);
  EXPECT_FALSE(std::filesystem::exists(memory));
  EXPECT_EQ(manager->recall_context("Chat 1", "what is my name?"), "");
  // Neither building the manager nor recalling from an unknown session creates the directory; it
  // appears only once turns have been stored.
  EXPECT_FALSE(std::filesystem::exists(memory));

  // The first turn supplies the entity Alice and the second the preference tea. Four turns make
  // eight messages, so a recall limited to 6 leaves out the first turn.
  const std::vector<std::pair<std::string, std::string>> turns = {
      {"My name is Alice", "Hi Alice"},
      {"I like tea", "Noted"},
      {"tell me a joke", "No"},
      {"ok", "Fine"},
  };
  for (const auto& [user, reply] : turns) {
    ASSERT_TRUE(manager->record_turn("Chat 1", user, reply));
    ASSERT_TRUE(manager->consolidate_all("Chat 1"));
    ASSERT_TRUE(manager->flush_all("Chat 1"));
    // Time moves only here, which gives each turn a later time than the one before for the
    // newest-first order.
    clock.Advance(10);
  }
  // Chat 1 is stored as chat-1. The recalls below also spell it chat-1 and CHAT_1 and still find
  // the same turns.
  EXPECT_TRUE(std::filesystem::exists(memory / "sliding_window" / "chat-1.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(memory / "summary" / "chat-1.json"));
  EXPECT_TRUE(std::filesystem::exists(memory / "structured" / "chat-1.json"));

  // "what's my" routes to structured, then summary, 3 entries each.
  EXPECT_EQ(manager->recall_context("chat-1", "What's my name?"),
            "## Memory Context\n"
            "- [summary] User asked: My name is Alice Assistant replied: Hi Alice "
            "User asked: I like tea Assistant replied: Noted "
            "User asked: tell me a joke Assistant replied: No "
            "User asked: ok Assistant replied: Fine\n"
            "- [entity] Alice");
  // A go-ahead asks the sliding window alone for 6; equal scores, newest
  // first.
  EXPECT_EQ(manager->recall_context("CHAT_1", "ok"),
            "## Memory Context\n"
            "- [recent] assistant: Fine\n- [recent] user: ok\n"
            "- [recent] assistant: No\n- [recent] user: tell me a joke\n"
            "- [recent] assistant: Noted\n- [recent] user: I like tea");
  // Anything else: sliding window, then structured.
  EXPECT_EQ(manager->recall_context("Chat 1", "tea"),
            "## Memory Context\n"
            "- [preference] tea\n"
            "- [recent] assistant: Fine\n- [recent] user: ok\n- [recent] assistant: No");
}

TEST(MemoryFiles, SessionIdsMapToFileNames) {
  SlidingWindowMemory window("m", 10);
  SummaryMemory summary("m", 4);
  StructuredMemory structured("m");
  struct Case {
    std::string session_id;
    std::string slug;
  };
  // Letters are lowercased and each other character becomes one dash, so two spaces give two
  // dashes and the two-byte é gives one. Dashes at the ends are dropped, which turns ../etc into
  // etc. Different ids can share a file: Chat 1 and CHAT_1 do, as do the empty id and !!!.
  const std::vector<Case> cases = {
      {"Chat 1", "chat-1"}, {"chat-1", "chat-1"}, {"CHAT_1", "chat-1"}, {"a b", "a-b"},
      {"a  b", "a--b"},     {"h\xC3\xA9llo", "h-llo"}, {"", ""},      {"!!!", ""},
      {"../etc", "etc"},
  };
  // The stores agree on the slug and differ in directory and extension: the sliding window uses
  // .jsonl, the other two .json.
  for (const Case& c : cases) {
    EXPECT_EQ(window.session_path(c.session_id),
              std::filesystem::path("m") / "sliding_window" / (c.slug + ".jsonl"));
    EXPECT_EQ(summary.session_path(c.session_id),
              std::filesystem::path("m") / "summary" / (c.slug + ".json"));
    EXPECT_EQ(structured.session_path(c.session_id),
              std::filesystem::path("m") / "structured" / (c.slug + ".json"));
  }
}

}  // namespace
}  // namespace vesk
