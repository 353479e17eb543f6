#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/file.h"
#include "updater/update_feed.h"
#include "updater/update_options.h"

namespace mirval::updater {

// The package that this run downloaded and verified.
struct VerifiedPackage {
  std::filesystem::path path;  // canonical path of the temporary package file
  UpdateFeed feed;
};

// What the feed, download and install steps share. The verified-package slot is taken
// under its lock: the download fills it, the install empties it, so one verification
// allows one install.
class UpdaterContext {
 public:
  explicit UpdaterContext(const UpdateOptions& options)
      : feed_url(options.feed_url),
        launcher_exe(options.launcher_exe),
        install_dir(options.install_dir),
        current_version(options.current_version),
        public_key_blob(options.public_key_blob) {}

  std::string feed_url;
  std::filesystem::path launcher_exe;
  std::filesystem::path install_dir;
  std::string current_version;
  std::string public_key_blob;

  void store_verified(VerifiedPackage package) {
    std::lock_guard lock(slot_mutex_);
    slot_ = std::move(package);
  }
  std::optional<VerifiedPackage> take_verified() {
    std::lock_guard lock(slot_mutex_);
    std::optional<VerifiedPackage> out = std::move(slot_);
    slot_.reset();
    return out;
  }
  void clear_verified() { take_verified(); }

  // The hold on this run's package file (`hold_package_file`), kept until the run ends so
  // that no other updater's start takes the file for a leftover.
  platform::File package_hold;

 private:
  // A C++ mutex cannot be left poisoned: a holder that throws releases it on unwinding,
  // and nothing thrown while the slot is held leaves the slot half-written.
  std::mutex slot_mutex_;
  std::optional<VerifiedPackage> slot_;
};

}  // namespace mirval::updater
