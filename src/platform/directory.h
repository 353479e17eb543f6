#pragma once

// A folder held open and reached without following links. Lookups below it go through the
// handle, so a folder on the way that is later replaced by a link cannot redirect them, and
// a walk over many files in few folders pays one lookup per file instead of one per path
// component.

#include <filesystem>
#include <string_view>

#include "platform/fault_injection.h"
#include "platform/file.h"
#include "platform/io_error.h"
#include "platform/metadata.h"

namespace mirval::platform {

class Directory {
 public:
  Directory() = default;
  ~Directory();
  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // Opens the folder at `path` itself. A link there fails as invalid input (ELOOP), like a
  // link at any folder opened below; a file there fails as not found (ENOTDIR), as a file
  // used as a folder does everywhere.
  static IoResult<Directory> open(const std::filesystem::path& path);

  // The folder `name` directly inside this one, with the same rules.
  IoResult<Directory> open_folder(std::string_view name) const;
  // Metadata of the entry `name` itself, never following a link.
  IoResult<Metadata> entry_metadata(std::string_view name) const;
  // Opens the file `name` for reading, refusing a link (ELOOP).
  IoResult<File> open_file_read(std::string_view name) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  Directory(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  // The fault a test injected for `name` here; 0 outside test builds, without building a path.
  int injected_fault(fault::Op op, std::string_view name) const;
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace mirval::platform
