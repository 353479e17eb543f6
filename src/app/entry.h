#pragma once

// The process entry of `brightgate`: in one pass over the command line and the data folder
// it decides whether the process receives the older launcher's export, signals a running
// instance, cannot start, or is the launcher, and then hands the start-up inputs to the
// run loop. Everything here runs on the main thread before any window exists.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui_preview_options.h"
#include "core/common/single_instance.h"
#include "core/self_update/update_ack.h"

namespace mirval::app {

// What the run loop gets, moved into it.
struct StartupInputs {
  std::filesystem::path data_folder;
  std::optional<std::string> startup_notice;  // the start-up migration's notice or error text
  std::optional<StartupHandshake> handshake;  // present when the updater started this process
  InstanceLock instance_lock;                 // held until the process ends
  UiPreviewOptions preview;
  bool retirement_offered = false;  // removing the older launcher can be offered
  bool ui_preview = false;          // "--ui-preview" is on the command line
};

// The outside services `run_main` calls, in the order it calls them.
struct EntryServices {
  // Receiver mode for the export nonce (64 hexadecimal digits): ends with nothing when it
  // ran, or with an error text.
  std::function<std::expected<void, std::string>(const std::string& nonce)> receive_migration;
  // The start-up migration with the data folder: a notice, nothing, or an error text.
  std::function<std::expected<std::optional<std::string>, std::string>(const std::filesystem::path&)> run_migration;
  // Whether removing the older launcher can be offered; an error counts as false.
  std::function<std::expected<bool, std::string>(const std::filesystem::path&)> probe_retirement;
  // Blocks the calling thread (the migration's one retry waits 2 s).
  std::function<void(std::chrono::milliseconds)> sleep;
  // Runs the launcher until it quits; an error text ends the process like a start-up error.
  std::function<std::expected<void, std::string>(StartupInputs)> run_loop;
};

inline constexpr std::string_view kLegacyReceiveOption = "--legacy-migration-receive=";
// How long a second start waits for the running launcher to take its signal before it
// says that launcher is not answering.
inline constexpr std::chrono::milliseconds kActivationWait{20'000};
// The start of the words when the data folder cannot be made, or this process cannot write
// in it; the folder and the system's detail follow.
inline constexpr std::string_view kDataFolderNotMade = "Не удалось создать папку данных лаунчера";
inline constexpr std::string_view kDataFolderUnusable = "Нет доступа на запись в папку данных лаунчера";
// The same for its lock file ("instance.lock") that cannot be opened or locked.
inline constexpr std::string_view kInstanceLockUnusable = "Не удалось открыть файл блокировки лаунчера";
// The start-up migration's error while the older launcher is still open.
inline constexpr std::string_view kCloseOldLauncher = "Закройте старый Electron-лаунчер и повторите перенос";

// The services of this build: receiver mode stores the older launcher's bundle, the
// start-up migration imports it or runs the bridge for an older installation, the probe
// looks for an older installation to retire (never with "--ui-preview" among `args`, the
// command line), the sleep is a real one, and the run loop, until the
// window exists, shows nothing and returns when SIGTERM, SIGINT or SIGHUP arrives (see
// termination.h; the handlers must be installed first, and the run loop takes the signals
// over from them).
EntryServices production_entry_services(std::vector<std::string> args = {});

// The receiver argument rule: nothing when no argument (the program path included) begins
// with "--legacy-migration-receive="; its value when the command line is exactly the
// program path and one such argument with 64 hexadecimal digits; otherwise "Некорректный
// запрос переноса".
std::expected<std::optional<std::string>, std::string> legacy_migration_request(std::span<const std::string> args);

// Runs the start-up for the whole argument list (the program path first). Ends with
// nothing for every orderly end (receiver mode done, a running instance signalled and its
// signal taken, the run loop ended) and with an error text when the process cannot start,
// or when the running instance does not take a second start's signal within
// `kActivationWait` or ends without taking it.
std::expected<void, std::string> run_main(std::span<const std::string> args, const EntryServices& services);

// The text as a quoted string: in double quotes, with backslashes and double quotes
// escaped by a backslash, control characters as escape sequences ("\n", "\u{1b}"), bytes
// that are not UTF-8 as "\x.."; every other character, Cyrillic included, unchanged.
std::string quoted_text(std::string_view text);

// The standard-error line of a failed start: "Error: " and the quoted text, then a line end.
std::string error_line(std::string_view text);

}  // namespace mirval::app
