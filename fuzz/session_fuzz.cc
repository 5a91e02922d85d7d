// Session files: a conversation that loads is written and loads again equal,
// and its file text is stable. Files live in memory behind the file seam.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/message/message.h"
#include "core/util/fs.h"
#include "fuzz_check.h"

using namespace vesk;

namespace {

// Just enough of a file system for reading and writing whole files.
class MemoryEnv final : public Env {
 public:
  std::map<std::string, std::string> files;

  std::expected<void, std::string> CreateDirAll(const std::filesystem::path&) override {
    return {};
  }
  std::expected<std::unique_ptr<SequentialFile>, std::string> NewSequentialFile(
      const std::filesystem::path& file) override {
    const auto it = files.find(file.string());
    if (it == files.end()) return std::unexpected(std::string("missing"));
    return std::make_unique<Reading>(it->second);
  }
  std::expected<std::unique_ptr<WritableFile>, std::string> NewWritableFile(
      const std::filesystem::path& file) override {
    std::string& content = files[file.string()];
    content.clear();
    return std::make_unique<Writing>(content);
  }
  std::expected<std::unique_ptr<WritableFile>, std::string> NewAppendableFile(
      const std::filesystem::path& file) override {
    return std::make_unique<Writing>(files[file.string()]);
  }
  std::expected<bool, std::string> Exists(const std::filesystem::path& path) override {
    return files.contains(path.string());
  }
  bool IsDirectory(const std::filesystem::path&) override { return false; }
  std::expected<std::unique_ptr<DirReader>, std::string> OpenDir(
      const std::filesystem::path&) override {
    return std::unexpected(std::string("no directories"));
  }
  std::expected<void, std::string> RemoveFile(const std::filesystem::path& file) override {
    files.erase(file.string());
    return {};
  }
  std::expected<void, std::string> ReplaceFile(const std::filesystem::path& from,
                                               const std::filesystem::path& to) override {
    std::string content = std::move(files[from.string()]);
    files.erase(from.string());
    files[to.string()] = std::move(content);
    return {};
  }

 private:
  class Reading final : public SequentialFile {
   public:
    explicit Reading(std::string content) : content_(std::move(content)) {}
    std::expected<std::string, std::string> ReadAll() override { return content_; }

   private:
    std::string content_;
  };
  class Writing final : public WritableFile {
   public:
    explicit Writing(std::string& content) : content_(content) {}
    std::expected<void, std::string> Append(std::string_view bytes) override {
      content_.append(bytes);
      return {};
    }
    std::expected<void, std::string> Close() override { return {}; }

   private:
    std::string& content_;
  };
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemoryEnv env;
  ScopedEnvForTesting use(&env);
  const std::filesystem::path dir = "/fuzz/sessions";
  const std::string file = (dir / "s.json").string();
  env.files[file] = std::string(fuzz::AsText(data, size));

  auto conversation = load_session(dir, "s");
  if (!conversation) return 0;
  FUZZ_CHECK(write_session_file(dir, "s", *conversation).has_value());
  const std::string written = env.files[file];
  auto again = load_session(dir, "s");
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *conversation);
  FUZZ_CHECK(write_session_file(dir, "s", *again).has_value());
  FUZZ_CHECK(env.files[file] == written);
  return 0;
}
