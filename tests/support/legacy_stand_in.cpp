/*
 * Lays out a fake installed launcher on disk and points this process's environment at it, so that
 * the code under test, and children that inherit the environment, find it. The constructor fixes
 * the paths, writes the profile and the installation, then sets the variables;
 * register_uninstall_entry adds the registry side on request. Afterwards calls and contents show
 * the outcome, reading the disk afresh each time.
 */
#include "support/legacy_stand_in.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace mirval::test {

namespace fs = std::filesystem;

// install_dir is declared before exe and must stay so, because members are initialised in that
// order and exe is built from install_dir.
LegacyStandIn::LegacyStandIn(const fs::path& at)
    : root(at),
      profile(at / "appdata" / "mirval-launcher"),
      install_dir(at / "Program Files" / "MIRVAL Launcher"),
      exe(install_dir / "MIRVAL Launcher.exe"),
      shim_state(at / "shim"),
      tools(at / "tools") {
  fs::create_directories(shim_state);
  fs::create_directories(tools);
  // launcher_accounts is itself JSON text held in a JSON string, so its inner quotes are escaped
  // and a reader has to parse twice to reach the password.
  set_storage(std::string(R"({"launcher_accounts":"[{\"id\":1,\"login\":\"Player\",\"password\":\")") +
              kLegacyMarkerPassword + R"(\",\"server\":\"26\",\"lastLaunch\":5}]","default_server":"26"})");
  write_file(profile / "settings.json", R"({"gamePath":"/games/mirval","autoDownload":true})");

  // exec puts Node in the shell's place, so the process id and exit status the caller sees are
  // Node's own.
  write_file(exe, "#!/bin/sh\nexec '" MIRVAL_NODE "' -r '" MIRVAL_ELECTRON_SHIM_DIR
                  "/preload.js' \"$(dirname \"$0\")/resources/app/main.js\" \"$@\"\n");
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  write_file(install_dir / "Uninstall MIRVAL Launcher.exe", "uninstaller");
  for (const char* name : {"icudtl.dat", "resources.pak", "vk_swiftshader_icd.json"}) {
    write_file(install_dir / name, std::string("runtime file ") + name);
  }
  for (const char* name : {"ru.pak", "en-US.pak", "README", "de.PAK"}) {
    write_file(install_dir / "locales" / name, std::string("locale ") + name);
  }
  write_file(install_dir / "resources" / "app.asar", "the older launcher's own code");

  ::setenv("APPDATA", (at / "appdata").c_str(), 1);
  ::setenv("MIRVAL_ELECTRON_SHIM_STATE", shim_state.c_str(), 1);
  ::unsetenv("MIRVAL_ELECTRON_SHIM_MODE");
}

void LegacyStandIn::set_storage(const std::string& json_object) const {
  write_file(profile / "Local Storage" / "storage.json", json_object);
}

void LegacyStandIn::register_uninstall_entry() const {
  const fs::path system_root = root / "windows";
  for (const char* tool : {"System32/reg.exe", "System32/WindowsPowerShell/v1.0/powershell.exe"}) {
    fs::create_directories((system_root / tool).parent_path());
    fs::copy_file(MIRVAL_FAKE_SYSTEM_TOOL, system_root / tool, fs::copy_options::overwrite_existing);
    fs::permissions(system_root / tool, fs::perms::owner_all);
  }
  // The entry in the JSON registry that the tools' stand-in answers from.
  std::string uninstall = "\\\"" + (install_dir / "Uninstall MIRVAL Launcher.exe").string() + "\\\" /currentuser";
  // The escapes in uninstall become plain quotes once the JSON is parsed, so the spaces in the
  // uninstaller's path do not split it from /currentuser, the one argument.
  write_file(tools / "registry.json",
             "{\"HKCU:\\\\Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\"
             "3f7c2a91-8e04-5b6d-b2c1-9d0e4a6f1c27\":{\"DisplayVersion\":\"1.5.5\",\"UninstallString\":\"" +
                 uninstall + "\"}}");
  ::setenv("SystemRoot", system_root.c_str(), 1);
  ::setenv("MIRVAL_FAKE_TOOL_DIR", tools.c_str(), 1);
  ::setenv("MIRVAL_FAKE_REGISTRY", MIRVAL_FAKE_REGISTRY_JS, 1);
  ::setenv("MIRVAL_FAKE_NODE", MIRVAL_NODE, 1);
}

std::vector<std::string> LegacyStandIn::calls() const {
  std::vector<std::string> lines;
  std::ifstream in(shim_state / "calls.jsonl");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::map<fs::path, std::string> LegacyStandIn::contents() const {
  std::map<fs::path, std::string> files;
  for (const fs::path& top : {profile, install_dir}) {
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
      // Folders are entered too, with a marker for bytes, so comparing two snapshots also shows an
      // empty folder that came or went.
      files[entry.path()] = entry.is_regular_file() ? read_file(entry.path()) : std::string("<folder>");
    }
  }
  return files;
}

}  // namespace mirval::test
