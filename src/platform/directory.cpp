/*
 * Does file work relative to open folder descriptors, so that a path is resolved once and later
 * steps use the handle. Directory owns one descriptor and turns each system call's failure into an
 * IoError, asking first whether a test wants that step to fail. HeldWay stacks such folders from a
 * root downwards and records the device and inode of each when it is opened. Its descend and hold
 * change the stack, while verify compares the recorded identities with what the names lead to now.
 * Link refusals are recognised by ELOOP throughout, so the error code chosen when a folder fails
 * to open matters to HeldWay.
 */
#include "platform/directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/fault_injection.h"

namespace mirval::platform {
namespace {

// A handle that only anchors lookups: it needs search permission on the folder, not read.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Repeats a call interrupted by a signal; any other failure returns with errno still set for the
// caller. `mode` counts only with O_CREAT.
int open_retrying(int at, const char* name, int flags, unsigned mode = 0) {
  int fd;
  do {
    fd = ::openat(at, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// O_PATH with O_NOFOLLOW opens a link itself, so O_DIRECTORY then fails with ENOTDIR;
// tell a link (refused as such) from a file used as a folder.
IoError folder_open_error(int at, const char* name) {
  // Saved first, because the fstatat below may overwrite errno.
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

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
Directory::Directory(Directory&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

void Directory::close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the folder as given up, so the destructor cannot close the same number again after the
  // system has reused it for something else.
  fd_ = -1;
}

IoResult<Directory> Directory::open(const std::filesystem::path& path) {
  if (int error = fault::should_fail(fault::Op::Open, path)) return std::unexpected(os_error(error));
  // O_NOFOLLOW concerns only the last component: links in the folders above it are followed. A
  // relative path starts at the current working directory.
  int fd = open_retrying(AT_FDCWD, path.c_str(), kFolderFlags);
  if (fd < 0) return std::unexpected(folder_open_error(AT_FDCWD, path.c_str()));
  return Directory(fd, path);
}

IoResult<Directory> Directory::open_folder(std::string_view name) const {
  if (int error = injected_fault(fault::Op::Open, name)) return std::unexpected(os_error(error));
  // The system call needs a terminating null, which a string_view does not promise; the other
  // methods copy their names for the same reason.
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

IoResult<Metadata> Directory::entry_target_metadata(std::string_view name) const {
  if (int error = injected_fault(fault::Op::Metadata, name)) return std::unexpected(os_error(error));
  const std::string text(name);
  struct ::stat st {};
  if (::fstatat(fd_, text.c_str(), &st, 0) != 0) return std::unexpected(last_os_error());
  return metadata_from_stat(st);
}

IoResult<Metadata> Directory::metadata() const {
  struct ::stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(last_os_error());
  return metadata_from_stat(st);
}

IoResult<File> Directory::open_file_read(std::string_view name) const {
  if (int error = injected_fault(fault::Op::Open, name)) return std::unexpected(os_error(error));
  const std::string text(name);
  // Without O_PATH the kernel itself answers ELOOP for a link, so folder_open_error is not needed
  // here.
  int fd = open_retrying(fd_, text.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  return File(fd, path_ / name);
}

IoResult<File> Directory::create_file_new(std::string_view name, unsigned mode) const {
  if (int error = injected_fault(fault::Op::Open, name)) return std::unexpected(os_error(error));
  const std::string text(name);
  // O_EXCL makes the check and the creation one step, so two creators cannot both succeed. The
  // process umask still applies: 0644 under umask 077 gives 0600.
  int fd = open_retrying(fd_, text.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_os_error());
  return File(fd, path_ / name);
}

IoResult<void> Directory::create_folder(std::string_view name) const {
  if (int error = injected_fault(fault::Op::CreateDir, name)) return std::unexpected(os_error(error));
  const std::string text(name);
  if (::mkdirat(fd_, text.c_str(), 0755) != 0) return std::unexpected(last_os_error());
  return {};
}

IoResult<std::vector<DirEntry>> Directory::list() const { return list_directory_at(fd_, path_); }

IoResult<void> Directory::rename_entry(std::string_view from, std::string_view to, bool replace_existing) const {
  if (auto moved = move_entry(from, to, replace_existing); !moved) return moved;
  // The move has already happened here, so an error from the flush does not mean that `from` still
  // exists.
  return flush();
}

IoResult<void> Directory::move_entry(std::string_view from, std::string_view to, bool replace_existing) const {
  // The fault is looked up under the target name, not the source.
  if (int error = injected_fault(fault::Op::Rename, to)) return std::unexpected(os_error(error));
  const std::string source(from);
  const std::string target(to);
  if (replace_existing) {
    if (::renameat(fd_, source.c_str(), fd_, target.c_str()) != 0) return std::unexpected(last_os_error());
  } else if (::renameat2(fd_, source.c_str(), fd_, target.c_str(), RENAME_NOREPLACE) != 0) {
    // Only EINVAL leads to the fallback; a taken target gives EEXIST and is returned as it is.
    if (errno != EINVAL) return std::unexpected(last_os_error());
    // File systems without RENAME_NOREPLACE: a hard link fails on an existing target.
    if (::linkat(fd_, source.c_str(), fd_, target.c_str(), 0) != 0) return std::unexpected(last_os_error());
    // Linking comes first so that the file has a name at every moment; the old one goes only after
    // the new one exists.
    if (::unlinkat(fd_, source.c_str(), 0) != 0) return std::unexpected(last_os_error());
  }
  return {};
}

IoResult<void> Directory::remove_file(std::string_view name) const {
  if (int error = injected_fault(fault::Op::Unlink, name)) return std::unexpected(os_error(error));
  const std::string text(name);
  if (::unlinkat(fd_, text.c_str(), 0) != 0) return std::unexpected(last_os_error());
  return {};
}

IoResult<void> Directory::remove_folder(std::string_view name) const {
  if (int error = injected_fault(fault::Op::RemoveDir, name)) return std::unexpected(os_error(error));
  const std::string text(name);
  if (::unlinkat(fd_, text.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(last_os_error());
  return {};
}

IoResult<void> Directory::flush() const { return flush_directory_at(fd_, path_); }

IoResult<void> Directory::flush_volume() const {
  if (int error = fault::should_fail(fault::Op::Flush, path_)) return std::unexpected(os_error(error));
  // The held handle only anchors lookups; syncfs needs one opened for reading.
  const int fd = open_retrying(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  const int rc = ::syncfs(fd);
  // Saved before close, which may change errno.
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(os_error(saved));
  return {};
}

IoResult<std::uint64_t> Directory::free_bytes() const {
  if (int error = fault::should_fail(fault::Op::Statvfs, path_)) return std::unexpected(os_error(error));
  struct statvfs st {};
  if (::fstatvfs(fd_, &st) != 0) return std::unexpected(last_os_error());
  // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 give 4,096,000. The cast comes
  // first so that the product is computed in 64 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

HeldWay::Result<HeldWay::Held> HeldWay::hold_folder(Directory folder, std::string name) {
  // The identity is read from the open handle, not from the name, so it belongs to the folder
  // really held even if the name has changed since.
  auto meta = folder.metadata();
  if (!meta) return std::unexpected(Failure{folder.path(), meta.error()});
  return Held{std::move(name), std::move(folder), meta->device, meta->inode};
}

HeldWay::Result<HeldWay> HeldWay::open(const std::filesystem::path& root) {
  auto opened = Directory::open(root);
  if (!opened) return std::unexpected(Failure{root, opened.error(), opened.error().code == ELOOP});
  auto held = hold_folder(std::move(*opened), {});
  if (!held) return std::unexpected(held.error());
  HeldWay way;
  way.root_ = std::move(*held);
  return way;
}

HeldWay::Result<Metadata> HeldWay::examine(std::string_view name) const {
  const Directory& parent = folder();
  auto meta = parent.entry_metadata(name);
  if (!meta) return std::unexpected(Failure{parent.path() / name, meta.error()});
  if (meta->is_reparse_point()) return std::unexpected(Failure{parent.path() / name, os_error(ELOOP), true});
  return *meta;
}

HeldWay::Result<void> HeldWay::descend(std::string_view name, bool create) {
  // This may refer into `folders_`, so it must not be used after the push_back at the end, which
  // can move the elements.
  const Directory& parent = folder();
  auto meta = examine(name);
  if (!meta) {
    // Only a missing entry may be created; a link or any other error ends the descent even with
    // `create`.
    if (!create || meta.error().link || meta.error().error.kind != ErrorKind::NotFound) return std::unexpected(meta.error());
    // A folder that appeared since it was examined (another install of this process making
    // the same folder) is taken as it is: the open below refuses a link or a file there.
    if (auto made = parent.create_folder(name); !made && made.error().code != EEXIST) {
      return std::unexpected(Failure{parent.path() / name, made.error()});
    }
  }
  auto opened = parent.open_folder(name);
  if (!opened) return std::unexpected(Failure{parent.path() / name, opened.error(), opened.error().code == ELOOP});
  auto held = hold_folder(std::move(*opened), std::string(name));
  if (!held) return std::unexpected(held.error());
  // Reached only when every step succeeded, so a failed descend leaves the stack as it was, though
  // a folder created above stays on disk.
  folders_.push_back(std::move(*held));
  return {};
}

void HeldWay::keep(std::size_t depth) {
  // Erasing closes the folders through their destructors. With a/b/c held, keep(1) leaves only a;
  // a depth at or beyond the current one changes nothing.
  if (depth < folders_.size()) folders_.erase(folders_.begin() + static_cast<std::ptrdiff_t>(depth), folders_.end());
}

HeldWay::Result<void> HeldWay::hold(std::string_view path) {
  std::size_t depth = 0;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    // With a/b/c held and a/d asked for, a matches, b differs from d, so b and c are dropped and d
    // is opened below a. Names alone are compared here; whether they still lead to the same
    // folders is for verify to tell.
    if (depth < folders_.size() && folders_[depth].name != name) keep(depth);
    if (depth == folders_.size()) {
      if (auto down = descend(name, false); !down) return down;
    }
    ++depth;
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
  }
  // Drops what lies deeper than the path: a/b held and a asked for leaves a, and an empty path
  // leaves the root alone.
  keep(depth);
  return {};
}

void HeldWay::hold_deepest_only() {
  // The root is then the deepest folder and has to stay open.
  if (folders_.empty()) return;
  root_.folder.close();
  for (std::size_t i = 0; i + 1 < folders_.size(); ++i) folders_[i].folder.close();
}

HeldWay::Result<void> HeldWay::verify() const {
  // The root was reached by its path, so its path is examined again (the folders above it
  // are the user's choice, not the launcher's to guard).
  auto root_meta = symlink_metadata(root_.folder.path());
  if (!root_meta) return std::unexpected(Failure{root_.folder.path(), root_meta.error()});
  if (root_meta->is_reparse_point()) return std::unexpected(Failure{root_.folder.path(), os_error(ELOOP), true});
  // Both numbers are needed, as an inode number is unique only within one file system.
  auto same = [](const Metadata& meta, const Held& held) { return meta.device == held.device && meta.inode == held.inode; };
  if (!same(*root_meta, root_)) return std::unexpected(Failure{root_.folder.path(), os_error(ESTALE)});
  // A folder given up is opened again, below the one before it and never through a link,
  // and must be the one held before: the walk then stands on the very folders held.
  auto reopen = [&same](const Held& held, IoResult<Directory> opened) -> Result<Directory> {
    if (!opened) return std::unexpected(Failure{held.folder.path(), opened.error(), opened.error().code == ELOOP});
    // Checked again on the opened handle, since the name may have changed between the look at the
    // entry and the opening.
    auto meta = opened->metadata();
    if (!meta) return std::unexpected(Failure{held.folder.path(), meta.error()});
    if (!same(*meta, held)) return std::unexpected(Failure{held.folder.path(), os_error(ESTALE)});
    return std::move(*opened);
  };
  // Declared outside the loop because `parent` points to it from one round to the next.
  Directory reopened;  // the last folder on the way opened again
  const Directory* parent = &root_.folder;
  if (!root_.folder.is_open()) {
    auto root = reopen(root_, Directory::open(root_.folder.path()));
    if (!root) return std::unexpected(root.error());
    reopened = std::move(*root);
    parent = &reopened;
  }
  for (const Held& held : folders_) {
    auto meta = parent->entry_metadata(held.name);
    if (!meta) return std::unexpected(Failure{held.folder.path(), meta.error()});
    if (meta->is_reparse_point()) return std::unexpected(Failure{held.folder.path(), os_error(ELOOP), true});
    // Another folder put in its place: the held one is no longer on the way.
    if (!same(*meta, held)) return std::unexpected(Failure{held.folder.path(), os_error(ESTALE)});
    if (held.folder.is_open()) {
      parent = &held.folder;
      continue;
    }
    auto next = reopen(held, parent->open_folder(held.name));
    if (!next) return std::unexpected(next.error());
    // The assignment closes the folder above, which is no longer needed once the next one has been
    // opened through it.
    reopened = std::move(*next);
    parent = &reopened;
  }
  return {};
}

}  // namespace mirval::platform
