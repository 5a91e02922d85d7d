#include "core/util/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/odd_files.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

using std::filesystem::path;

using testing::ModeOf;
using testing::ScopedUmask;

std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

class EnvTest : public ::testing::Test {
 protected:
  void Put(const path& p, std::string_view bytes) { ASSERT_TRUE(env_->WriteFile(p, bytes)); }

  testing::TempDir dir_;
  Env* env_ = Env::Default();
};

TEST(OsErrorText, DescriptionThenNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(ENOTDIR), "Not a directory (os error 20)");
}

TEST_F(EnvTest, ReadErrors) {
  Put(dir_ / "bad", "ok\n\xFF\xFE");
  Put(dir_ / "file", "x");
  struct Case {
    path p;
    std::string error;
  };
  const std::vector<Case> cases = {
      {dir_ / "missing", "No such file or directory (os error 2)"},
      {dir_.path(), "Is a directory (os error 21)"},
      {dir_ / "file" / "x", "Not a directory (os error 20)"},
      {dir_ / "bad", std::string(kInvalidUtf8Error)},
  };
  for (const Case& c : cases) {
    auto text = env_->ReadToString(c.p);
    ASSERT_FALSE(text) << c.p;
    EXPECT_EQ(text.error(), c.error);
    auto lines = env_->ReadLines(c.p);
    ASSERT_FALSE(lines) << c.p;
    EXPECT_EQ(lines.error(), c.error);
  }
  // Raw bytes are returned unchecked.
  EXPECT_EQ(env_->ReadBytes(dir_ / "bad"), "ok\n\xFF\xFE");
}

// Reads land in the string itself, sized from the file's length.
TEST_F(EnvTest, ReadBytesReadsWholeFilesOfAnyLength) {
  for (const size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{65537}, size_t{300000}}) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    testing::WriteRaw(dir_ / "f", bytes);
    EXPECT_EQ(env_->ReadBytes(dir_ / "f"), bytes) << size;
  }
}

// Whatever is not a regular file is refused at once by every way of opening
// a file: nothing waits for the other end of a FIFO (a blocking open of the
// one nobody has open would hang this test), nothing reads /dev/zero until
// memory runs out, nothing is written into a FIFO or device, and nothing
// replaces one.
TEST_F(EnvTest, OnlyRegularFilesAreOpenedAndNothingWaits) {
  testing::OddFiles odd(dir_.path());
  auto err = [](const auto& result) { return result ? std::string("ok") : result.error(); };
  for (const testing::OddFile& f : odd.files()) {
    SCOPED_TRACE(f.name);
    const std::string refused =
        f.directory ? os_error_text(EISDIR) : std::string(kNotRegularFileError);
    EXPECT_EQ(err(env_->ReadBytes(f.path)), refused);
    EXPECT_EQ(err(env_->ReadLines(f.path)), refused);
    EXPECT_EQ(err(env_->NewWritableFile(f.path)), refused);
    EXPECT_EQ(err(env_->WriteFileInPlace(f.path, "x")), refused);
    EXPECT_EQ(err(env_->AppendToFile(f.path, "x")), refused);
    EXPECT_EQ(err(env_->WriteFile(f.path, "x")), refused);
    EXPECT_EQ(err(env_->FilePermissions(f.path)), refused);
  }
  odd.ExpectUntouched();
  // A regular file behind the same calls still works.
  ASSERT_TRUE(env_->WriteFileInPlace(dir_ / "plain", "a"));
  ASSERT_TRUE(env_->AppendToFile(dir_ / "plain", "b"));
  EXPECT_EQ(env_->ReadBytes(dir_ / "plain"), "ab");
}

