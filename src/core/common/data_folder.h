#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace mirval {

// The launcher's per-user data folder: "MIRVAL-Korund-Prototype" in the folder named by
// LOCALAPPDATA, created with its parents on every call (never cached). Fails with
// "LOCALAPPDATA missing" when the variable is not set, or with the system's text when the
// folder cannot be created.
std::expected<std::filesystem::path, std::string> data_dir();

// The account store's folder, "accounts" in the data folder; not created here.
std::expected<std::filesystem::path, std::string> accounts_store_dir();

}  // namespace mirval
