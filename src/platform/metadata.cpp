#include "platform/metadata.h"

#include <sys/stat.h>

#include "platform/fault_injection.h"

namespace mirval::platform {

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
  m.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  m.device = st.st_dev;
  m.inode = st.st_ino;
  m.mode = st.st_mode & 07777;
  m.owner = st.st_uid;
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

}  // namespace

IoResult<Metadata> symlink_metadata(const std::filesystem::path& path) { return stat_with(path, false); }
IoResult<Metadata> metadata(const std::filesystem::path& path) { return stat_with(path, true); }

}  // namespace mirval::platform
