#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace mirval {

inline constexpr std::string_view kDataFolderName = "MIRVAL-Korund-Prototype";

// The start of the error text when no per-user local application-data folder can be found:
// neither LOCALAPPDATA nor XDG_DATA_HOME is an absolute path, and the user has no home folder.
inline constexpr std::string_view kNoDataHome = "Не найдена папка для данных лаунчера (LOCALAPPDATA, XDG_DATA_HOME, HOME)";

// The launcher's data folder (not created): kDataFolderName in the per-user local
// application-data folder (platform::local_app_data_folder), or kNoDataHome and the
// system's detail.
std::expected<std::filesystem::path, std::string> data_folder();

// The data folder, created with its parents on every call (never cached); data_folder's
// error or the operating system's text on failure.
std::expected<std::filesystem::path, std::string> data_dir();

// A folder of the data folder ("locks", "cache", ...), created with its parents when
// missing; data_folder's error or the operating system's text on failure.
std::expected<std::filesystem::path, std::string> data_subfolder(std::string_view name);

// The account store's folder, "accounts" in the data folder; not created here.
std::expected<std::filesystem::path, std::string> accounts_store_dir();

}  // namespace mirval
