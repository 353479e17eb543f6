#pragma once

// A folder that refuses writing, to root too.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

namespace mirval::test {

// Marks a folder immutable, or lifts the mark: nothing in it can then be created, renamed or
// removed, by root too (the tests run as root, whom a folder's mode does not stop), so it
// stands for a folder that refuses writing. False when the mark cannot be set.
inline bool set_immutable(const std::filesystem::path& folder, bool on) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// Lifts the mark when the scope ends, however the test left it.
struct ImmutableLifted {
  std::filesystem::path folder;
  ImmutableLifted() = default;
  explicit ImmutableLifted(std::filesystem::path f) : folder(std::move(f)) {}
  ImmutableLifted(const ImmutableLifted&) = delete;
  ImmutableLifted& operator=(const ImmutableLifted&) = delete;
  ~ImmutableLifted() {
    if (!folder.empty()) (void)set_immutable(folder, false);
  }
};

}  // namespace mirval::test
