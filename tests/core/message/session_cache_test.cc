#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json/writer.h"
#include "core/message/message.h"
#include "core/util/fs.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

using json::Value;
using vesk::testing::ReadRaw;
using vesk::testing::WriteRaw;

// The session file text as the writer made it before the cache existed:
// every message's to_json, written whole.
std::string ReferenceText(const Conversation& conversation) {
  json::Writer w(json::Writer::Style::kPretty);
  w.BeginArray();
  for (const Message& m : conversation) w.Json(m.to_json());
  w.EndArray();
  return w.Take();
}

// Payloads of every shape a session holds: the four roles, tool calls with
// numbers of every kind, escapes, control characters and non-ASCII text,
// empty containers, and payloads that are not objects at all.
std::vector<Value> Shapes() {
  return {
      Value::parse(R"({"role":"system","content":"You are \"X\".\n\tRules: \\ \u0001 é 日本"})"),
      Value::parse(R"({"role":"user","content":"hi","request_id":"req-1"})"),
      Value::parse(R"({"role":"assistant","content":"","tool_calls":[)"
                   R"({"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}},)"
                   R"({"n":[1,-2,2.5,-0.0,1e300,1.5e-7,18446744073709551615,-9223372036854775808],)"
                   R"("e":{},"l":[],"z":null,"t":true,"f":false}]})"),
      Value::parse(R"({"role":"tool","content":"out","tool_call_id":"c1","tool_name":"f"})"),
      Value(nullptr),
      Value::parse(R"([1,"two",{}])"),
      Value("bare"),
      Value::object(),
  };
}

// Legacy elements, ids that are not strings and loose white space: what
// the writer never writes, read and then written back in its own form.
constexpr std::string_view kLegacyFile =
    "[\r\n{\"role\":\"user\",\"content\":\"old\",\"message_id\":\"m-old\"},\n"
    "\t{\"payload\":{\"role\":\"assistant\",\"content\":\"x\"},\"message_id\":5,"
    "\"sender\":\"bot\"} ,  {\"payload\":null}]  \n";

// Forwards Stat to the real file system, so the cache works while faults
// are injected into the other operations.
class StatFaultEnv : public FaultInjectingEnv {
 public:
  StatFaultEnv() : FaultInjectingEnv(Env::Default()) {}
  std::expected<FileIdentity, std::string> Stat(const std::filesystem::path& path) override {
    return Env::Default()->Stat(path);
  }
};

class SessionCacheTest : public ::testing::Test {
 protected:
  std::filesystem::path dir() const { return dir_.path() / "sessions"; }
  std::filesystem::path file() const { return dir() / "s.json"; }

  // A conversation of every shape, written through `cache` and kept.
  Conversation WriteAndKeep(SessionCache& cache) {
    auto conversation = cache.Load(dir(), "s");
    EXPECT_TRUE(conversation) << conversation.error();
    for (Value& payload : Shapes()) push_message(*conversation, std::move(payload));
    EXPECT_TRUE(cache.Write(dir(), "s", *conversation));
    Conversation copy = *conversation;
    cache.Keep(dir(), "s", std::move(*conversation));
    return copy;
  }

  // What a fresh read of the file gives, value or error text.
  static std::string Outcome(const std::expected<Conversation, std::string>& loaded) {
    return loaded ? ReferenceText(*loaded) : "error: " + loaded.error();
  }

  vesk::testing::TempDir dir_;
};

TEST_F(SessionCacheTest, WritesWhatTheWholeWriterWrites) {
  Conversation shapes;
  for (Value& payload : Shapes()) push_message(shapes, std::move(payload));
  EXPECT_EQ(session_file_text(shapes), ReferenceText(shapes));
  EXPECT_EQ(session_file_text({}), "[]");

  // Every write of a growing conversation, from a legacy file read first
  // and from a new session, extends the text to the same bytes.
  for (bool legacy : {true, false}) {
    std::filesystem::remove_all(dir());
    if (legacy) WriteRaw(file(), kLegacyFile);
    SessionCache cache;
    auto conversation = cache.Load(dir(), "s");
    ASSERT_TRUE(conversation) << conversation.error();
    EXPECT_EQ(*conversation, *load_session(dir(), "s"));
    for (int turn = 0; turn < 2; ++turn) {
      for (Value& payload : Shapes()) {
        push_message(*conversation, std::move(payload));
        ASSERT_TRUE(cache.Write(dir(), "s", *conversation));
        EXPECT_EQ(ReadRaw(file()), ReferenceText(*conversation)) << legacy << turn;
      }
      ASSERT_TRUE(cache.Write(dir(), "s", *conversation));  // nothing new
      EXPECT_EQ(ReadRaw(file()), ReferenceText(*conversation));
      Conversation expected = *conversation;
      cache.Keep(dir(), "s", std::move(*conversation));
      conversation = cache.Load(dir(), "s");
      ASSERT_TRUE(conversation);
      EXPECT_EQ(*conversation, expected);
      EXPECT_EQ(*conversation, *load_session(dir(), "s"));
    }
  }
}

