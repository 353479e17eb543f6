/*
 * Turns a client folder into its record key by resolving the path to canonical form and hashing
 * that text; a path that fails to resolve returns the error.
 */
#include "core/client_files/client_folder_key.h"

#include "core/common/sha256.h"
#include "platform/file_system.h"

namespace mirval {

std::string folder_key_of_canonical(const std::filesystem::path& canonical) { return sha256_hex(canonical.native()); }

platform::IoResult<std::string> client_folder_key(const std::filesystem::path& client_folder) {
  auto canonical = platform::canonical_path(client_folder);
  if (!canonical) return std::unexpected(canonical.error());
  return folder_key_of_canonical(*canonical);
}

}  // namespace mirval