// A nul byte would cut the path short at the system: every operation
// refuses it, and no file named by the part before the nul is touched.
TEST_F(EnvTest, APathWithANulByteIsRefusedNeverCutShort) {
  Put(dir_ / "f", "kept");
  ASSERT_TRUE(env_->CreateDirAll(dir_ / "d"));
  const path nul_file = dir_ / std::string("f\0.evil", 7);
  const path nul_new = dir_ / std::string("new\0.evil", 9);
  const path nul_dir = dir_ / std::string("d\0.evil", 7);
  const std::string refused(kNulInPathError);
  auto err = [](const auto& result) { return result ? std::string("ok") : result.error(); };
  const std::vector<std::pair<const char*, std::function<std::string()>>> calls = {
      {"ReadBytes", [&] { return err(env_->ReadBytes(nul_file)); }},
      {"NewWritableFile", [&] { return err(env_->NewWritableFile(nul_new)); }},
      {"NewExclusiveFile", [&] { return err(env_->NewExclusiveFile(nul_new)); }},
      {"NewAppendableFile", [&] { return err(env_->NewAppendableFile(nul_file)); }},
      {"WriteFile", [&] { return err(env_->WriteFile(nul_file, "x")); }},
      {"WriteFile new", [&] { return err(env_->WriteFile(nul_new, "x")); }},
      {"WriteFileInPlace", [&] { return err(env_->WriteFileInPlace(nul_file, "x")); }},
      {"CreateDirAll", [&] { return err(env_->CreateDirAll(nul_new / "sub")); }},
      {"Exists", [&] { return err(env_->Exists(nul_file)); }},
      {"OpenDir", [&] { return err(env_->OpenDir(nul_dir)); }},
      {"RemoveFile", [&] { return err(env_->RemoveFile(nul_file)); }},
      {"ReplaceFile from", [&] { return err(env_->ReplaceFile(nul_file, dir_ / "g")); }},
      {"ReplaceFile to", [&] { return err(env_->ReplaceFile(dir_ / "f", nul_new)); }},
      {"Stat", [&] { return err(env_->Stat(nul_file)); }},
      {"FilePermissions", [&] { return err(env_->FilePermissions(nul_file)); }},
      {"NewFilePermissions", [&] { return err(env_->NewFilePermissions(nul_dir)); }},
  };
  for (const auto& [name, call] : calls) EXPECT_EQ(call(), refused) << name;
  EXPECT_FALSE(env_->IsDirectory(nul_dir));
  // A symbolic link before the nul is not followed either.
  std::filesystem::create_symlink("f", dir_ / "link");
  EXPECT_EQ(err(env_->WriteFile(dir_ / std::string("link\0x", 6), "x")), refused);
  EXPECT_EQ(Sorted(*env_->ListDir(dir_.path())), (std::vector<std::string>{"d", "f", "link"}));
  EXPECT_EQ(env_->ReadToString(dir_ / "f"), "kept");
}

TEST_F(EnvTest, ReadLinesSplitsOnLineFeeds) {
  struct Case {
    std::string content;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"\n\n", {"", ""}},
      {"a\n\r\n", {"a", ""}},
      {"a\rb\n", {"a\rb"}},  // only a CR right before the LF goes
      {"x\r", {"x\r"}},      // no LF, so the CR stays
      {"日本\r\né", {"日本", "é"}},
  };
  for (const Case& c : cases) {
    Put(dir_ / "lines", c.content);
    EXPECT_EQ(env_->ReadLines(dir_ / "lines"), c.lines) << c.content;
  }
}

TEST_F(EnvTest, WriteFileReplacesTheWholeContent) {
  const path file = dir_ / "state.json";
  Put(file, std::string(10000, 'x'));
  Put(file, "short");
  EXPECT_EQ(env_->ReadToString(file), "short");
  Put(file, "");
  EXPECT_EQ(env_->ReadToString(file), "");
  // No temporary or leftover files beside the target.
  EXPECT_EQ(env_->ListDir(dir_.path()), std::vector<std::string>{"state.json"});

  // A replaced file keeps its permission bits.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  Put(file, "again");
  EXPECT_EQ(ModeOf(file), 0600u);
}

