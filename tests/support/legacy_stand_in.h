#pragma once

// A stand-in for the older Electron launcher on this machine, built in a temporary folder:
// its profile under APPDATA ("Local Storage/storage.json" as its browser storage,
// "settings.json"), its installation with "MIRVAL Launcher.exe" (a script that runs Node
// with the Electron shim of tests/support/electron_shim and the "resources/app/main.js"
// beside it, so that a copy runs the copied bridge), the uninstaller, some runtime files,
// "locales" and "resources/app.asar"; and, on request, the system tools' stand-in below a
// SystemRoot that reports its uninstall entry from a JSON registry file.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace mirval::test {

class LegacyStandIn {
 public:
  // Builds everything below `root` and points APPDATA and the shim's state there.
  explicit LegacyStandIn(const std::filesystem::path& root);

  // The browser storage: a JSON object of key → text.
  void set_storage(const std::string& json_object) const;
  // The system tools answer with the uninstaller's entry; SystemRoot is set.
  void register_uninstall_entry() const;
  // What the shim recorded, one JSON text a line.
  std::vector<std::string> calls() const;
  // Every file under the profile and the installation with its bytes.
  std::map<std::filesystem::path, std::string> contents() const;

  std::filesystem::path root;
  std::filesystem::path profile;      // APPDATA/mirval-launcher
  std::filesystem::path install_dir;  // "Program Files/MIRVAL Launcher"
  std::filesystem::path exe;          // "MIRVAL Launcher.exe"
  std::filesystem::path shim_state;   // the shim's log and single-instance lock
  std::filesystem::path tools;        // the system tools' log and answers
};

// The stored account's password in the stand-in's storage: no file of the new launcher's
// data folder may hold it in plain text.
inline constexpr const char* kLegacyMarkerPassword = "legacy-password-7d2e-Пароль";

}  // namespace mirval::test
