/*
 * Turns the launcher's command line into a UiPreviewOptions value, or into the text of the first
 * error met. The parser walks the arguments once: an exact flag sets a bool through a table of
 * pointers, an option ending in "=" has its value looked up in a name table, and anything else
 * passes without effect. The page is held apart until the loop ends, because one page name fills
 * two fields. Only then is the presence of the main switch checked, so it may stand before or
 * after the options that need it.
 */
#include "app/ui_preview_options.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/common/unicode.h"

namespace mirval::app {
namespace {

constexpr std::string_view kPreview = "--ui-preview";

// Linear search by exact, case-sensitive name; nullopt means no match. T is an enum, a page pair
// or a bool pointer, depending on the table.
template <class T, std::size_t N>
std::optional<T> value_named(std::string_view value, const std::array<std::pair<std::string_view, T>, N>& names) {
  for (const auto& [name, item] : names) {
    if (name == value) return item;
  }
  return std::nullopt;
}

constexpr std::array<std::pair<std::string_view, PreviewUpdate>, 3> kUpdates{{
    {"running", PreviewUpdate::Running},
    {"paused", PreviewUpdate::Paused},
    {"cancelling", PreviewUpdate::Cancelling},
}};

constexpr std::array<std::pair<std::string_view, PreviewDialog>, 6> kDialogs{{
    {"new-list", PreviewDialog::NewList},
    {"server", PreviewDialog::Server},
    {"help", PreviewDialog::Help},
    {"editor", PreviewDialog::Editor},
    {"list-menu", PreviewDialog::ListMenu},
    {"server-menu", PreviewDialog::ServerMenu},
}};

// "settings-log" is the settings page with its log tab.
constexpr std::array<std::pair<std::string_view, std::pair<LauncherPage, bool>>, 5> kPages{{
    {"home", {LauncherPage::Home, false}},
    {"game-updates", {LauncherPage::GameUpdates, false}},
    {"accounts", {LauncherPage::Accounts, false}},
    {"settings", {LauncherPage::Settings, false}},
    {"settings-log", {LauncherPage::Settings, true}},
}};

// Reads the value of a "--ui-preview-<what>=" option into `slot`, which must still be empty.
template <class T, std::size_t N>
std::expected<void, std::string> take_value(std::string_view value, std::optional<T>& slot,
                                            const std::array<std::pair<std::string_view, T>, N>& names,
                                            std::string_view what) {
  // The duplicate test comes before the lookup, so a second page option is reported as a duplicate
  // even when its value is the same or unknown.
  if (slot) return std::unexpected("Duplicate UI preview " + std::string(what));
  slot = value_named(value, names);
  if (!slot) return std::unexpected("Unknown UI preview " + std::string(what));
  return {};
}

bool has_argument(std::span<const std::string> args, std::string_view exact) {
  return std::ranges::any_of(args, [&](const std::string& arg) { return arg == exact; });
}

}  // namespace

std::expected<UiPreviewOptions, std::string> parse_ui_preview_args(std::span<const std::string> args) {
  UiPreviewOptions options;
  bool preview_seen = false;
  std::optional<std::pair<LauncherPage, bool>> page;
  const std::array<std::pair<std::string_view, bool*>, 6> flags{{
      {kPreview, &preview_seen},
      {"--ui-preview-compact", &options.compact},
      {"--ui-preview-tray-menu", &options.tray_menu},
      {"--ui-preview-check-layout", &options.check_layout},
      {"--ui-preview-cancel-client", &options.cancel_client},
      {"--ui-preview-close-self-update", &options.close_self_update},
  }};
  for (const std::string& arg : args) {
    if (!is_valid_utf8(arg)) continue;
    if (auto flag = value_named(arg, flags)) {
      **flag = true;
      continue;
    }
    // A default-constructed expected counts as success, so an argument that matches none of the
    // prefixes below, such as "--ui-preview-foo", is ignored.
    std::expected<void, std::string> taken;
    if (arg.starts_with("--ui-preview-update=")) {
      // 20 is the length of "--ui-preview-update=", and of the dialog prefix too; the page prefix
      // has 18. Each number must follow its literal, or the value would lose characters or keep
      // part of the prefix.
      taken = take_value(std::string_view(arg).substr(20), options.update, kUpdates, "update");
    } else if (arg.starts_with("--ui-preview-dialog=")) {
      taken = take_value(std::string_view(arg).substr(20), options.dialog, kDialogs, "dialog");
    } else if (arg.starts_with("--ui-preview-page=")) {
      taken = take_value(std::string_view(arg).substr(18), page, kPages, "page");
    }
    if (!taken) return std::unexpected(taken.error());
  }
  if (page) std::tie(options.page, options.show_log) = *page;
  // The optional `page` is tested, not options.page: "--ui-preview-page=home" yields the default
  // page yet still counts as a choice and needs the main switch.
  const bool chosen = page || options.update || options.dialog || options.compact || options.tray_menu ||
                      options.check_layout || options.cancel_client || options.close_self_update;
  if (chosen && !preview_seen) return std::unexpected(std::string("Explicit --ui-preview required"));
  return options;
}

bool is_ui_preview(std::span<const std::string> args) { return has_argument(args, kPreview); }

bool has_electron_transition_flag(std::span<const std::string> args) {
  return has_argument(args, "--electron-transition");
}

}  // namespace mirval::app