// Keeps the permission bits of WriteFile's temporary files at the moment
// each is created and at the moment it replaces the target.
class ModeWatchingEnv : public FaultInjectingEnv {
 public:
  ModeWatchingEnv() : FaultInjectingEnv(Env::Default()) {}
  std::expected<std::unique_ptr<WritableFile>, std::string> NewExclusiveFile(
      const path& file) override {
    auto created = FaultInjectingEnv::NewExclusiveFile(file);
    if (created) at_creation.push_back(ModeOf(file));
    if (!remove_on_creation.empty()) std::filesystem::remove(remove_on_creation);
    return created;
  }
  std::expected<void, std::string> ReplaceFile(const path& from, const path& to) override {
    at_rename.push_back(ModeOf(from));
    return FaultInjectingEnv::ReplaceFile(from, to);
  }
  std::vector<mode_t> at_creation;
  std::vector<mode_t> at_rename;
  path remove_on_creation;  // removed once the temporary file exists
};

// The temporary file holds the new content before it replaces the target,
// so it is owner-only from its creation, whatever the umask, and takes the
// bits the file must have only at the rename: a file only its owner may
// read never has a copy others may read, not even for a moment. A new file
// gets what creating it would give (0666 less the umask), learnt without a
// second file beside the temporary one.
TEST_F(EnvTest, WriteFileKeepsItsTemporaryFileOwnerOnly) {
  struct Case {
    mode_t umask;
    std::optional<mode_t> target;  // the existing file's bits; none: new
    mode_t final_mode;
  };
  const Case cases[] = {
      {022, 0600, 0600}, {022, 0640, 0640}, {0, 0600, 0600},
      {022, std::nullopt, 0644}, {077, std::nullopt, 0600}, {0, std::nullopt, 0666},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << "umask " << c.umask << " target "
                                    << (c.target ? *c.target : 0));
    std::filesystem::remove_all(dir_ / "d");
    ASSERT_TRUE(env_->CreateDirAll(dir_ / "d"));
    const path file = dir_ / "d" / "session.json";
    if (c.target) {
      Put(file, "old");
      ASSERT_EQ(::chmod(file.c_str(), *c.target), 0);
    }
    ScopedUmask umask(c.umask);
    ModeWatchingEnv env;
    ASSERT_TRUE(env.WriteFile(file, "the conversation"));
    EXPECT_EQ(env.at_creation, std::vector<mode_t>{0600});
    EXPECT_EQ(env.at_rename, std::vector<mode_t>{c.final_mode});
    EXPECT_EQ(ModeOf(file), c.final_mode);
    EXPECT_EQ(env_->ListDir(dir_ / "d"), std::vector<std::string>{"session.json"});
  }
  // A target removed while the write runs leaves a new file, with a new
  // file's bits.
  const path file = dir_ / "gone.json";
  Put(file, "old");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ScopedUmask umask(022);
  ModeWatchingEnv env;
  env.remove_on_creation = file;
  ASSERT_TRUE(env.WriteFile(file, "new"));
  EXPECT_EQ(env.at_rename, std::vector<mode_t>{0644});
  EXPECT_EQ(ModeOf(file), 0644u);
  EXPECT_EQ(Sorted(*env_->ListDir(dir_.path())), (std::vector<std::string>{"d", "gone.json"}));
}

// Runs hooks just before and just after WriteFile's rename, as another
// process could. Stat is passed on, so that identities can be told.
class RenameHookEnv : public FaultInjectingEnv {
 public:
  RenameHookEnv() : FaultInjectingEnv(Env::Default()) {}
  std::expected<FileIdentity, std::string> Stat(const path& p) override {
    return Env::Default()->Stat(p);
  }
  std::expected<void, std::string> ReplaceFile(const path& from, const path& to) override {
    if (before_rename) before_rename(from);
    auto renamed = FaultInjectingEnv::ReplaceFile(from, to);
    if (renamed && after_rename) after_rename(to);
    return renamed;
  }
  std::function<void(const path& temporary)> before_rename;
  std::function<void(const path& target)> after_rename;
};

