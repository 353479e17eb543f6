#pragma once

// A folder held open and reached without following links. Lookups below it go through the
// handle, so a folder on the way that is later replaced by a link cannot redirect them, and
// a walk over many files in few folders pays one lookup per file instead of one per path
// component.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/file.h"
#include "platform/file_system.h"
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
  // Metadata of what `name` leads to, following a link in its place (the folders on the
  // way are still the held ones).
  IoResult<Metadata> entry_target_metadata(std::string_view name) const;
  // Metadata of this folder itself: compared with an entry's, it tells whether a name
  // still leads to this folder.
  IoResult<Metadata> metadata() const;
  // Opens the file `name` for reading, refusing a link (ELOOP).
  IoResult<File> open_file_read(std::string_view name) const;
  // Creates the file `name` for writing; an existing entry, a link included, fails with
  // EEXIST, so nothing outside this folder is ever opened.
  IoResult<File> create_file_new(std::string_view name, unsigned mode = 0644) const;
  // Creates the folder `name` here (one level); an existing entry fails with EEXIST.
  IoResult<void> create_folder(std::string_view name) const;
  // The entries of this folder, without "." and ".."; link entries are reported as links.
  IoResult<std::vector<DirEntry>> list() const;
  // Moves the entry `from` of this folder to `to` in this folder in one step, then flushes
  // the folder. With `replace_existing` an existing `to` is replaced; without it an existing
  // `to` fails with EEXIST. A link named `to` is replaced itself, never followed.
  IoResult<void> rename_entry(std::string_view from, std::string_view to, bool replace_existing) const;
  // The same move without the flush, for callers that move many entries and flush each
  // folder once afterwards.
  IoResult<void> move_entry(std::string_view from, std::string_view to, bool replace_existing) const;
  // Removes the file (or link) `name`; a folder fails with EISDIR.
  IoResult<void> remove_file(std::string_view name) const;
  // Removes the empty folder `name`; a non-empty one fails with ENOTEMPTY, a link with ENOTDIR.
  IoResult<void> remove_folder(std::string_view name) const;
  // Makes this folder's entries (a rename, a creation, a deletion) durable.
  IoResult<void> flush() const;
  // Makes every write so far to files on this folder's volume durable: one call in place of
  // a flush per file after many files were written there.
  IoResult<void> flush_volume() const;
  // Bytes available to the calling user on this folder's volume.
  IoResult<std::uint64_t> free_bytes() const;

  const std::filesystem::path& path() const { return path_; }
  // Whether the folder is held open; `close` gives it up and keeps its path for messages.
  bool is_open() const { return fd_ >= 0; }
  void close();

 private:
  Directory(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  // The fault a test injected for `name` here; 0 outside test builds, without building a path.
  int injected_fault(fault::Op op, std::string_view name) const;
  int fd_ = -1;
  std::filesystem::path path_;
};

// Folders held open from a root down a relative path, each opened below the one before it
// without following a link. Whatever happens to the names on the way later, acting through
// the deepest folder acts in that folder; `verify` tells whether the names still lead to the
// held folders, so a folder swapped for a link is found, not followed.
class HeldWay {
 public:
  // Where the way broke: the path of the entry at fault, the error, and whether that entry
  // is a link (the stand-in for a reparse point).
  struct Failure {
    std::filesystem::path path;
    IoError error;
    bool link = false;
  };
  template <class T>
  using Result = std::expected<T, Failure>;

  // Holds the folder `root` itself; a link there is refused.
  static Result<HeldWay> open(const std::filesystem::path& root);

  // Goes down into the folder `name` below the deepest held folder. With `create` a missing
  // folder is created first (one level; one that another thread creates meanwhile is taken
  // as found). A link there is refused, a file as not a folder.
  Result<void> descend(std::string_view name, bool create);
  // Gives up the held folders below the first `depth` ones under the root.
  void keep(std::size_t depth);
  // Closes every held folder but the deepest, keeping each one's name and identity: a way
  // kept for long then costs one descriptor whatever its depth, and `verify` opens the
  // folders above the deepest again one by one from the root, never more than two at once.
  // Only `folder`, `verify` and `examine` are used after it.
  void hold_deepest_only();
  // Holds exactly the folders of `folder` ("/"-separated, empty for the root), keeping the
  // ones already held that it shares.
  Result<void> hold(std::string_view folder);

  // The number of folders held below the root, and the name of the one at `index`.
  std::size_t depth() const { return folders_.size(); }
  const std::string& name(std::size_t index) const { return folders_[index].name; }
  // The deepest held folder (the root when none below it is held).
  const Directory& folder() const { return folders_.empty() ? root_.folder : folders_.back().folder; }

  // Proves that every held folder is still where its name is: the root's path and each
  // name below it lead to the very folder held, and none of them is a link. A folder put in
  // the place of a held one fails with ESTALE. Folders given up by `hold_deepest_only` are
  // opened again below the one before, without following a link, and must be the very
  // folders held before.
  Result<void> verify() const;
  // The entry `name` of the deepest folder: its metadata, refusing a link.
  Result<Metadata> examine(std::string_view name) const;

 private:
  struct Held {
    std::string name;
    Directory folder;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
  };
  static Result<Held> hold_folder(Directory folder, std::string name);

  Held root_;
  std::vector<Held> folders_;
};

}  // namespace mirval::platform
