#pragma once

#include <cstdint>
#include <filesystem>

#include <sys/stat.h>

#include "platform/io_error.h"

namespace mirval::platform {

enum class FileType { Regular, Directory, Symlink, Other };

// What the launcher needs of a directory entry's metadata. `is_reparse_point` is the
// Windows attribute; on POSIX it stands for a symbolic link.
struct Metadata {
  FileType type = FileType::Other;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // last write, nanoseconds since the UNIX epoch (may be negative)
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  unsigned mode = 0;
  unsigned owner = 0;

  bool is_file() const { return type == FileType::Regular; }
  bool is_dir() const { return type == FileType::Directory; }
  bool is_reparse_point() const { return type == FileType::Symlink; }
};

// Metadata of the entry itself, never following a link.
IoResult<Metadata> symlink_metadata(const std::filesystem::path& path);
// Metadata of what the path leads to, following links.
IoResult<Metadata> metadata(const std::filesystem::path& path);

Metadata metadata_from_stat(const struct ::stat& st);

}  // namespace mirval::platform
