#pragma once

// The per-user folders of a Linux desktop that stand in for the Windows known folders, by
// the XDG base-directory rule: a folder variable counts only when it holds an absolute path
// (an empty or relative one is ignored), and each falls back to a folder in the user's home.

#include <filesystem>
#include <string_view>

#include "platform/io_error.h"

namespace mirval::platform {

// The user's home folder: HOME when absolute, else the account database's home folder of
// the effective user. ENOENT when neither gives an absolute path.
IoResult<std::filesystem::path> home_folder();

// `variable` (such as "XDG_CONFIG_HOME") when absolute, else `under_home` (such as ".config")
// in the home folder.
IoResult<std::filesystem::path> base_folder(const char* variable, std::string_view under_home);

// The per-user local application-data folder (Windows' LOCALAPPDATA): LOCALAPPDATA when
// absolute, else XDG_DATA_HOME when absolute, else ".local/share" in the home folder.
IoResult<std::filesystem::path> local_app_data_folder();

}  // namespace mirval::platform
