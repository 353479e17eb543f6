#include "platform/directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/fault_injection.h"

namespace mirval::platform {
namespace {

// A handle that only anchors lookups: it needs search permission on the folder, not read.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int open_retrying(int at, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(at, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// O_PATH with O_NOFOLLOW opens a link itself, so O_DIRECTORY then fails with ENOTDIR;
// tell a link (refused as such) from a file used as a folder.
IoError folder_open_error(int at, const char* name) {
  const int error = errno;
  struct ::stat st {};
  if (error == ENOTDIR && ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return os_error(ELOOP);
  }
  return os_error(error);
}

}  // namespace

int Directory::injected_fault(fault::Op op, std::string_view name) const {
#ifdef MIRVAL_TEST_HOOKS
  return fault::should_fail(op, path_ / name);
#else
  (void)op;
  (void)name;
  return 0;
#endif
}

Directory::~Directory() {
  if (fd_ >= 0) ::close(fd_);
}

Directory::Directory(Directory&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

IoResult<Directory> Directory::open(const std::filesystem::path& path) {
  if (int error = fault::should_fail(fault::Op::Open, path)) return std::unexpected(os_error(error));
  int fd = open_retrying(AT_FDCWD, path.c_str(), kFolderFlags);
  if (fd < 0) return std::unexpected(folder_open_error(AT_FDCWD, path.c_str()));
  return Directory(fd, path);
}

IoResult<Directory> Directory::open_folder(std::string_view name) const {
  if (int error = injected_fault(fault::Op::Open, name)) return std::unexpected(os_error(error));
  const std::string text(name);
  int fd = open_retrying(fd_, text.c_str(), kFolderFlags);
  if (fd < 0) return std::unexpected(folder_open_error(fd_, text.c_str()));
  return Directory(fd, path_ / name);
}

IoResult<Metadata> Directory::entry_metadata(std::string_view name) const {
  if (int error = injected_fault(fault::Op::Metadata, name)) return std::unexpected(os_error(error));
  const std::string text(name);
  struct ::stat st {};
  if (::fstatat(fd_, text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_os_error());
  return metadata_from_stat(st);
}

IoResult<File> Directory::open_file_read(std::string_view name) const {
  if (int error = injected_fault(fault::Op::Open, name)) return std::unexpected(os_error(error));
  const std::string text(name);
  int fd = open_retrying(fd_, text.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  return File(fd, path_ / name);
}

}  // namespace mirval::platform