// The identity WriteFile tells is that of the file it wrote, as Stat of the
// name gives it while nobody replaced it; none when another file has the
// name right after the rename, when the file changed between its close and
// the rename, when the Env tells no identities, or when the write failed.
TEST_F(EnvTest, WriteFileTellsTheIdentityOfTheFileItWrote) {
  const path file = dir_ / "s.json";
  const std::optional<FileIdentity> stale = FileIdentity{1, 2, 3, 4, 5, 6, 7};
  {
    std::optional<FileIdentity> identity = stale;
    ASSERT_TRUE(env_->WriteFile(file, "mine", &identity));
    ASSERT_TRUE(identity);
    EXPECT_EQ(*identity, *env_->Stat(file));  // the name's identity, while nobody replaced it
  }
  {
    RenameHookEnv env;
    env.after_rename = [&](const path& target) {
      testing::WriteRaw(dir_ / "other", "mine");  // the same size, even
      std::filesystem::rename(dir_ / "other", target);
    };
    std::optional<FileIdentity> identity = stale;
    ASSERT_TRUE(env.WriteFile(file, "mine", &identity));
    EXPECT_FALSE(identity);
  }
  {
    FaultInjectingEnv env(Env::Default());  // tells no identities by name
    std::optional<FileIdentity> identity = stale;
    ASSERT_TRUE(env.WriteFile(file, "mine", &identity));
    EXPECT_FALSE(identity);
  }
  {
    RenameHookEnv env;
    env.before_rename = [](const path& temporary) {
      std::ofstream(temporary, std::ios::app) << " and more";
    };
    std::optional<FileIdentity> identity = stale;
    ASSERT_TRUE(env.WriteFile(file, "mine", &identity));
    EXPECT_FALSE(identity);
  }
  {
    FaultInjectingEnv env(Env::Default());
    env.FailNth(FaultInjectingEnv::Op::kReplaceFile, 1, "injected");
    std::optional<FileIdentity> identity = stale;
    EXPECT_EQ(env.WriteFile(file, "lost", &identity).error(), "injected");
    EXPECT_FALSE(identity);
  }
  EXPECT_EQ(env_->ListDir(dir_.path()), std::vector<std::string>{"s.json"});
}

TEST_F(EnvTest, WriteFileGoesThroughLinksAndNeverOverADirectory) {
  const path target = dir_ / "real.txt";
  Put(target, "old");
  std::filesystem::create_symlink("real.txt", dir_ / "link");
  std::filesystem::create_symlink(dir_ / "link", dir_ / "chain");
  ASSERT_TRUE(env_->WriteFile(dir_ / "chain", "new"));
  EXPECT_EQ(env_->ReadToString(target), "new");
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "link"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "chain"));

  std::filesystem::create_symlink("missing.txt", dir_ / "dangling");
  ASSERT_TRUE(env_->WriteFile(dir_ / "dangling", "made"));
  EXPECT_EQ(env_->ReadToString(dir_ / "missing.txt"), "made");

  std::filesystem::create_symlink("loop", dir_ / "loop");
  EXPECT_EQ(env_->WriteFile(dir_ / "loop", "x").error(),
            "Too many levels of symbolic links (os error 40)");

  ASSERT_TRUE(env_->CreateDirAll(dir_ / "sub"));
  EXPECT_EQ(env_->WriteFile(dir_ / "sub", "x").error(), "Is a directory (os error 21)");
  EXPECT_TRUE(env_->IsDirectory(dir_ / "sub"));
}

// Sets the modification time of `p` to `age` ago.
void Age(const path& p, std::chrono::seconds age) {
  std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - age);
}

TEST(TemporaryFileName, OnlyTheNamesWriteFileMakes) {
  EXPECT_TRUE(is_temporary_file_name(".vesk-tmp-0123456789abcdef"));
  for (const char* name : {"vesk-tmp-0123456789abcdef", ".vesk-tmp-0123456789ABCDEF",
                           ".vesk-tmp-0123456789abcde", ".vesk-tmp-0123456789abcdef0",
                           ".vesk-tmp-0123456789abcdeg", ".f.tmp-4194000-7", ".vesk-tmp-"}) {
    EXPECT_FALSE(is_temporary_file_name(name)) << name;
  }
}

