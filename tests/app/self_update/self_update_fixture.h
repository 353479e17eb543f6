#pragma once

// An install folder for the launcher's self-update tests: "brightgate" and, beside it, the
// scripted stand-in or the real updater as "keelhaul"; a data folder under a temporary
// LOCALAPPDATA; and the stand-in's record of what it was given.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/self_update/self_update_worker.h"
#include "support/temp_dir.h"

namespace mirval::test {

class SelfUpdateInstall {
 public:
  // `updater` is copied into the install folder as "keelhaul".
  explicit SelfUpdateInstall(const std::filesystem::path& updater = MIRVAL_FAKE_KEELHAUL);

  std::filesystem::path folder() const { return dir_ / "install"; }
  std::filesystem::path launcher() const { return folder() / "brightgate"; }
  std::filesystem::path updater() const { return folder() / "keelhaul"; }
  std::filesystem::path local_app_data() const { return dir_ / "local"; }
  std::filesystem::path result_file() const { return local_app_data() / "MIRVAL-Korund-Prototype" / "self-update-result.json"; }
  std::filesystem::path record() const { return dir_ / "fake-keelhaul.log"; }

  // The stand-in's script for its next runs, one command a line.
  void script(const std::vector<std::string>& commands) const;
  // The stand-in's record, one entry a line, without the times.
  std::vector<std::string> recorded() const;
  // The command for this install's launcher.
  app::UpdaterCommand command(const app::SelfUpdateSettings& settings = defaults()) const;
  static app::SelfUpdateSettings defaults();

 private:
  TempDir dir_;
};

// Polls `condition` every 10 ms until it holds or the (far) limit passes.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(120));
// True while a process of that id exists, zombie or not.
bool process_exists(std::uint32_t pid);

}  // namespace mirval::test
