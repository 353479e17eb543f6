#pragma once

// Folders of the launcher's data folder that the download side of the repair pipeline uses.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace mirval {

// "LOCALAPPDATA" joined with `relative` (for example "MIRVAL-Korund-Prototype/staging"),
// not yet created; "LOCALAPPDATA missing" when the variable is not set.
std::expected<std::filesystem::path, std::string> local_app_data_path(std::string_view relative);

inline constexpr std::string_view kStagingRelative = "MIRVAL-Korund-Prototype/staging";
inline constexpr std::string_view kDownloadsRelative = "MIRVAL-Korund-Prototype/downloads";
inline constexpr std::string_view kPendingRelative = "MIRVAL-Korund-Prototype/pending";

}  // namespace mirval