// Every name that fits as a file name can be written: the temporary name
// does not grow with it. Writers in many threads never meet.
TEST_F(EnvTest, WriteFileWritesEveryNameThatFits) {
  const std::string longest(255, 'n');
  ASSERT_TRUE(env_->WriteFile(dir_ / longest, "long"));
  EXPECT_EQ(env_->ReadToString(dir_ / longest), "long");
  EXPECT_EQ(env_->WriteFile(dir_ / (longest + "n"), "x").error(),
            "File name too long (os error 36)");
  ASSERT_TRUE(env_->WriteFile(dir_ / ".json", "short"));

  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(env_->WriteFile(dir_ / "shared", std::string(100, static_cast<char>('a' + t))));
        EXPECT_TRUE(env_->WriteFile(dir_ / ("own" + std::to_string(t)), std::to_string(i)));
      }
    });
  }
  for (std::thread& w : writers) w.join();
  const std::string shared = *env_->ReadToString(dir_ / "shared");
  EXPECT_EQ(shared.size(), 100u);
  EXPECT_EQ(shared, std::string(100, shared[0]));
  auto listed = env_->ListDir(dir_.path());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 3u + 8u);  // no temporary file is left
}

// An Env on which the first `taken` temporary names are in use already, as
// if other writers had drawn them; it keeps every name tried.
class TakenNamesEnv : public FaultInjectingEnv {
 public:
  explicit TakenNamesEnv(int taken) : FaultInjectingEnv(Env::Default()), taken_(taken) {}
  std::expected<std::unique_ptr<WritableFile>, std::string> NewExclusiveFile(
      const path& file) override {
    tried.push_back(file.filename().string());
    if (static_cast<int>(tried.size()) <= taken_) return std::unexpected(os_error_text(EEXIST));
    return FaultInjectingEnv::NewExclusiveFile(file);
  }
  std::vector<std::string> tried;

 private:
  const int taken_;
};

TEST_F(EnvTest, WriteFileDrawsAnotherTemporaryNameWhileOneIsTaken) {
  Put(dir_ / "f", "old");
  TakenNamesEnv busy(3);
  ASSERT_TRUE(busy.WriteFile(dir_ / "f", "new"));
  EXPECT_EQ(env_->ReadToString(dir_ / "f"), "new");
  ASSERT_EQ(busy.tried.size(), 4u);
  EXPECT_EQ(std::set<std::string>(busy.tried.begin(), busy.tried.end()).size(), 4u);
  for (const std::string& name : busy.tried) EXPECT_TRUE(is_temporary_file_name(name)) << name;

  TakenNamesEnv full(1000);
  EXPECT_EQ(full.WriteFile(dir_ / "f", "newer").error(), "File exists (os error 17)");
  EXPECT_EQ(full.tried.size(), 64u);
  EXPECT_EQ(env_->ReadToString(dir_ / "f"), "new");
}

TEST_F(EnvTest, NewExclusiveFileNeverOpensWhatExists) {
  Put(dir_ / "taken", "kept");
  std::filesystem::create_symlink("nowhere", dir_ / "dangling");
  for (const char* name : {"taken", "dangling"}) {
    EXPECT_EQ(env_->NewExclusiveFile(dir_ / name).error(), "File exists (os error 17)") << name;
  }
  EXPECT_EQ(env_->ReadToString(dir_ / "taken"), "kept");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nowhere"));
  auto fresh = env_->NewExclusiveFile(dir_ / "fresh");
  ASSERT_TRUE(fresh);
  ASSERT_TRUE((*fresh)->Append("new"));
  ASSERT_TRUE((*fresh)->Close());
  EXPECT_EQ(env_->ReadToString(dir_ / "fresh"), "new");
}

