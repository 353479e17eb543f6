#include "core/client_files/client_folder_walk.h"

namespace mirval {

void ClientFolderWalk::forget_from(std::size_t depth) {
  folders_.erase(folders_.begin() + static_cast<std::ptrdiff_t>(depth), folders_.end());
}

platform::IoResult<const platform::Directory*> ClientFolderWalk::folder_of(std::string_view path) {
  if (!root_folder_) {
    // A failure is not kept: the root may appear later in the series.
    auto opened = platform::Directory::open(root_);
    if (!opened) return std::unexpected(opened.error());
    root_folder_ = std::move(*opened);
  }
  // Keep the open folders that the path shares, then open the rest of its folders.
  std::size_t depth = 0;
  std::size_t start = 0;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', start)) {
    const std::string_view name = path.substr(start, slash - start);
    if (depth < folders_.size() && folders_[depth].first != name) forget_from(depth);
    if (depth == folders_.size()) {
      const platform::Directory& parent = depth == 0 ? *root_folder_ : folders_.back().second;
      auto opened = parent.open_folder(name);
      if (!opened) return std::unexpected(opened.error());
      folders_.emplace_back(std::string(name), std::move(*opened));
    }
    ++depth;
    start = slash + 1;
  }
  forget_from(depth);
  return depth == 0 ? &*root_folder_ : &folders_.back().second;
}

}  // namespace mirval
