#include "core/common/data_folder.h"

#include <cstdlib>

#include "platform/file_system.h"

namespace mirval {

std::expected<std::filesystem::path, std::string> data_dir() {
  const char* base = std::getenv("LOCALAPPDATA");
  if (!base) return std::unexpected(std::string("LOCALAPPDATA missing"));
  std::filesystem::path folder = std::filesystem::path(base) / "MIRVAL-Korund-Prototype";
  if (auto created = platform::create_dirs(folder); !created) {
    return std::unexpected(platform::io_error_text(created.error()));
  }
  return folder;
}

std::expected<std::filesystem::path, std::string> accounts_store_dir() {
  auto data = data_dir();
  if (!data) return std::unexpected(data.error());
  return *data / "accounts";
}

}  // namespace mirval
