/*
 * Carries out path, move, folder and volume operations and hands failures back as values. The
 * changing operations ask the fault table before their own system call, so a fault injected for
 * that call leaves its target as it was. Both moves finish by syncing the target's folder through
 * `sync_folder`, and the listings share `each_entry`, which feeds a visitor until the folder ends
 * or the visitor declines. Those helpers take a starting descriptor, so one body serves both plain
 * paths and held folders.
 */
#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/fault_injection.h"

namespace mirval::platform {

IoResult<fs::path> canonical_path(const fs::path& path) {
  if (path.empty()) return std::unexpected(os_error(ENOENT));
  // Given a null buffer, realpath allocates the result with malloc, so it has to be released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(last_os_error());
  return fs::path(resolved.get());
}

IoResult<fs::path> absolute_path(const fs::path& path) {
  if (path.empty()) return std::unexpected(custom_error(ErrorKind::InvalidInput, "cannot make an empty path absolute"));
  if (path.is_absolute()) return path;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  // Only joins the two: "../b" under "/a" becomes "/a/../b". Dropping the ".." by text alone could
  // name another place when "a" is a link.
  return cwd / path;
}

namespace {

// Syncs the folder `name` opened relative to `at` (AT_FDCWD or a held folder).
IoResult<void> sync_folder(int at, const char* name, const fs::path& dir) {
  if (int error = fault::should_fail(fault::Op::Flush, dir)) return std::unexpected(os_error(error));
  int fd;
  do {
    fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_os_error());
  int rc = ::fsync(fd);
  // Saved at once, because the close that follows may overwrite errno.
  int saved = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(os_error(saved));
  return {};
}

}  // namespace

// A bare file name such as "a.txt" has an empty parent path, which here means the current folder.
IoResult<void> flush_directory(const fs::path& dir) { return sync_folder(AT_FDCWD, dir.empty() ? "." : dir.c_str(), dir); }

// The held handle may only anchor lookups; "." below it is that same folder, opened for
// reading, whatever its path leads to by now.
IoResult<void> flush_directory_at(int folder, const fs::path& dir) { return sync_folder(folder, ".", dir); }

// The fault is matched against the target, not the source. An error from the final flush means the
// move has happened but may not be durable, so a caller must not take every error as "nothing
// moved".
IoResult<void> rename_over(const fs::path& from, const fs::path& to) {
  if (int error = fault::should_fail(fault::Op::Rename, to)) return std::unexpected(os_error(error));
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_os_error());
  return flush_directory(to.parent_path());
}

IoResult<void> move_no_replace(const fs::path& from, const fs::path& to) {
  if (int error = fault::should_fail(fault::Op::Rename, to)) return std::unexpected(os_error(error));
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    // Only EINVAL leads to the fallback; an existing target gives EEXIST and is returned from
    // here.
    if (errno != EINVAL) return std::unexpected(last_os_error());
    // File systems without RENAME_NOREPLACE: a hard link fails on an existing target.
    if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(last_os_error());
    // Unlinking comes after linking so that the file has a name at every moment.
    if (::unlink(from.c_str()) != 0) return std::unexpected(last_os_error());
  }
  return flush_directory(to.parent_path());
}

IoResult<void> remove_file(const fs::path& path) {
  if (int error = fault::should_fail(fault::Op::Unlink, path)) return std::unexpected(os_error(error));
  if (::unlink(path.c_str()) != 0) return std::unexpected(last_os_error());
  return {};
}

IoResult<void> remove_dir(const fs::path& path) {
  if (int error = fault::should_fail(fault::Op::RemoveDir, path)) return std::unexpected(os_error(error));
  if (::rmdir(path.c_str()) != 0) return std::unexpected(last_os_error());
  return {};
}

IoResult<void> create_dir(const fs::path& path, bool exist_ok) {
  if (int error = fault::should_fail(fault::Op::CreateDir, path)) return std::unexpected(os_error(error));
  if (::mkdir(path.c_str(), 0755) == 0) return {};
  // Kept because the `metadata` call below may change errno, and the caller should get mkdir's own
  // error. EEXIST is also what mkdir gives when a plain file has the name, hence the check that a
  // folder is there.
  int saved = errno;
  if (saved == EEXIST && exist_ok) {
    auto meta = metadata(path);
    if (meta && meta->is_dir()) return {};
  }
  return std::unexpected(os_error(saved));
}

