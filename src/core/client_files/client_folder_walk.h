#pragma once

// The client folder held open for a series of file checks. The root and the folders of the
// last file reached stay open, so files listed folder by folder cost one lookup each, and
// every folder on the way is opened without following a link: a folder replaced by a link
// after it was opened cannot redirect the lookups below it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/directory.h"
#include "platform/io_error.h"

namespace mirval {

class ClientFolderWalk {
 public:
  explicit ClientFolderWalk(std::filesystem::path root) : root_(std::move(root)) {}

  // The folder holding `path` (a relative path with "/" between non-empty components),
  // with every folder on the way opened without following links. A link on the way fails
  // as invalid input, a missing folder (or a file in a folder's place) as not found.
  platform::IoResult<const platform::Directory*> folder_of(std::string_view path);

  const std::filesystem::path& root() const { return root_; }

 private:
  void forget_from(std::size_t depth);

  std::filesystem::path root_;
  std::optional<platform::Directory> root_folder_;
  // The open folders below the root, outermost first, with their names.
  std::vector<std::pair<std::string, platform::Directory>> folders_;
};

}  // namespace mirval
