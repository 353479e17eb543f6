/*
 * Turns a stat result into Metadata and judges access from it. Both path lookups go through one
 * helper that differs only in following links, then through the conversion that is also open to
 * callers holding a stat of their own. The permission checks make no file access: they compare the
 * stored mode, owner and group with this process's identity, which is read on first use and kept.
 */
#include "platform/metadata.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "platform/fault_injection.h"

namespace mirval::platform {

std::optional<std::uint64_t> FileTime::unix_ns() const {
  if (seconds < 0) return std::nullopt;
  std::uint64_t ns = 0;
  // The last time that fits is 18,446,744,073 s with 709,551,615 ns; one nanosecond more gives
  // nullopt.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(seconds), std::uint64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, std::uint64_t{nanoseconds}, &ns)) {
    return std::nullopt;
  }
  return ns;
}

FileTime FileTime::from_unix_ns(std::uint64_t ns) {
  return FileTime{static_cast<std::int64_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

Metadata metadata_from_stat(const struct ::stat& st) {
  Metadata m;
  if (S_ISREG(st.st_mode)) {
    m.type = FileType::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    m.type = FileType::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    m.type = FileType::Symlink;
  }
  m.size = static_cast<std::uint64_t>(st.st_size);
  m.modified_time = FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(m.modified_time.seconds, std::int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, std::int64_t{st.st_mtim.tv_nsec}, &ns)) {
    // The sign of the seconds picks the end to saturate at: 9,223,372,037 s overflows the
    // multiplication and becomes the maximum.
    ns = m.modified_time.seconds < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  m.modified_ns = ns;
  m.device = st.st_dev;
  m.inode = st.st_ino;
  // Keeps the permission, set-id and sticky bits; the file type bits are dropped, so 0100644
  // becomes 0644.
  m.mode = st.st_mode & 07777;
  m.owner = st.st_uid;
  m.group = st.st_gid;
  return m;
}

namespace {

IoResult<Metadata> stat_with(const std::filesystem::path& path, bool follow) {
  if (int error = fault::should_fail(fault::Op::Metadata, path)) return std::unexpected(os_error(error));
  struct ::stat st {};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::unexpected(last_os_error());
  return metadata_from_stat(st);
}

bool in_my_groups(unsigned group) {
  // The groups are read once: a launcher never changes them.
  static const std::vector<gid_t> groups = [] {
    // The first call only counts the groups; a failure (-1) becomes an empty list.
    std::vector<gid_t> list(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    const int count = list.empty() ? 0 : ::getgroups(static_cast<int>(list.size()), list.data());
    list.resize(static_cast<std::size_t>(std::max(count, 0)));
    // getgroups may leave out the effective group, so it is added; a duplicate does not affect the
    // search.
    list.push_back(::getegid());
    return list;
  }();
  return std::find(groups.begin(), groups.end(), static_cast<gid_t>(group)) != groups.end();
}

}  // namespace

bool permits_reading(const Metadata& meta) {
  // Read once, like the groups: the launcher never changes its user.
  static const uid_t me = ::geteuid();
  if (me == 0) return true;
  // The first class that matches decides alone: an owner facing mode 0044 is refused, though
  // everyone else may read.
  if (meta.owner == me) return (meta.mode & S_IRUSR) != 0;
  if (in_my_groups(meta.group)) return (meta.mode & S_IRGRP) != 0;
  return (meta.mode & S_IROTH) != 0;
}

bool permits_running(const Metadata& meta) {
  static const uid_t me = ::geteuid();
  // The superuser may run a file that anyone may run.
  if (me == 0) return (meta.mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  if (meta.owner == me) return (meta.mode & S_IXUSR) != 0;
  if (in_my_groups(meta.group)) return (meta.mode & S_IXGRP) != 0;
  return (meta.mode & S_IXOTH) != 0;
}

IoResult<Metadata> symlink_metadata(const std::filesystem::path& path) { return stat_with(path, false); }
IoResult<Metadata> metadata(const std::filesystem::path& path) { return stat_with(path, true); }

}  // namespace mirval::platform
