#pragma once

#include <filesystem>
#include <string>

#include "platform/io_error.h"

namespace mirval {

// The key that names a client folder's records (its lock, caches, plans): the SHA-256,
// in 64 lower-case hexadecimal digits, of the folder's canonical path text. Every way of
// writing one folder gives the same key; the folder must exist.
platform::IoResult<std::string> client_folder_key(const std::filesystem::path& client_folder);

// The key of a path that is already canonical.
std::string folder_key_of_canonical(const std::filesystem::path& canonical);

}  // namespace mirval
