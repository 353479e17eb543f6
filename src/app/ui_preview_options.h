#pragma once

// The preview mode's settings from the command line: "--ui-preview" switches the mode on,
// and the options beginning with "--ui-preview-" choose the page, dialog or job state the
// launcher opens with.

#include <expected>
#include <optional>
#include <span>
#include <string>

namespace mirval::app {

// The page the main window shows.
enum class LauncherPage { Home = 0, GameUpdates = 1, Accounts = 2, Settings = 3 };

enum class PreviewUpdate { Running = 0, Paused = 1, Cancelling = 2 };
enum class PreviewDialog { NewList = 0, Server = 1, Help = 2, Editor = 3, ListMenu = 4, ServerMenu = 5 };

struct UiPreviewOptions {
  bool show_log = false;           // the settings page opens on its log tab
  bool compact = false;            // the main window opens at 860 x 600
  bool check_layout = false;       // strict font checks and the layout self-check
  bool close_self_update = false;  // preview of quitting while a self-update runs
  bool cancel_client = false;      // preview of cancelling a check job
  bool tray_menu = false;          // the tray popup opens by itself at start
  LauncherPage page = LauncherPage::Home;
  std::optional<PreviewUpdate> update;
  std::optional<PreviewDialog> dialog;

  bool operator==(const UiPreviewOptions&) const = default;
};

// Reads the preview options from the whole argument list (the program path first;
// arguments that are not UTF-8 are skipped, unknown ones ignored). Fails with "Explicit
// --ui-preview required", "Unknown UI preview page|dialog|update" or "Duplicate UI preview
// page|dialog|update" (the first failure met).
std::expected<UiPreviewOptions, std::string> parse_ui_preview_args(std::span<const std::string> args);

// True when one argument is exactly "--ui-preview".
bool is_ui_preview(std::span<const std::string> args);

// True when one argument is exactly "--electron-transition".
bool has_electron_transition_flag(std::span<const std::string> args);

}  // namespace mirval::app
