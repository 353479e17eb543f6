// The interface language, the settings file and the texts that follow the language.

#include <fmt/format.h>

#include "app/model/launcher.h"
#include "app/model/messages.h"

namespace mirval::app {
namespace {

// The views point at string literals, which last for the whole run.
struct Placeholder {
  std::string_view ru;
  std::string_view en;
};

constexpr Placeholder kLoginPlaceholder{"Логин", "Login"};
constexpr Placeholder kPasswordPlaceholder{"Пароль", "Password"};
constexpr Placeholder kSearchPlaceholder{"Поиск по логину, комментарию...", "Search by login or comment…"};
constexpr Placeholder kCommentPlaceholder{"Комментарий · до 18 символов", "Comment · up to 18 characters"};
constexpr Placeholder kListNamePlaceholder{"Название вкладки · до 24 символов", "List name · up to 24 characters"};

// The settings on disk with this run's changes on top: a setting whose value in force
// differs from the value taken at start was changed by this run.
LauncherSettings merge_changes(const LauncherSettings& disk, const LauncherSettings& baseline,
                               const LauncherSettings& in_force) {
  LauncherSettings merged = disk;
  // Compares with the baseline, not with the disk. If check_on_startup was false at start and is
  // true now, true wins; if this run left it at false and the disk now says true, the disk's true
  // stays. A setting without its own line below would lose this run's change at the merge.
  auto take = [](auto& target, const auto& base, const auto& now) {
    if (now != base) target = now;
  };
  take(merged.server, baseline.server, in_force.server);
  take(merged.client, baseline.client, in_force.client);
  take(merged.manifest, baseline.manifest, in_force.manifest);
  take(merged.overlay, baseline.overlay, in_force.overlay);
  take(merged.client_acknowledged, baseline.client_acknowledged, in_force.client_acknowledged);
  take(merged.online, baseline.online, in_force.online);
  take(merged.check_on_startup, baseline.check_on_startup, in_force.check_on_startup);
  take(merged.auto_download, baseline.auto_download, in_force.auto_download);
  take(merged.accounts_form_collapsed, baseline.accounts_form_collapsed, in_force.accounts_form_collapsed);
  take(merged.language, baseline.language, in_force.language);
  return merged;
}

}  // namespace

// Gathers the live fields into the form that is written to disk. It must cover the same settings
// as adopt_settings and merge_changes, so a new setting needs a line in all three.
LauncherSettings Launcher::settings_in_force() const {
  LauncherSettings settings;
  // The file keeps the server's id while the launcher works with an index; adopt_settings turns
  // the id back into an index.
  settings.server = std::string(server_id());
  settings.client = client_folder;
  settings.manifest = manifest_path;
  settings.overlay = overlay_path;
  settings.client_acknowledged = client_acknowledged;
  settings.online = online;
  settings.check_on_startup = check_on_startup;
  settings.auto_download = auto_download;
  settings.accounts_form_collapsed = accounts_form_collapsed;
  settings.language = language;
  return settings;
}

void Launcher::adopt_settings(const LauncherSettings& settings) {
  server = server_index_of(settings.server);
  client_folder = settings.client;
  manifest_path = settings.manifest;
  overlay_path = settings.overlay;
  client_acknowledged = settings.client_acknowledged;
  online = settings.online;
  check_on_startup = settings.check_on_startup;
  auto_download = settings.auto_download;
  accounts_form_collapsed = settings.accounts_form_collapsed;
  language = settings.language;
}

// Until the file has been read successfully once, each save comes through here first, so that
// settings never read are not overwritten. A failed read leaves the flag unset, and the next save
// tries again.
std::expected<void, std::string> Launcher::read_settings_under_guard() {
  if (settings_trusted_) return {};
  std::expected<LauncherSettings, SettingsReadFailure> disk = read_launcher_settings();
  if (!disk) {
    // A file found damaged now has been set aside and may be replaced.
    if (disk.error().set_aside) {
      // With the damaged file out of the way there is nothing to merge, so the settings in force
      // stand as they are.
      settings_trusted_ = true;
      return {};
    }
    return std::unexpected(disk.error().text);
  }
  LauncherSettings merged = merge_changes(*disk, settings_baseline_, settings_in_force());
  // The merged values come into force before save_settings gathers them for writing. Without this
  // step the write would put back old values over those found on disk.
  adopt_settings(merged);
  settings_baseline_ = merged;
  settings_trusted_ = true;
  return {};
}

// The write depends on the read having succeeded. Either failure only changes the status, and the
// caller goes on with its settings in force.
void Launcher::save_settings() {
  std::expected<void, std::string> saved = read_settings_under_guard();
  if (saved) saved = write_launcher_settings(settings_in_force());
  if (!saved) status = fmt::format(fmt::runtime(msg::kSettingsNotSaved), saved.error());
}

void Launcher::toggle_check_on_startup() {
  if (job_running()) return;
  // The new value stays in force for this run even when saving it fails.
  check_on_startup = !check_on_startup;
  save_settings();
  services_.window->redraw();
}

void Launcher::toggle_auto_download() {
  if (job_running()) return;
  auto_download = !auto_download;
  save_settings();
  services_.window->redraw();
}

// Disk comes first, memory second: the language changes only after the write has succeeded, so a
// failure leaves the interface as it was. Other unsaved changes of this run are not written here,
// unlike in save_settings.
void Launcher::set_language(Language next) {
  if (next == language) return;
  // The file is read afresh, so that it keeps the other settings as they stand on disk.
  std::expected<void, std::string> stored;
  if (std::expected<LauncherSettings, SettingsReadFailure> on_disk = read_launcher_settings()) {
    on_disk->language = next;
    stored = write_launcher_settings(*on_disk);
  } else {
    stored = std::unexpected(std::move(on_disk.error().text));
  }
  if (stored) {
    // Must precede the two calls below, as apply_input_placeholders reads the language from this
    // field.
    language = next;
    apply_input_placeholders();
    subscribe_game_feed();
  } else {
    status = fmt::format(fmt::runtime(msg::kLanguageNotSaved), stored.error());
    append_log(0, status);
  }
  services_.window->redraw();
}

void Launcher::apply_input_placeholders() {
  bool english = language == Language::English;
  services_.window->set_locale(english ? "en" : "ru");
  auto pick = [english](const Placeholder& text) { return english ? text.en : text.ru; };
  login_input->set_placeholder(pick(kLoginPlaceholder));
  password_input->set_placeholder(pick(kPasswordPlaceholder));
  search_input->set_placeholder(pick(kSearchPlaceholder));
  comment_input->set_placeholder(pick(kCommentPlaceholder));
  list_name_input->set_placeholder(pick(kListNamePlaceholder));
  // There may be no tray menu, in which case only the window and its inputs change language.
  if (tray_menu) {
    tray_menu->relabel_tray_menu(language);
    rebuild_tray_accounts();
  }
}

}  // namespace mirval::app
