#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>

#include <sys/stat.h>

#include "platform/io_error.h"

namespace mirval::platform {

enum class FileType { Regular, Directory, Symlink, Other };

// A file time at the file system's full range and precision: seconds since the UNIX epoch
// (negative before 1970) and nanoseconds within the second. File systems allow times that
// 64-bit nanoseconds cannot hold (before 1677 or after 2262).
struct FileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // 0 to 999,999,999

  auto operator<=>(const FileTime&) const = default;

  // Nanoseconds since the epoch when the time is not before it and the count fits 64 bits.
  std::optional<std::uint64_t> unix_ns() const;
  static FileTime from_unix_ns(std::uint64_t ns);
};

// What the launcher needs of a directory entry's metadata. `is_reparse_point` is the
// Windows attribute; on POSIX it stands for a symbolic link.
struct Metadata {
  FileType type = FileType::Other;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // last write, nanoseconds since the UNIX epoch (may be negative; saturates)
  FileTime modified_time;        // last write, exactly
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  unsigned mode = 0;
  unsigned owner = 0;
  unsigned group = 0;

  bool is_file() const { return type == FileType::Regular; }
  bool is_dir() const { return type == FileType::Directory; }
  bool is_reparse_point() const { return type == FileType::Symlink; }
};

// Metadata of the entry itself, never following a link.
IoResult<Metadata> symlink_metadata(const std::filesystem::path& path);
// Metadata of what the path leads to, following links.
IoResult<Metadata> metadata(const std::filesystem::path& path);

Metadata metadata_from_stat(const struct ::stat& st);

// Whether this process may open the entry for reading, judged from its permission bits
// against the process's user and groups, as opening it would judge (access control lists
// aside). Lets a walk that reads no content tell an unreadable file without opening it.
bool permits_reading(const Metadata& meta);
// The same for starting the file as a program.
bool permits_running(const Metadata& meta);

}  // namespace mirval::platform
