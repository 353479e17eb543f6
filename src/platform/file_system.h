#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/io_error.h"
#include "platform/metadata.h"

namespace mirval::platform {

namespace fs = std::filesystem;

// The canonical absolute path, links resolved; fails for a missing path. Every spelling
// of one folder (trailing separator, "./", a linked route) gives the same text.
IoResult<fs::path> canonical_path(const fs::path& path);

// Makes `fs::path` absolute against the current directory without touching the file
// system. An empty path fails with "cannot make an empty path absolute".
IoResult<fs::path> absolute_path(const fs::path& path);

// Makes a folder's entries (a rename, a creation, a deletion) durable.
IoResult<void> flush_directory(const fs::path& dir);
// The same for the folder open as `folder` (a descriptor; `dir` names it in errors).
IoResult<void> flush_directory_at(int folder, const fs::path& dir);

// Moves `from` over `to` in one step (the old or the new file, never a mix) and makes the
// move durable by flushing the target's folder (MoveFileEx with REPLACE_EXISTING and
// WRITE_THROUGH).
IoResult<void> rename_over(const fs::path& from, const fs::path& to);

// Moves `from` to `to` only when `to` does not exist; an existing target fails at once
// with EEXIST. Durable like `rename_over`.
IoResult<void> move_no_replace(const fs::path& from, const fs::path& to);

IoResult<void> remove_file(const fs::path& path);
// Removes an empty folder; a non-empty one fails with ENOTEMPTY.
IoResult<void> remove_dir(const fs::path& path);
// Creates one folder level; an existing folder is not an error when `exist_ok`.
IoResult<void> create_dir(const fs::path& path, bool exist_ok = true);
// Creates the folder and every missing ancestor.
IoResult<void> create_dirs(const fs::path& path);

struct DirEntry {
  std::string name;  // raw bytes of the name
  FileType type = FileType::Other;
};
// The entries of a folder, without "." and "..". Link entries are reported as links.
IoResult<std::vector<DirEntry>> list_directory(const fs::path& dir);
// The entries of the folder open as `folder` (a descriptor; `dir` names it in errors).
IoResult<std::vector<DirEntry>> list_directory_at(int folder, const fs::path& dir);
// The first entry of a folder, or nothing when it is empty.
IoResult<std::optional<DirEntry>> first_directory_entry(const fs::path& dir);

// Bytes available to the calling user on the volume holding `path` (which must exist).
IoResult<std::uint64_t> free_bytes(const fs::path& path);

// Nanoseconds since the UNIX epoch from the system clock.
std::int64_t now_unix_ns();

}  // namespace mirval::platform