TEST_F(SessionCacheTest, KeptConversationSparesTheReadUntilTheFileChanges) {
  StatFaultEnv env;
  ScopedEnvForTesting scoped(&env);
  SessionCache cache;
  const Conversation written = WriteAndKeep(cache);
  env.FailNth(FaultInjectingEnv::Op::kReadBytes, 1, "injected");
  auto kept = cache.Load(dir(), "s");
  ASSERT_TRUE(kept) << kept.error();  // no read was made
  EXPECT_EQ(*kept, written);

  // Lent out, the conversation is not handed out twice: a second load reads.
  auto again = cache.Load(dir(), "s");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Session state error: Failed to read session state: injected");
}

TEST_F(SessionCacheTest, OutsideChangesAreReadAsLoadSessionReadsThem) {
  struct Case {
    const char* name;
    void (*change)(const std::filesystem::path& file);
  };
  const Case cases[] = {
      {"rewritten in place",
       [](const std::filesystem::path& f) {
         WriteRaw(f, R"([{"payload":{"role":"user","content":"outside"},"sender":"user"}])");
       }},
      {"replaced by a file of the same size",
       [](const std::filesystem::path& f) {
         std::string text = ReadRaw(f);
         text[text.find("\"hi\"") + 1] = 'H';
         WriteRaw(f.parent_path() / "other", text);
         std::filesystem::rename(f.parent_path() / "other", f);
       }},
      {"removed", [](const std::filesystem::path& f) { std::filesystem::remove(f); }},
      {"not UTF-8", [](const std::filesystem::path& f) { WriteRaw(f, "[\xFF]"); }},
      {"not an array", [](const std::filesystem::path& f) { WriteRaw(f, R"({"a":1})"); }},
      {"a bad element", [](const std::filesystem::path& f) { WriteRaw(f, "[5]"); }},
  };
  for (const Case& c : cases) {
    SessionCache cache;
    std::filesystem::remove_all(dir());
    WriteAndKeep(cache);
    c.change(file());
    const std::string expected = Outcome(load_session(dir(), "s"));
    EXPECT_EQ(Outcome(cache.Load(dir(), "s")), expected) << c.name;
  }
}

// Another writer's file renamed over the session file right after this
// cache's own write (another process serving the same session) must not be
// taken for the file this cache wrote: the next load reads it.
TEST_F(SessionCacheTest, AnotherWritersFileRenamedOverItIsRead) {
  class OtherWriterEnv : public StatFaultEnv {
   public:
    std::expected<void, std::string> ReplaceFile(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) override {
      auto renamed = StatFaultEnv::ReplaceFile(from, to);
      if (renamed && !other_text.empty()) {
        WriteRaw(to.parent_path() / "other-writer", other_text);
        std::filesystem::rename(to.parent_path() / "other-writer", to);
      }
      return renamed;
    }
    std::string other_text;
  };
  OtherWriterEnv env;
  ScopedEnvForTesting scoped(&env);
  SessionCache cache;
  WriteAndKeep(cache);
  auto conversation = cache.Load(dir(), "s");
  ASSERT_TRUE(conversation);
  push_message(*conversation, Value::parse(R"({"role":"user","content":"mine"})"));
  env.other_text = R"([{"payload":{"role":"user","content":"theirs"},"sender":"user"}])";
  ASSERT_TRUE(cache.Write(dir(), "s", *conversation));
  env.other_text.clear();
  cache.Keep(dir(), "s", std::move(*conversation));
  const std::string theirs = Outcome(load_session(dir(), "s"));
  EXPECT_NE(theirs.find("theirs"), std::string::npos) << theirs;
  EXPECT_EQ(Outcome(cache.Load(dir(), "s")), theirs);
}

// A FIFO in the session file's place is refused at once, never waited on
// for a writer that will not come, both before anything is kept and in
// place of a kept conversation.
TEST_F(SessionCacheTest, AFifoForASessionFileFailsTheLoadAtOnce) {
  const std::string refused =
      "error: Session state error: Failed to read session state: not a regular file";
  ASSERT_TRUE(std::filesystem::create_directories(dir()));
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(Outcome(load_session(dir(), "s")), refused);
  SessionCache cache;
  EXPECT_EQ(Outcome(cache.Load(dir(), "s")), refused);

  std::filesystem::remove(file());
  WriteAndKeep(cache);
  std::filesystem::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(Outcome(cache.Load(dir(), "s")), refused);
}

