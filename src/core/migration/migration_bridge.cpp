/*
 * Stages a throwaway copy of the older Electron runtime, runs it with this launcher's own script
 * and turns its exit code into success or a message for the user. prepare_migration_runtime checks
 * the paths, creates the folder, hands it to run_migration_bridge and removes it whether that
 * succeeded or not. run_migration_bridge copies files, writes scripts, starts the process, records
 * it and polls it. That record links two starts: remove_stale_migration_runtimes reads it in a
 * folder left behind, ends the process and only then deletes the folder. Every deletion passes
 * through own_runtime_folder.
 */
#include "core/migration/migration_bridge.h"

#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

#include "core/common/sha256.h"
#include "core/common/text_failure.h"
#include "core/common/whole_file.h"
#include "core/migration/migration_files.h"
#include "platform/executable_path.h"
#include "platform/metadata.h"
#include "platform/process.h"
#include "platform/process_identity.h"

namespace mirval::migration {
namespace {

namespace fs = std::filesystem;

#include "bridge_script.inc"

// Stands for a requested stop as well as for any exit code other than the two named below.
constexpr std::string_view kNotFinished =
    "Перенос Electron не завершён. Исходный профиль сохранён; повторите запуск Korund";
constexpr std::string_view kTimedOut =
    "Превышено время переноса. Исходный профиль сохранён; повторите запуск Korund";
constexpr std::string_view kOldLauncherRunning = "Закройте старый Electron-лаунчер и повторите перенос";

// Exit codes of the bridge.
constexpr int kBridgeHandedOver = 0;
// The script must exit with this same number; any other nonzero code is reported as kNotFinished
// instead of asking the user to close the older launcher.
constexpr int kBridgeOldLauncherRunning = 12;

// The record of the running bridge in its runtime folder: "{id} {start mark}\n".
constexpr std::string_view kBridgeRecordName = "bridge-process";
// A 32-bit id takes at most 10 digits, so with the blank and the line end at least 244 bytes
// remain for the start mark.
constexpr std::uint64_t kBridgeRecordBytes = 256;
// How long a start waits for the end of a bridge left running by a killed start.
constexpr std::chrono::milliseconds kOrphanEndLimit{5'000};

// Records the bridge just started, so that a later start can end it should this launcher
// be killed while it runs. Without the record such a bridge runs on until its own limit.
void record_bridge(const fs::path& runtime, std::uint32_t id) {
  // The id alone would not do, since the system may give it to another process later; the start
  // mark tells the two apart.
  auto identity = platform::process_identity(id);
  if (!identity) return;
  (void)write_flushed_file(runtime / kBridgeRecordName, std::to_string(identity->id) + ' ' + identity->start_mark + '\n');
}

// The bridge recorded in a runtime folder, when the record is whole.
std::optional<platform::ProcessIdentity> recorded_bridge(const fs::path& runtime) {
  auto text = read_protected_migration(runtime / kBridgeRecordName, kBridgeRecordBytes);
  // The line end is written last, so a record cut short lacks it and is refused. It also proves
  // the text is not empty, which keeps the size() - 1 below from wrapping.
  if (!text || !text->ends_with('\n')) return std::nullopt;
  const std::string_view record(text->data(), text->size() - 1);
  const std::size_t blank = record.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  platform::ProcessIdentity identity;
  // The number must fill everything before the blank: "4120 77" gives id 4120 and mark "77", while
  // "41x0 77" stops at the x and is refused. Overflow and an empty number set the error, and id 0
  // is never accepted.
  const auto [end, error] = std::from_chars(record.data(), record.data() + blank, identity.id);
  if (error != std::errc() || end != record.data() + blank || identity.id == 0) return std::nullopt;
  identity.start_mark = record.substr(blank + 1);
  if (identity.start_mark.empty() || identity.start_mark.find_first_of(" \n") != std::string::npos) return std::nullopt;
  return identity;
}

std::expected<void, std::string> copy_locales(const fs::path& runtime, const fs::path& install_dir) {
  std::error_code error;
  // create_directory returns false without an error when the folder already exists, so this also
  // demands a runtime folder not filled before.
  if (!fs::create_directory(runtime / "locales", error) || error) return fail("Не удалось подготовить языки Electron");
  const fs::path source = install_dir / "locales";
  if (auto checked = check_no_links(source); !checked) return checked;
  fs::directory_iterator entries(source, error);
  if (error) return fail("Не найдены языки Electron");
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) return fail("Не удалось прочитать языки Electron");
    const fs::path name = entries->path().filename();
    // The comparison is case-sensitive, and everything without this extension is skipped rather
    // than refused.
    if (name.extension() != ".pak") continue;
    if (auto copied = copy_runtime_file(source / name, runtime / "locales" / name); !copied) return copied;
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if the
  // listing were complete. Without this check a partial set of languages would pass as success.
  if (error) return fail("Не удалось прочитать языки Electron");
  return {};
}

// Electron loads an unpacked application from resources/app beside its executable. There
// package.json names main.js, which in turn requires bridge.js, so all three must be in place
// before the start.
std::expected<void, std::string> write_scripts(const fs::path& runtime) {
  const fs::path app = runtime / "resources" / "app";
  std::error_code error;
  fs::create_directories(app, error);
  if (error) return fail("Не удалось подготовить bridge");
  for (const auto& [name, content] : {std::pair{"package.json", kBridgePackageJson},
                                      std::pair{"main.js", kBridgeMainJs}, std::pair{"bridge.js", bridge_script()}}) {
    if (!write_flushed_file(app / name, content)) return fail("Не удалось сохранить bridge");
  }
  return {};
}

// A null pointer means that nobody can ask for a stop.
bool stop_requested(const BridgeOptions& options) { return options.stop != nullptr && options.stop->load(); }

// Polls the bridge until it ends, outlives the limit or the launcher is asked to stop.
std::expected<void, std::string> await_bridge(platform::Process& bridge, const BridgeOptions& options) {
  // The steady clock keeps the limit independent of changes to the system time.
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    // Tested before the exit status, so a stop wins even over a bridge that has just finished.
    // Waiting after the termination matters because the caller deletes the folder holding the
    // running executable next.
    if (stop_requested(options)) {
      (void)bridge.terminate();
      (void)bridge.wait();
      return fail(kNotFinished);
    }
    auto running = bridge.try_wait();
    if (!running) return fail("Не удалось дождаться Electron");
    if (!*running) {
      // A missing exit status becomes -1, which matches neither known code and so ends as
      // kNotFinished.
      const int status = bridge.exit_status().value_or(-1);
      if (status == kBridgeHandedOver) return {};
      if (status == kBridgeOldLauncherRunning) return fail(kOldLauncherRunning);
      return fail(kNotFinished);
    }
    // Reached only while the bridge still runs, so one that finished late but before this poll is
    // judged by its exit code. With the default interval the limit can be overrun by about 100 ms.
    if (std::chrono::steady_clock::now() - started > options.time_limit) {
      (void)bridge.terminate();
      (void)bridge.wait();
      return fail(kTimedOut);
    }
    std::this_thread::sleep_for(kBridgePollInterval);
  }
}

// The runtime folder itself when it lies directly inside the resolved data folder and is
// reached through no link; only such a folder is ever touched.
std::optional<fs::path> own_runtime_folder(const fs::path& resolved_data, const fs::path& runtime) {
  std::error_code error;
  // symlink_status does not follow a link, so a link to a folder is not taken for a directory
  // here.
  const auto status = fs::symlink_status(runtime, error);
  if (error || !fs::is_directory(status)) return std::nullopt;
  fs::path resolved_runtime = fs::canonical(runtime, error);
  // The parent is compared as a path, so resolved_data must already be canonical. For data folder
  // /d, /d/migration-runtime-ab passes, while /d/other and /d/x/migration-runtime-ab do not.
  if (error || resolved_runtime.parent_path() != resolved_data ||
      !is_migration_runtime_name(resolved_runtime.filename().string())) {
    return std::nullopt;
  }
  return resolved_runtime;
}

void remove_runtime_folder(const fs::path& resolved_data, const fs::path& runtime) {
  if (auto own = own_runtime_folder(resolved_data, runtime)) {
    std::error_code error;
    // remove_all deletes links inside the folder without following them. A failure is ignored, and
    // what remains keeps its name, so a later start finds it again.
    fs::remove_all(*own, error);
  }
}

// Ends the bridge recorded in a runtime folder that a killed start left behind, when that
// very process still runs: it would hold the older launcher's single-instance lock until
// its own limit, and the next bridge would take it for the older launcher being open.
void end_orphaned_bridge(const fs::path& resolved_data, const fs::path& runtime) {
  const auto own = own_runtime_folder(resolved_data, runtime);
  if (!own) return;
  if (auto bridge = recorded_bridge(*own)) (void)platform::end_process(*bridge, kOrphanEndLimit);
}

}  // namespace