// Only the library's own temporary names are removed, and only once they
// have gone unmodified for kStaleTemporaryAge: a younger one may belong to
// a live writer in any process or container.
TEST_F(EnvTest, WriteFileRemovesOnlyOldTemporariesOfItsOwnOncePerDirectory) {
  const std::string old_temp = ".vesk-tmp-00000000000000aa";
  const std::string young_temp = ".vesk-tmp-00000000000000bb";
  const std::vector<std::string> others = {".f.tmp-4194000-7", ".vesk-tmp-00000000000000AA",
                                           "vesk-tmp-00000000000000aa", "notes.txt"};
  for (const std::string& name : others) {
    std::ofstream(dir_ / name) << "user's";
    Age(dir_ / name, std::chrono::hours(24));
  }
  std::ofstream(dir_ / old_temp) << "partial";
  Age(dir_ / old_temp, kStaleTemporaryAge + std::chrono::seconds(60));
  std::ofstream(dir_ / young_temp) << "partial";
  Age(dir_ / young_temp, kStaleTemporaryAge - std::chrono::seconds(60));

  ASSERT_TRUE(env_->WriteFile(dir_ / "f", "whole"));
  std::set<std::string> expected(others.begin(), others.end());
  expected.insert({young_temp, "f"});
  auto listed = env_->ListDir(dir_.path());
  ASSERT_TRUE(listed);
  EXPECT_EQ(std::set<std::string>(listed->begin(), listed->end()), expected);

  // Later writes into the same directory do not scan it again; an explicit
  // clean-up does.
  std::ofstream(dir_ / old_temp) << "partial";
  Age(dir_ / old_temp, kStaleTemporaryAge + std::chrono::seconds(60));
  ASSERT_TRUE(env_->WriteFile(dir_ / "f", "again"));
  EXPECT_EQ(env_->Exists(dir_ / old_temp), true);
  env_->RemoveStaleTemporaries(dir_.path());
  EXPECT_EQ(env_->Exists(dir_ / old_temp), false);
  EXPECT_EQ(env_->Exists(dir_ / young_temp), true);
}

TEST_F(EnvTest, NewFilesGetMode0666LessUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    ScopedUmask umask(mask);
    const path written = dir_ / ("w" + std::to_string(mask));
    const path in_place = dir_ / ("p" + std::to_string(mask));
    const path appended = dir_ / ("a" + std::to_string(mask));
    const path made = dir_ / ("d" + std::to_string(mask)) / "sub";
    ASSERT_TRUE(env_->WriteFile(written, "x"));
    ASSERT_TRUE(env_->WriteFileInPlace(in_place, "x"));
    ASSERT_TRUE(env_->AppendToFile(appended, "x"));
    ASSERT_TRUE(env_->CreateDirAll(made));
    EXPECT_EQ(ModeOf(written), 0666u & ~mask);
    EXPECT_EQ(ModeOf(in_place), 0666u & ~mask);
    EXPECT_EQ(ModeOf(appended), 0666u & ~mask);
    EXPECT_EQ(ModeOf(made), 0777u & ~mask);
    EXPECT_EQ(ModeOf(made.parent_path()), 0777u & ~mask);
  }
}

TEST_F(EnvTest, WritesIntoAMissingDirectoryFail) {
  const path file = dir_ / "nope" / "f";
  const std::string enoent = "No such file or directory (os error 2)";
  EXPECT_EQ(env_->WriteFile(file, "x").error(), enoent);
  EXPECT_EQ(env_->WriteFileInPlace(file, "x").error(), enoent);
  EXPECT_EQ(env_->AppendToFile(file, "x").error(), enoent);
  EXPECT_EQ(env_->NewAppendableFile(file).error(), enoent);
  EXPECT_FALSE(env_->IsDirectory(dir_ / "nope"));
}

// A close that a signal interrupted, as on Linux: the descriptor is
// released, and whether a write-back reached the file is not told.
int InterruptedClose(int fd) {
  ::close(fd);
  errno = EINTR;
  return -1;
}

// A whole-file write whose temporary file's close was interrupted fails and
// keeps the old file, with no temporary file left. Appending and writing in
// place count such a close as written, as they always did: nothing of theirs
// could be undone, and appending again could double the bytes.
TEST_F(EnvTest, AnInterruptedCloseFailsOnlyAWholeFileWrite) {
  const path file = dir_ / "f";
  Put(file, "old content");
  std::optional<FileIdentity> identity = FileIdentity{};
  {
    ScopedFileCloseForTesting interrupted(&InterruptedClose);
    EXPECT_EQ(env_->WriteFile(file, "new").error(), "Interrupted system call (os error 4)");
    EXPECT_EQ(env_->WriteFile(dir_ / "new", "new", &identity).error(),
              "Interrupted system call (os error 4)");
    EXPECT_TRUE(env_->AppendToFile(dir_ / "log", "line\n"));
    EXPECT_TRUE(env_->WriteFileInPlace(dir_ / "in place", "whole"));
  }
  EXPECT_EQ(env_->ReadToString(file), "old content");
  EXPECT_FALSE(identity);
  EXPECT_EQ(env_->ReadToString(dir_ / "log"), "line\n");
  EXPECT_EQ(env_->ReadToString(dir_ / "in place"), "whole");
  EXPECT_EQ(Sorted(*env_->ListDir(dir_.path())), (std::vector<std::string>{"f", "in place", "log"}));
  ASSERT_TRUE(env_->WriteFile(file, "new"));  // the real close again
  EXPECT_EQ(env_->ReadToString(file), "new");
}