// Works upwards until it meets an existing folder, then creates on the way back. For "a/b/c" with
// only "a" present, the calls go c, b, a, and then "a/b" and "a/b/c" are made. A failure part way
// leaves the levels already created.
IoResult<void> create_dirs(const fs::path& path) {
  if (path.empty()) return {};
  auto meta = metadata(path);
  if (meta && meta->is_dir()) return {};
  // The root is its own parent, so without the second test the recursion would not end there.
  if (path.has_parent_path() && path.parent_path() != path) {
    if (auto parent = create_dirs(path.parent_path()); !parent) return parent;
  }
  // An existing folder is accepted because another process may have created it since the check,
  // and because "a/b/" has the parent "a/b", which has just been made.
  return create_dir(path, true);
}

namespace {

FileType type_of_dirent(unsigned char d_type, int folder, const char* name) {
  switch (d_type) {
    case DT_REG:
      return FileType::Regular;
    case DT_DIR:
      return FileType::Directory;
    case DT_LNK:
      return FileType::Symlink;
    // Some file systems do not fill in the type, so it is looked up by name. Links are not
    // followed, which keeps them reported as links; an entry that cannot be examined becomes
    // `Other`.
    case DT_UNKNOWN: {
      struct ::stat st {};
      return ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? metadata_from_stat(st).type : FileType::Other;
    }
    default:
      return FileType::Other;
  }
}

// Lists the folder `name` opened relative to `at` (AT_FDCWD or a held folder).
template <class Visit>
IoResult<void> each_entry(int at, const char* name, const fs::path& dir, Visit&& visit) {
  if (int error = fault::should_fail(fault::Op::List, dir)) return std::unexpected(os_error(error));
  int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  // On success the stream owns `fd` and closedir closes it; on failure it is still ours to close.
  // `fd` stays usable for the lookups below while the stream is open.
  DIR* handle = ::fdopendir(fd);
  if (!handle) {
    int saved = errno;
    ::close(fd);
    return std::unexpected(os_error(saved));
  }
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> guard(handle);
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    dirent* entry = ::readdir(handle);
    if (!entry) {
      if (errno != 0) return std::unexpected(last_os_error());
      return {};
    }
    std::string_view entry_name(entry->d_name);
    if (entry_name == "." || entry_name == "..") continue;
    // A visitor that returns false ends the listing early, and that counts as success.
    if (!visit(DirEntry{std::string(entry_name), type_of_dirent(entry->d_type, fd, entry->d_name)})) return {};
  }
}

IoResult<std::vector<DirEntry>> all_entries(int at, const char* name, const fs::path& dir) {
  std::vector<DirEntry> entries;
  auto done = each_entry(at, name, dir, [&](DirEntry entry) {
    entries.push_back(std::move(entry));
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return entries;
}

}  // namespace

IoResult<std::vector<DirEntry>> list_directory(const fs::path& dir) { return all_entries(AT_FDCWD, dir.c_str(), dir); }

// Opening "." gives a descriptor with its own position, so listing neither depends on nor moves
// that of `folder`.
IoResult<std::vector<DirEntry>> list_directory_at(int folder, const fs::path& dir) { return all_entries(folder, ".", dir); }

IoResult<std::optional<DirEntry>> first_directory_entry(const fs::path& dir) {
  std::optional<DirEntry> first;
  auto done = each_entry(AT_FDCWD, dir.c_str(), dir, [&](DirEntry entry) {
    first = std::move(entry);
    // One entry is enough, so a large folder is not read to its end. An empty folder never calls
    // the visitor and leaves `first` without a value.
    return false;
  });
  if (!done) return std::unexpected(done.error());
  return first;
}

IoResult<std::uint64_t> free_bytes(const fs::path& path) {
  if (int error = fault::should_fail(fault::Op::Statvfs, path)) return std::unexpected(os_error(error));
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(last_os_error());
  // `f_bavail` counts blocks open to unprivileged users, in units of `f_frsize`: 1000 blocks of
  // 4096 bytes give 4096000. The cast comes first so that the product is computed in 64 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// The system clock can be set back, so a later call may give a smaller value; differences are no
// reliable measure of elapsed time.
std::int64_t now_unix_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace mirval::platform
