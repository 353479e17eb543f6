#include "app/entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "app/termination.h"
#include "core/common/data_folder.h"
#include "core/common/hex_digest.h"
#include "core/common/unicode.h"
#include "core/migration/migration_receiver.h"
#include "core/migration/startup_migration.h"
#include "core/retirement/retirement.h"
#include "platform/file_system.h"

namespace mirval::app {

namespace fs = std::filesystem;

std::expected<std::optional<std::string>, std::string> legacy_migration_request(std::span<const std::string> args) {
  std::size_t found = 0;
  for (const std::string& arg : args) found += arg.starts_with(kLegacyReceiveOption) ? 1 : 0;
  if (found == 0) return std::nullopt;
  if (args.size() == 2 && found == 1 && args[1].starts_with(kLegacyReceiveOption)) {
    std::string value = args[1].substr(kLegacyReceiveOption.size());
    if (is_hex_digits(value, 64)) return value;
  }
  return std::unexpected(std::string("Некорректный запрос переноса"));
}

namespace {

// The running launcher takes the signal at its first poll once its window is up. One that
// has not taken it within the bound is still in its start, or held there; one that ends
// without taking it gave its start up: either way the player who started this one is told,
// rather than left with no launcher and no word.
std::expected<void, std::string> await_activation(const fs::path& data, const EntryServices& services) {
  constexpr std::chrono::milliseconds kPoll{100};
  constexpr int kPolls = static_cast<int>(kActivationWait / kPoll);
  for (int poll = 0; poll < kPolls; ++poll) {
    std::error_code error;
    if (!fs::exists(activate_marker_path(data), error) && !error) return {};
    if (acquire_single_instance(instance_lock_path(data))) {
      return std::unexpected(std::string("Запущенный лаунчер закрылся, не открыв окно; запустите его ещё раз"));
    }
    services.sleep(kPoll);
  }
  return std::unexpected(std::string("Лаунчер уже запускается, но пока не отвечает"));
}

// The data folder, made when missing, where this process may write. The system's words
// alone ("Read-only file system (os error 30)") would not tell the player which folder.
std::expected<fs::path, std::string> usable_data_folder() {
  auto folder = data_folder();
  if (!folder) return folder;
  auto made = data_dir();
  if (!made) return std::unexpected(fmt::format("{} {}: {}", kDataFolderNotMade, folder->string(), made.error()));
  // A folder whose lock file is there already opens it for writing even where nothing new
  // can be written: the settings, the accounts and the signal of a second start would fail.
  if (::faccessat(AT_FDCWD, made->c_str(), W_OK, AT_EACCESS) != 0) {
    return std::unexpected(fmt::format("{} {}: {}", kDataFolderUnusable, made->string(),
                                       platform::io_error_text(platform::last_os_error())));
  }
  return made;
}

}  // namespace

std::expected<void, std::string> run_main(std::span<const std::string> args, const EntryServices& services) {
  // Receiver mode does only that.
  auto receive = legacy_migration_request(args);
  if (!receive) return std::unexpected(receive.error());
  if (*receive) return services.receive_migration(**receive);

  // The options.
  auto preview = parse_ui_preview_args(args);
  if (!preview) return std::unexpected(preview.error());
  auto handshake = parse_startup_handshake(args);
  if (!handshake) return std::unexpected(handshake.error());

  // The data folder, created when missing; one the launcher cannot keep its files in ends
  // the start with words that name it.
  auto data = usable_data_folder();
  if (!data) return std::unexpected(data.error());

  // One instance per user: only another holder of the lock makes this a second start.
  // Any other failure to open or lock the file is a start-up error like the others.
  auto lock = acquire_single_instance(instance_lock_path(*data));
  if (!lock) {
    if (!lock.error().held_elsewhere) {
      return std::unexpected(
          fmt::format("{} {}: {}", kInstanceLockUnusable, instance_lock_path(*data).string(), lock.error().text));
    }
    // A lost signal only leaves the window where it is.
    if (!write_activate_marker(*data)) return {};
    return await_activation(*data, services);
  }

  // A signal left from an earlier run must not bring the window forward.
  (void)platform::remove_file(activate_marker_path(*data));

  // The start-up migration, unless previewing or started by the updater; it is tried
  // once more after 2 s when the older launcher was still open during a hand-over from it.
  std::optional<std::string> notice;
  if (!is_ui_preview(args) && !*handshake) {
    auto migrated = services.run_migration(*data);
    if (!migrated && migrated.error() == kCloseOldLauncher && has_electron_transition_flag(args)) {
      services.sleep(std::chrono::seconds(2));
      migrated = services.run_migration(*data);
    }
    notice = migrated ? std::move(*migrated) : std::optional<std::string>(std::move(migrated.error()));
  }

  // The retirement probe; an error counts as false.
  const bool retirement = services.probe_retirement(*data).value_or(false);

  // The launcher runs until it quits.
  return services.run_loop(StartupInputs{std::move(*data), std::move(notice), std::move(*handshake),
                                         std::move(*lock), std::move(*preview), retirement, is_ui_preview(args)});
}

EntryServices production_entry_services(std::vector<std::string> args) {
  EntryServices services;
  services.receive_migration = [](const std::string& nonce) { return migration::receive_legacy_migration(nonce); };
  services.run_migration = [](const fs::path& data) {
    migration::StartupMigrationServices migration_services;
    migration_services.run_bridge = [](const fs::path& data_folder, const migration::LegacyInstall& install) {
      // A stop during the bridge ends the bridge and removes its runtime copy first.
      const OrderlyStopScope orderly;
      return migration::prepare_migration_runtime(data_folder, install, {.stop = &termination_requested()});
    };
    return migration::run_startup_migration(data, migration_services);
  };
  services.probe_retirement = [args = std::move(args)](const fs::path& data) {
    return retirement::probe_legacy_retirement(data, {.args = args});
  };
  services.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  services.run_loop = [](StartupInputs inputs) -> std::expected<void, std::string> {
    defer_termination_to_run_loop();
    wait_for_termination_signal();
    (void)inputs;  // the instance lock is held until here
    return {};
  };
  return services;
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    std::size_t valid = first_invalid_utf8(text);
    if (valid == std::string_view::npos) valid = text.size();
    for (std::size_t i = 0; i < valid; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
          } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {  // U+0080..U+009F
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    text.remove_prefix(valid);
    if (!text.empty()) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
    }
  }
  out += '"';
  return out;
}

std::string error_line(std::string_view text) { return "Error: " + quoted_text(text) + "\n"; }

}  // namespace mirval::app