TEST_F(EnvTest, AppendAddsToTheEnd) {
  const path log = dir_ / "events.jsonl";
  ASSERT_TRUE(env_->AppendToFile(log, "{\"a\":1}\n"));
  ASSERT_TRUE(env_->AppendToFile(log, "{\"b\":2}\n"));
  auto file = env_->NewAppendableFile(log);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->Append("tail"));
  ASSERT_TRUE((*file)->Close());
  EXPECT_EQ(env_->ReadToString(log), "{\"a\":1}\n{\"b\":2}\ntail");
}

TEST_F(EnvTest, CreateDirAll) {
  const path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(env_->CreateDirAll(deep));
  EXPECT_TRUE(env_->IsDirectory(deep));
  EXPECT_TRUE(env_->CreateDirAll(deep));       // already there
  EXPECT_TRUE(env_->CreateDirAll(dir_ / "a/b/c/"));  // trailing separator
  EXPECT_TRUE(env_->CreateDirAll(""));

  Put(dir_ / "file", "x");
  EXPECT_EQ(env_->CreateDirAll(dir_ / "file").error(), "File exists (os error 17)");
  EXPECT_EQ(env_->CreateDirAll(dir_ / "file" / "sub").error(), "Not a directory (os error 20)");
}

TEST_F(EnvTest, ExistsIsDirectoryListAndRemove) {
  Put(dir_ / "f", "x");
  ASSERT_TRUE(env_->CreateDirAll(dir_ / "d"));

  EXPECT_EQ(env_->Exists(dir_ / "f"), true);
  EXPECT_EQ(env_->Exists(dir_ / "d"), true);
  EXPECT_EQ(env_->Exists(dir_ / "missing"), false);
  EXPECT_EQ(env_->Exists(dir_ / "f" / "x").error(), "Not a directory (os error 20)");
  EXPECT_TRUE(env_->IsDirectory(dir_ / "d"));
  EXPECT_FALSE(env_->IsDirectory(dir_ / "f"));
  EXPECT_FALSE(env_->IsDirectory(dir_ / "missing"));

  EXPECT_EQ(Sorted(*env_->ListDir(dir_.path())), (std::vector<std::string>{"d", "f"}));
  EXPECT_EQ(env_->ListDir(dir_ / "d"), std::vector<std::string>{});
  EXPECT_EQ(env_->ListDir(dir_ / "missing").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(env_->ListDir(dir_ / "f").error(), "Not a directory (os error 20)");

  EXPECT_TRUE(env_->RemoveFile(dir_ / "f"));
  EXPECT_EQ(env_->Exists(dir_ / "f"), false);
  EXPECT_EQ(env_->RemoveFile(dir_ / "f").error(), "No such file or directory (os error 2)");
}

TEST(CurrentEnv, DefaultsToPosixAndCanBeSwapped) {
  EXPECT_EQ(CurrentEnv(), Env::Default());
  FaultInjectingEnv fault(Env::Default());
  {
    ScopedEnvForTesting scoped(&fault);
    EXPECT_EQ(CurrentEnv(), &fault);
  }
  EXPECT_EQ(CurrentEnv(), Env::Default());
  SetEnvForTesting(&fault);
  EXPECT_EQ(CurrentEnv(), &fault);
  SetEnvForTesting(nullptr);
  EXPECT_EQ(CurrentEnv(), Env::Default());
}

class FaultInjectingEnvTest : public EnvTest {
 protected:
  FaultInjectingEnv fault_{Env::Default()};
};

TEST_F(FaultInjectingEnvTest, FailsOnlyTheNthCallOfThatOperation) {
  const path file = dir_ / "f";
  fault_.FailNth(FaultInjectingEnv::Op::kNewWritableFile, 2, "disk on fire");
  EXPECT_TRUE(fault_.WriteFile(file, "one"));
  EXPECT_TRUE(fault_.AppendToFile(file, "+"));  // other operations are not counted
  EXPECT_EQ(fault_.WriteFile(file, "two").error(), "disk on fire");
  EXPECT_EQ(fault_.ReadToString(file), "one+");  // the failed call had no effect
  EXPECT_TRUE(fault_.WriteFile(file, "three"));
  EXPECT_EQ(fault_.ReadToString(file), "three");
}

// Whatever step fails, the close included (where network file systems
// report a write-back that failed), the target keeps its old content and no
// temporary file stays, whether or not the written file's identity is asked
// for.
TEST_F(FaultInjectingEnvTest, AFailedWriteLeavesTheOldFileWhole) {
  const path file = dir_ / "f";
  Put(file, "old content");
  using Op = FaultInjectingEnv::Op;
  for (Op op : {Op::kNewWritableFile, Op::kAppend, Op::kClose, Op::kReplaceFile}) {
    for (bool ask_identity : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(op) << " identity "
                                        << ask_identity);
      std::optional<FileIdentity> identity = FileIdentity{};
      fault_.FailNth(op, 1, os_error_text(ENOSPC));
      EXPECT_EQ(fault_.WriteFile(file, "new", ask_identity ? &identity : nullptr).error(),
                "No space left on device (os error 28)");
      EXPECT_EQ(env_->ReadToString(file), "old content");
      EXPECT_EQ(env_->ListDir(dir_.path()), std::vector<std::string>{"f"});
      if (ask_identity) {
        EXPECT_FALSE(identity);
      }
    }
  }
}