TEST_F(SessionCacheTest, KeepsOnlyWhatReadsBackTheSame) {
  // Text that is not UTF-8 and payloads nested past the reader's limit are
  // written as always, and the next load fails as a fresh read does; one
  // level less nests deep enough and is kept.
  auto nested = [](int levels) {
    Value v = Value::array();
    for (int i = 1; i < levels; ++i) v = Value::array({std::move(v)});
    return v;
  };
  struct Case {
    const char* name;
    Value payload;
    bool kept;
  };
  const Case cases[] = {
      {"invalid UTF-8", Value::object({{"role", "user"}, {"content", "\xC3("}}), false},
      {"too deep", nested(126), false},
      {"deep", nested(125), true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir());
    SessionCache cache;
    Conversation conversation;
    push_message(conversation, Value::parse(R"({"role":"user","content":"hi"})"));
    ASSERT_TRUE(cache.Write(dir(), "s", conversation));  // unlent: written whole
    auto loaded = cache.Load(dir(), "s");
    ASSERT_TRUE(loaded);
    push_message(*loaded, c.payload);  // the extension holds the payload
    ASSERT_TRUE(cache.Write(dir(), "s", *loaded));
    EXPECT_EQ(ReadRaw(file()), ReferenceText(*loaded)) << c.name;
    cache.Keep(dir(), "s", std::move(*loaded));
    EXPECT_EQ(cache.size(), c.kept ? 1u : 0u) << c.name;
    EXPECT_EQ(Outcome(cache.Load(dir(), "s")), Outcome(load_session(dir(), "s"))) << c.name;
  }
}

// A save that fails, at the rename or at the close (where a network file
// system reports data it could not write back), leaves the session file as
// it was, keeps nothing, and the next load reads the earlier conversation
// from the file.
TEST_F(SessionCacheTest, AFailedWriteKeepsNothing) {
  for (FaultInjectingEnv::Op op : {FaultInjectingEnv::Op::kReplaceFile,
                                   FaultInjectingEnv::Op::kClose}) {
    SCOPED_TRACE(static_cast<int>(op));
    std::filesystem::remove_all(dir());
    StatFaultEnv env;
    ScopedEnvForTesting scoped(&env);
    SessionCache cache;
    const Conversation earlier = WriteAndKeep(cache);
    const std::string earlier_text = ReadRaw(file());
    auto conversation = cache.Load(dir(), "s");
    ASSERT_TRUE(conversation);
    push_message(*conversation, Value::parse(R"({"role":"user","content":"lost"})"));
    env.FailNth(op, 1, "Input/output error (os error 5)");
    auto written = cache.Write(dir(), "s", *conversation);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Failed to write session state: Input/output error (os error 5)");
    EXPECT_EQ(ReadRaw(file()), earlier_text);
    EXPECT_EQ(*Env::Default()->ListDir(dir()), std::vector<std::string>{"s.json"});
    cache.Keep(dir(), "s", std::move(*conversation));
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(Outcome(cache.Load(dir(), "s")), ReferenceText(earlier));
  }
}

TEST_F(SessionCacheTest, ReplacedConversationIsWrittenWhole) {
  SessionCache cache;
  WriteAndKeep(cache);
  auto conversation = cache.Load(dir(), "s");
  ASSERT_TRUE(conversation);
  // The same ids with other payloads, as a custom loop's host may send.
  Conversation replaced = *conversation;
  for (Message& m : replaced) m.payload = Value::parse(R"({"role":"user","content":"new"})");
  cache.Replaced(dir(), "s");
  ASSERT_TRUE(cache.Write(dir(), "s", replaced));
  EXPECT_EQ(ReadRaw(file()), ReferenceText(replaced));
  cache.Keep(dir(), "s", std::move(replaced));
  EXPECT_EQ(Outcome(cache.Load(dir(), "s")), Outcome(load_session(dir(), "s")));
}

TEST_F(SessionCacheTest, KeepsTheSessionsUsedLast) {
  for (size_t capacity : {0u, 2u}) {
    SessionCache cache(capacity);
    for (const char* id : {"a", "b", "c"}) {
      auto conversation = cache.Load(dir(), id);
      ASSERT_TRUE(conversation);
      push_message(*conversation, Value::parse(R"({"role":"user","content":"hi"})"));
      ASSERT_TRUE(cache.Write(dir(), id, *conversation));
      EXPECT_EQ(ReadRaw(dir() / (std::string(id) + ".json")), ReferenceText(*conversation));
      cache.Keep(dir(), id, std::move(*conversation));
    }
    EXPECT_EQ(cache.size(), capacity);
  }
}

}  // namespace
}  // namespace vesk
