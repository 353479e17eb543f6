#pragma once

// The launcher's settings and their file, "settings.json" in the data folder. The store
// keeps no state: every call reads or writes the file and returns. Callers run one at a
// time (the user-interface thread, or the start-up migration before the window opens):
// the temporary file has a fixed name.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/launch/language.h"

namespace mirval::settings {

inline constexpr std::string_view kSettingsFileName = "settings.json";
// The largest settings file read or written.
inline constexpr std::uint64_t kMaxSettingsBytes = 1'048'576;

// The settings as the program holds them.
struct LauncherSettings {
  std::string server = "2";  // "2", "1" or "26"
  std::optional<std::filesystem::path> client;
  std::optional<std::filesystem::path> manifest;
  std::optional<std::filesystem::path> overlay;
  bool client_acknowledged = false;
  bool online = true;
  bool check_on_startup = true;
  bool auto_download = true;
  bool accounts_form_collapsed = false;
  launch::Language language = launch::Language::Russian;

  bool operator==(const LauncherSettings&) const = default;
};

LauncherSettings default_settings();

// What became of the file on a load.
enum class SettingsFile {
  Absent,       // no file (or no data folder): the defaults, no failure
  Loaded,       // read and used
  SetAside,     // damaged and renamed to "settings.json.bad-<ns>": the defaults, a failure text
  LeftInPlace,  // could not be read or used and is still there: the defaults, a failure text
};

struct SettingsLoad {
  SettingsFile file = SettingsFile::Absent;
  LauncherSettings settings;  // as read when Loaded, the defaults otherwise
  std::string error;          // the failure text when SetAside or LeftInPlace, empty otherwise

  bool ok() const { return file == SettingsFile::Absent || file == SettingsFile::Loaded; }
};

// Reads "settings.json" in `data_folder`. At most 1,048,577 bytes are read; what is not a
// regular file is refused before any read and left alone. A file that is too large, does
// not parse or has another version is set aside ("Повреждены настройки, требуется
// диагностика", with the reader's cause when it does not parse). A stored path with a NUL
// fails the same way but stays in place. Any other read failure gives the system's text.
SettingsLoad load_settings(const std::filesystem::path& data_folder);

// Validates the settings, creates `data_folder` when missing and replaces "settings.json"
// in one step through "settings.tmp". Gives "Неизвестный сервер в настройках", "Путь
// настроек не в UTF-8", "Файл настроек слишком большой" or the system's text; the previous
// file stays untouched on every failure.
std::expected<void, std::string> write_settings(const std::filesystem::path& data_folder,
                                                const LauncherSettings& settings);

}  // namespace mirval::settings
