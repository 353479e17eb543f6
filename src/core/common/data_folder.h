#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace mirval {

inline constexpr std::string_view kDataFolderName = "MIRVAL-Korund-Prototype";

// The launcher's data folder under "LOCALAPPDATA" (not created), or "LOCALAPPDATA missing".
std::expected<std::filesystem::path, std::string> data_folder();

// The data folder, created with its parents on every call (never cached); "LOCALAPPDATA
// missing" or the operating system's text on failure.
std::expected<std::filesystem::path, std::string> data_dir();

// A folder of the data folder ("locks", "cache", ...), created with its parents when
// missing; "LOCALAPPDATA missing" or the operating system's text on failure.
std::expected<std::filesystem::path, std::string> data_subfolder(std::string_view name);

// The account store's folder, "accounts" in the data folder; not created here.
std::expected<std::filesystem::path, std::string> accounts_store_dir();

}  // namespace mirval
