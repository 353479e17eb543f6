#pragma once

// The migration bridge: a copy of the older installation's Electron runtime, started with a
// script of this launcher's own as its application, exports the older launcher's data to a
// second process of this launcher in receiver mode. The runtime is copied into a folder of
// the data folder that lives for one run; the older profile and installation are only read.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/migration/legacy_install.h"

namespace mirval::migration {

inline constexpr std::string_view kRuntimeFolderPrefix = "migration-runtime-";
inline constexpr std::string_view kBridgeExecutableName = "electron-migration.exe";
inline constexpr std::string_view kBridgePackageJson = R"({"name":"mirval-launcher","version":"1.0.0","main":"main.js"})";
inline constexpr std::string_view kBridgeMainJs = "require('./bridge').runFromCli();";
// The runtime files copied beside the executable when the installation has them.
inline constexpr std::string_view kRuntimeFiles[] = {
    "chrome_100_percent.pak", "chrome_200_percent.pak", "d3dcompiler_47.dll", "ffmpeg.dll",
    "icudtl.dat",             "libEGL.dll",             "libGLESv2.dll",      "resources.pak",
    "snapshot_blob.bin",      "v8_context_snapshot.bin", "vk_swiftshader.dll", "vulkan-1.dll",
    "vk_swiftshader_icd.json"};
inline constexpr std::chrono::milliseconds kBridgeTimeLimit{60'000};
inline constexpr std::chrono::milliseconds kBridgePollInterval{100};

// The bridge script's bytes, CRLF line ends included.
std::string_view bridge_script();

struct BridgeOptions {
  // This launcher's executable, which the bridge starts in receiver mode; the running
  // program when absent.
  std::optional<std::filesystem::path> launcher{};
  // How long the bridge may run before it is killed (exactly the limit still waits).
  std::chrono::milliseconds time_limit = kBridgeTimeLimit;
  // Raised when the launcher is asked to stop: no bridge starts, a running one is ended,
  // and the runtime folder is removed as after any other end. None: only the limit ends it.
  const std::atomic<bool>* stop = nullptr;
};

// 64 lower-case hexadecimal digits from the system's random source.
std::expected<std::string, std::string> make_migration_nonce();

// Runs the bridge for the installation in a fresh runtime folder of `data_folder` and
// removes that folder afterwards. Nothing on success: the receiver acknowledged the bundle.
std::expected<void, std::string> prepare_migration_runtime(const std::filesystem::path& data_folder,
                                                           const LegacyInstall& install,
                                                           const BridgeOptions& options = {});

// Fills `runtime` from the installation, writes the script files, starts the copied
// executable and waits for it.
std::expected<void, std::string> run_migration_bridge(const std::filesystem::path& runtime,
                                                      const std::filesystem::path& exe,
                                                      const std::filesystem::path& install_dir,
                                                      const std::filesystem::path& profile,
                                                      const BridgeOptions& options = {});

// Copies one runtime file, which must be a regular file reached through no link, over any
// existing target, keeping its permissions.
std::expected<void, std::string> copy_runtime_file(const std::filesystem::path& source,
                                                   const std::filesystem::path& target);

// True for a runtime folder's name: longer than 17 bytes and beginning "migration-runtime-".
bool is_migration_runtime_name(std::string_view name);

// Removes the runtime folders that an earlier start left in `data_folder` when it was killed
// during its bridge, under the migration lock, after ending the bridge recorded in each when
// that very process still runs; while another process holds that lock, or when a folder
// cannot be removed, what is there stays for a later start.
void remove_stale_migration_runtimes(const std::filesystem::path& data_folder);

}  // namespace mirval::migration