TEST_F(FaultInjectingEnvTest, EachOperationCanBeFailed) {
  using Op = FaultInjectingEnv::Op;
  Put(dir_ / "f", "x");
  struct Case {
    Op op;
    std::function<std::string()> call;  // the error text of one call
  };
  auto err = [](const auto& result) { return result ? std::string("ok") : result.error(); };
  const std::vector<Case> cases = {
      {Op::kCreateDirAll, [&] { return err(fault_.CreateDirAll(dir_ / "d")); }},
      {Op::kReadBytes, [&] { return err(fault_.ReadBytes(dir_ / "f")); }},
      {Op::kReadBytes, [&] { return err(fault_.ReadToString(dir_ / "f")); }},
      {Op::kReadBytes, [&] { return err(fault_.ReadLines(dir_ / "f")); }},
      {Op::kNewAppendableFile, [&] { return err(fault_.AppendToFile(dir_ / "f", "y")); }},
      {Op::kAppend, [&] { return err(fault_.AppendToFile(dir_ / "f", "y")); }},
      // The failing close comes after the write: another file takes it.
      {Op::kClose, [&] { return err(fault_.AppendToFile(dir_ / "g", "y")); }},
      {Op::kClose, [&] { return err(fault_.WriteFileInPlace(dir_ / "g", "y")); }},
      {Op::kExists, [&] { return err(fault_.Exists(dir_ / "f")); }},
      {Op::kRead, [&] { return err(fault_.ReadBytes(dir_ / "f")); }},
      {Op::kListDir, [&] { return err(fault_.ListDir(dir_.path())); }},
      {Op::kReadDir, [&] { return err(fault_.ListDir(dir_.path())); }},
      {Op::kRemoveFile, [&] { return err(fault_.RemoveFile(dir_ / "missing")); }},
  };
  for (const Case& c : cases) {
    fault_.FailNth(c.op, 1, "injected");
    EXPECT_EQ(c.call(), "injected") << static_cast<int>(c.op);
  }
  fault_.FailNth(Op::kExists, 1, "injected");
  fault_.Reset();
  EXPECT_EQ(fault_.Exists(dir_ / "f"), true);
  EXPECT_EQ(fault_.ReadToString(dir_ / "f"), "x");
}

}  // namespace
}  // namespace vesk
