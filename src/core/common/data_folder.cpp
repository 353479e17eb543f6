#include "core/common/data_folder.h"

#include <cstdlib>

#include "platform/file_system.h"

namespace mirval {

std::expected<std::filesystem::path, std::string> data_folder() {
  const char* base = std::getenv("LOCALAPPDATA");
  if (!base) return std::unexpected(std::string("LOCALAPPDATA missing"));
  return std::filesystem::path(base) / kDataFolderName;
}

std::expected<std::filesystem::path, std::string> data_subfolder(std::string_view name) {
  auto base = data_folder();
  if (!base) return base;
  std::filesystem::path folder = *base / name;
  if (auto made = platform::create_dirs(folder); !made) return std::unexpected(platform::io_error_text(made.error()));
  return folder;
}

}  // namespace mirval