std::string_view bridge_script() { return {kBridgeScriptBytes, sizeof kBridgeScriptBytes}; }

std::expected<std::string, std::string> make_migration_nonce() {
  std::array<std::uint8_t, 32> bytes{};
  // RAND_bytes reports success only with 1; both 0 and -1 are failures. The 32 bytes become 64
  // digits.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return fail("Не удалось создать запрос переноса");
  return to_hex(bytes);
}

bool is_migration_runtime_name(std::string_view name) {
  // The bare prefix is refused: at least one character must follow it.
  return name.size() > kRuntimeFolderPrefix.size() && name.starts_with(kRuntimeFolderPrefix);
}

std::expected<void, std::string> copy_runtime_file(const fs::path& source, const fs::path& target) {
  // Checks every ancestor as well, so a linked folder higher up is refused just like a linked
  // file.
  if (auto checked = check_no_links(source); !checked) return checked;
  auto metadata = platform::symlink_metadata(source);
  if (!metadata || !metadata->is_file()) return fail("Неполный Electron runtime");
  std::error_code error;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, error);
  if (error) return fail("Не удалось подготовить Electron для переноса");
  return {};
}

std::expected<void, std::string> run_migration_bridge(const fs::path& runtime, const fs::path& exe,
                                                      const fs::path& install_dir, const fs::path& profile,
                                                      const BridgeOptions& options) {
  const fs::path bridge_exe = runtime / kBridgeExecutableName;
  if (auto copied = copy_runtime_file(exe, bridge_exe); !copied) return copied;
  for (std::string_view name : kRuntimeFiles) {
    if (stop_requested(options)) return fail(kNotFinished);
    std::error_code error;
    // An absent file is skipped, since installations differ in what they carry, but one that is
    // present and cannot be copied fails the whole run.
    if (!fs::exists(fs::status(install_dir / name, error)) || error) continue;
    if (auto copied = copy_runtime_file(install_dir / name, runtime / name); !copied) return copied;
  }
  if (auto copied = copy_locales(runtime, install_dir); !copied) return copied;
  if (auto written = write_scripts(runtime); !written) return written;

  // Separate from the random part of the folder's name, so the name on disk does not reveal the
  // value passed to the bridge.
  auto nonce = make_migration_nonce();
  if (!nonce) return std::unexpected(nonce.error());
  fs::path launcher;
  if (options.launcher) {
    launcher = *options.launcher;
  } else {
    auto own = platform::current_executable_path();
    if (!own) return fail("Не найден Korund EXE");
    launcher = *own;
  }

  platform::SpawnOptions spawn;
  spawn.program = bridge_exe;
  spawn.args = {"--korund-launcher=" + launcher.string(), "--legacy-profile=" + profile.string(),
                "--legacy-origin=" + (install_dir / "resources" / "app.asar" / "src" / "index.html").string(),
                "--migration-nonce=" + *nonce};
  platform::ChildSetup setup(platform::StreamMode::Null, platform::StreamMode::Null, platform::StreamMode::Null);
  // An inherited ELECTRON_RUN_AS_NODE would make the executable start as plain Node and ignore the
  // application folder, and NODE_OPTIONS could add switches of its own.
  setup.environment = {{"ELECTRON_RUN_AS_NODE", std::nullopt},
                       {"NODE_OPTIONS", std::nullopt},
                       {"ELECTRON_ENABLE_LOGGING", std::nullopt}};
  // Copying the languages does not look at the stop flag, so a stop raised meanwhile is caught
  // here, before a process exists.
  if (stop_requested(options)) return fail(kNotFinished);
  auto bridge = platform::start_process(spawn, setup);
  if (!bridge) return fail("Не удалось запустить перенос Electron");
  // Done before waiting, because the wait is when a killed launcher would leave the bridge behind.
  // A failed record does not fail the migration.
  record_bridge(runtime, bridge->process.id());
  return await_bridge(bridge->process, options);
}

