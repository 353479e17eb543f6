/*
 * Resolves a relative path against an environment variable read anew on each call; a null value is
 * refused before a path is built.
 */
#include "core/repair/downloads/data_paths.h"

#include <cstdlib>

namespace mirval {

std::expected<std::filesystem::path, std::string> local_app_data_path(std::string_view relative) {
  const char* base = std::getenv("LOCALAPPDATA");
  if (base == nullptr) return std::unexpected(std::string("LOCALAPPDATA missing"));
  return std::filesystem::path(base) / std::filesystem::path(std::string(relative));
}

}  // namespace mirval
