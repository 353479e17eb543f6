/*
 * Turns settings.json into the program's settings and back. Loading reads the file under a size
 * limit, parses it into a record whose paths are still text, checks the version, then converts
 * paths, server and language. Damaged content moves the file aside, while other read errors leave
 * it where it is; both give the defaults with an error text. Saving checks and serialises the
 * settings in memory before it replaces the file. Both directions must agree on field names,
 * version and size limit.
 */
#include "core/settings/settings_store.h"

#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "core/common/strict_json.h"
#include "core/common/unicode.h"
#include "core/common/whole_file.h"
#include "platform/file.h"
#include "platform/file_system.h"

namespace mirval::settings {
namespace {

namespace fs = std::filesystem;
using platform::ErrorKind;

constexpr std::string_view kDamaged = "Повреждены настройки, требуется диагностика";
constexpr std::string_view kUnknownServer = "Неизвестный сервер в настройках";
constexpr std::string_view kPathNotUtf8 = "Путь настроек не в UTF-8";
constexpr std::string_view kTooLarge = "Файл настроек слишком большой";
constexpr std::string_view kDamagedNotMoved = "Повреждённый файл настроек не удалось отложить; удалите его: {}";

// The file's record: the settings with their paths still as text.
struct FileSettings {
  std::uint64_t version = 0;
  std::string client;
  bool client_acknowledged = false;
  std::string server;
  bool online = true;
  std::string manifest;
  std::string overlay;
  // For this and the next two flags a missing key takes the fallback passed in
  // parse_file_settings, which overwrites the initializer, so a new default has to be set there
  // too.
  bool check_on_startup = true;
  bool auto_download = true;
  bool accounts_form_collapsed = false;
  bool english = false;
};

// A flag that may be absent (then `fallback`), but is a boolean when present.
std::expected<bool, std::string> optional_bool(const Json& object, std::string_view key, bool fallback) {
  // Only a missing key takes the fallback; a key that is present, even as null, goes through
  // require_bool.
  if (!object.contains(key)) return fallback;
  return require_bool(object, key);
}

std::expected<FileSettings, std::string> parse_file_settings(std::string_view text) {
  auto json = parse_strict_json(text);
  if (!json) return std::unexpected(json.error());
  if (!json->is_object()) return std::unexpected(std::string("expected a JSON object"));
  FileSettings file;
  auto version = require_u64(*json, "version");
  if (!version) return std::unexpected(version.error());
  // A version of 4294967296 fails here with an error naming the field, whereas 2 parses and is
  // turned down later by load_settings.
  if (*version > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(std::string("field `version` must be an unsigned 32-bit integer"));
  }
  file.version = *version;
  auto text_field = [&](std::string_view key, std::string& out) -> std::expected<void, std::string> {
    auto value = require_string(*json, key);
    if (!value) return std::unexpected(value.error());
    out = std::move(*value);
    return {};
  };
  // An empty `fallback` makes the flag required, as for online; the other flags may be missing
  // from the file.
  auto flag = [&](std::string_view key, bool& out, std::optional<bool> fallback) -> std::expected<void, std::string> {
    auto value = fallback ? optional_bool(*json, key, *fallback) : require_bool(*json, key);
    if (!value) return std::unexpected(value.error());
    out = *value;
    return {};
  };
  // The braces run all nine steps, left to right, before the loop looks at a result, so the error
  // returned is that of the first failing field in this order.
  for (auto step : {text_field("client", file.client), flag("client_acknowledged", file.client_acknowledged, false),
                    text_field("server", file.server), flag("online", file.online, std::nullopt),
                    text_field("manifest", file.manifest), text_field("overlay", file.overlay),
                    flag("check_on_startup", file.check_on_startup, true),
                    flag("auto_download", file.auto_download, true),
                    flag("accounts_form_collapsed", file.accounts_form_collapsed, false)}) {
    if (!step) return std::unexpected(step.error());
  }
  // A missing key, null or a string other than "en" leaves english false, which load_settings maps
  // to Russian; a number or an object fails the parse.
  if (auto language = json->find("language"); language != json->end()) {
    if (language->is_string()) {
      file.english = language->get_ref<const std::string&>() == "en";
    } else if (!language->is_null()) {
      return std::unexpected(std::string("field `language` must be a string or null"));
    }
  }
  return file;
}

// An empty text is no path; a NUL cannot be part of one.
std::expected<std::optional<fs::path>, std::string> settings_path_from_text(const std::string& text) {
  if (text.empty()) return std::nullopt;
  if (text.find('\0') != std::string::npos) return std::unexpected(std::string(kDamaged));
  return fs::path(text);
}

// The inverse of settings_path_from_text: no path is written as empty text, which reads back as no
// path.
std::expected<std::string, std::string> settings_to_utf8_path(const std::optional<fs::path>& path) {
  if (!path) return std::string();
  const std::string& text = path->native();
  if (!is_valid_utf8(text)) return std::unexpected(std::string(kPathNotUtf8));
  return text;
}

// Renames a damaged file in one move to "settings.json.bad-<ns>" beside it, never onto an
// existing name: the file keeps its inode, and a file of any size goes at once.
std::expected<fs::path, std::string> quarantine_settings_file(const fs::path& path) {
  const std::int64_t now = platform::now_unix_ns();
  // A clock before 1970 gives a stamp of 0, since a negative number would wrap to a huge one in
  // the unsigned type.
  std::uint64_t stamp = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  for (int attempt = 0;; ++attempt, ++stamp) {
    fs::path aside = path.parent_path() / fmt::format("{}.bad-{}", kSettingsFileName, stamp);
    auto moved = platform::move_no_replace(path, aside);
    if (moved) return aside;
    // Only a taken name is tried again, with the stamp one higher: if bad-500 exists, bad-501 is
    // next. Attempt 100 is the last, so at most 101 names are tried.
    if (moved.error().code != EEXIST || attempt == 100) return std::unexpected(platform::io_error_text(moved.error()));
  }
}

// The load's outcome for a damaged file: set aside with `error` when the move succeeds. When
// it does not, the file stays in place (so that nothing overwrites it unread) and the text
// names the file the player has to remove, since every save is refused until it is gone.
SettingsLoad damaged(const fs::path& path, std::string error) {
  if (quarantine_settings_file(path)) return SettingsLoad{SettingsFile::SetAside, default_settings(), std::move(error)};
  return SettingsLoad{SettingsFile::LeftInPlace, default_settings(),
                      fmt::format(fmt::runtime(kDamagedNotMoved), path.string())};
}

}  // namespace

LauncherSettings default_settings() { return LauncherSettings{}; }

SettingsLoad load_settings(const fs::path& data_folder) {
  const fs::path path = data_folder / kSettingsFileName;
  auto bytes = platform::read_file_limited(path, kMaxSettingsBytes, kDamaged);
  if (!bytes) {
    const platform::IoError& error = bytes.error();
    if (error.kind == ErrorKind::NotFound) return SettingsLoad{SettingsFile::Absent, default_settings(), {}};
    // InvalidData without a system error number counts as damaged content; with a number it falls
    // through to the next line and the file stays in place.
    if (error.kind == ErrorKind::InvalidData && error.code == 0) return damaged(path, std::string(kDamaged));
    return SettingsLoad{SettingsFile::LeftInPlace, default_settings(), platform::io_error_text(error)};
  }
  auto file = parse_file_settings(*bytes);
  if (!file) return damaged(path, fmt::format("{}: {}", kDamaged, file.error()));
  // Version 0 or 2 ends here, but only once the fields have parsed; otherwise the parse error is
  // reported instead.
  if (file->version != 1) return damaged(path, std::string(kDamaged));

  LauncherSettings settings;
  // Each pair ties a text in the record to its place in `settings`. A bad path drops the partly
  // filled `settings`, and damaged returns the defaults.
  for (auto [text, out] : {std::pair{&file->client, &settings.client}, std::pair{&file->manifest, &settings.manifest},
                           std::pair{&file->overlay, &settings.overlay}}) {
    auto path_value = settings_path_from_text(*text);
    // A path that can never be used makes the file as damaged as one that does not parse:
    // kept in place, it would refuse every later save in every run.
    if (!path_value) return damaged(path, path_value.error());
    *out = std::move(*path_value);
  }
  // An unknown server such as "3" becomes "2" rather than damage, so the rest of the file is kept;
  // write_settings refuses such a value.
  settings.server = file->server == "26" || file->server == "1" || file->server == "2" ? file->server : "2";
  settings.language = file->english ? launch::Language::English : launch::Language::Russian;
  settings.client_acknowledged = file->client_acknowledged;
  settings.online = file->online;
  settings.check_on_startup = file->check_on_startup;
  settings.auto_download = file->auto_download;
  settings.accounts_form_collapsed = file->accounts_form_collapsed;
  return SettingsLoad{SettingsFile::Loaded, std::move(settings), {}};
}

std::expected<void, std::string> write_settings(const fs::path& data_folder, const LauncherSettings& settings) {
  // Checked before create_dirs, so an unknown server changes nothing on disk.
  if (settings.server != "1" && settings.server != "2" && settings.server != "26") {
    return std::unexpected(std::string(kUnknownServer));
  }
  if (auto made = platform::create_dirs(data_folder); !made) return std::unexpected(platform::io_error_text(made.error()));
  auto client = settings_to_utf8_path(settings.client);
  if (!client) return std::unexpected(client.error());
  auto manifest = settings_to_utf8_path(settings.manifest);
  if (!manifest) return std::unexpected(manifest.error());
  auto overlay = settings_to_utf8_path(settings.overlay);
  if (!overlay) return std::unexpected(overlay.error());

  Json json = Json::object();
  json["version"] = 1;
  json["client"] = std::move(*client);
  json["client_acknowledged"] = settings.client_acknowledged;
  json["server"] = settings.server;
  json["online"] = settings.online;
  json["manifest"] = std::move(*manifest);
  json["overlay"] = std::move(*overlay);
  json["check_on_startup"] = settings.check_on_startup;
  json["auto_download"] = settings.auto_download;
  json["accounts_form_collapsed"] = settings.accounts_form_collapsed;
  json["language"] = settings.language == launch::Language::English ? "en" : "ru";
  std::string text;
  try {
    text = to_compact_json(json);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Measured on the serialised text, since escaping can lengthen a path. load_settings reads with
  // the same limit, so without this check a save could produce a file that the next load turns
  // away.
  if (text.size() > kMaxSettingsBytes) return std::unexpected(std::string(kTooLarge));
  return replace_whole_file(data_folder / kSettingsFileName, text);
}

}  // namespace mirval::settings