std::expected<void, std::string> prepare_migration_runtime(const fs::path& data_folder, const LegacyInstall& install,
                                                           const BridgeOptions& options) {
  const fs::path install_dir = install.exe.parent_path();
  if (install_dir.empty() || install_dir == install.exe) return fail("Не найден Electron runtime");
  if (auto checked = check_no_links(install_dir); !checked) return checked;
  if (auto checked = check_no_links(install.profile); !checked) return checked;
  auto folder_nonce = make_migration_nonce();
  if (!folder_nonce) return std::unexpected(folder_nonce.error());
  const fs::path runtime = data_folder / (std::string(kRuntimeFolderPrefix) + *folder_nonce);
  std::error_code error;
  // An existing folder is refused too, so the one removed afterwards is certainly the one created
  // here.
  if (!fs::create_directory(runtime, error) || error) return fail("Не удалось создать каталог переноса");

  // Kept rather than returned at once, so that a failed or stopped run also reaches the removal
  // below.
  auto result = run_migration_bridge(runtime, install.exe, install_dir, install.profile, options);

  const fs::path resolved_data = fs::canonical(data_folder, error);
  if (error) return fail("Недоступен каталог Korund");
  remove_runtime_folder(resolved_data, runtime);
  return result;
}

void remove_stale_migration_runtimes(const fs::path& data_folder) {
  auto lock = lock_migration(data_folder);
  if (!lock) return;
  std::error_code error;
  const fs::path resolved_data = fs::canonical(data_folder, error);
  if (error) return;
  // Names are gathered first because deleting entries during a directory walk leaves it
  // unspecified whether the iterator still reports them.
  std::vector<fs::path> stale;
  for (fs::directory_iterator entries(resolved_data, error); !error && entries != fs::directory_iterator();
       entries.increment(error)) {
    if (is_migration_runtime_name(entries->path().filename().string())) stale.push_back(entries->path());
  }
  for (const fs::path& runtime : stale) {
    // Must precede the removal: the record lies inside the folder, and Windows does not delete the
    // executable of a running process.
    end_orphaned_bridge(resolved_data, runtime);
    remove_runtime_folder(resolved_data, runtime);
  }
}

}  // namespace mirval::migration
