// Files that are not regular files, for tests of the code that must refuse
// them without waiting: a directory, a FIFO nobody has open (opening it the
// blocking way would wait for ever), a FIFO held open at both ends, a
// socket, /dev/null and /dev/zero (reading it never ends).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace vesk::testing {

struct OddFile {
  std::string name;
  std::filesystem::path path;
  bool directory = false;
};

class OddFiles {
 public:
  // Makes the files (all but the devices) in `dir`, which must exist.
  explicit OddFiles(const std::filesystem::path& dir) {
    std::filesystem::create_directory(dir / "directory");
    files_.push_back({"directory", dir / "directory", true});

    EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0) << std::strerror(errno);
    files_.push_back({"FIFO with nobody at either end", dir / "fifo"});

    const std::filesystem::path held = dir / "held-fifo";
    EXPECT_EQ(::mkfifo(held.c_str(), 0600), 0) << std::strerror(errno);
    held_fd_ = ::open(held.c_str(), O_RDWR | O_NONBLOCK);
    EXPECT_GE(held_fd_, 0) << std::strerror(errno);
    files_.push_back({"FIFO held open at both ends", held});

    const std::filesystem::path socket_path = dir / "socket";
    socket_fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string native = socket_path.string();
    if (socket_fd_ >= 0 && native.size() < sizeof address.sun_path) {
      std::memcpy(address.sun_path, native.c_str(), native.size() + 1);
      if (::bind(socket_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        files_.push_back({"socket", socket_path});
      }
    }

    for (const char* device : {"/dev/null", "/dev/zero"}) {
      struct stat st {};
      if (::stat(device, &st) == 0 && S_ISCHR(st.st_mode)) files_.push_back({device, device});
    }
    for (const OddFile& file : files_) types_.push_back(TypeOf(file.path));
  }

  ~OddFiles() {
    if (held_fd_ >= 0) ::close(held_fd_);
    if (socket_fd_ >= 0) ::close(socket_fd_);
  }
  OddFiles(const OddFiles&) = delete;
  OddFiles& operator=(const OddFiles&) = delete;

  const std::vector<OddFile>& files() const { return files_; }

  // Fails the test when a file is no longer of the type it was made with
  // (replaced by a regular file, say) or when anything was written into the
  // FIFO held open.
  void ExpectUntouched() const {
    for (size_t i = 0; i < files_.size(); ++i) {
      EXPECT_EQ(TypeOf(files_[i].path), types_[i]) << files_[i].name;
    }
    char byte;
    EXPECT_EQ(::read(held_fd_, &byte, 1), -1) << "bytes were written into the FIFO";
    EXPECT_EQ(errno, EAGAIN);
  }

 private:
  static mode_t TypeOf(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
  }

  std::vector<OddFile> files_;
  std::vector<mode_t> types_;
  int held_fd_ = -1;
  int socket_fd_ = -1;
};

}  // namespace vesk::testing
