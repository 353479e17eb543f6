#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "updater/http_client.h"
#include "updater/update_feed.h"
#include "updater/update_options.h"
#include "updater/updater_context.h"
#include "updater/updater_error.h"

namespace mirval::updater {

// Called with a whole percent each time the received share of the package rises.
using ProgressCallback = std::function<void(std::uint8_t percent)>;

// Turns bytes received into progress reports: the whole percent of `size` (at most 100),
// reported only when it differs from the last one reported (initially 0), so reports rise,
// 0 is never reported and 100 comes with the last byte.
class DownloadProgress {
 public:
  explicit DownloadProgress(std::uint64_t size) : size_(size) {}
  std::optional<std::uint8_t> advance(std::uint64_t received);

 private:
  std::uint64_t size_;
  std::uint8_t last_ = 0;
};

// Each read of the package body asks for at most this much.
inline constexpr std::size_t kPackageReadChunk = 262'144;

// Downloads the offered package, checks its length, SHA-256 and signature, and only then
// writes it in one go into a new ".launcher-update-<uuid>.tmp" in the install folder,
// flushed to disk. Gives the file's canonical path and keeps it in the context's slot.
// A refused package leaves no file behind.
UpdaterResult<std::filesystem::path> download_and_verify_package(UpdaterContext& context, const UpdateFeed& feed,
                                                                 const ProgressCallback& progress,
                                                                 const HttpClientFactory& make_client);

// What the install step hands to the replacement of the installed launcher.
struct ReplacementRequest {
  std::filesystem::path launcher_exe;
  std::filesystem::path package_path;
  std::string package_sha256;  // 64 lower-case hexadecimal digits
  std::chrono::milliseconds acknowledgement_limit{10'000};
  std::chrono::milliseconds launcher_busy_limit{30'000};
  const UpdateOptions* options = nullptr;
  const UpdateFeed* feed = nullptr;
};
using LauncherReplacer = std::function<UpdaterResult<void>(const ReplacementRequest&)>;

// Installs the package this run verified: takes it out of the slot (one install per
// verification), insists on the very same file, runs `replace` and then deletes the
// package. When the launcher was replaced but the package cannot be deleted, the update
// still counts as done: the stray file stays and the failure is written to standard error.
UpdaterResult<void> install_verified_package(UpdaterContext& context, const std::filesystem::path& package_path,
                                             const UpdateOptions& options, const UpdateFeed& feed,
                                             const LauncherReplacer& replace);

}  // namespace mirval::updater
