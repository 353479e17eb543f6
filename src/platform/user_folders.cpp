/*
 * Resolves per-user folders from environment variables first and the account database last. A
 * lookup falls through from local_app_data_folder to base_folder to home_folder, and the first
 * absolute path found wins. No folder is created or checked for existence here.
 */
#include "platform/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace mirval::platform {

namespace fs = std::filesystem;

namespace {

const char* absolute_variable(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value == '/' ? value : nullptr;
}

}  // namespace

IoResult<fs::path> home_folder() {
  if (const char* home = absolute_variable("HOME")) return fs::path(home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found); error != 0) {
    return std::unexpected(os_error(error));
  }
  // An account without an entry is no error to getpwuid_r: it returns 0 and leaves found null, so
  // that case is turned into ENOENT here.
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir != '/') return std::unexpected(os_error(ENOENT));
  return fs::path(found->pw_dir);
}

IoResult<fs::path> base_folder(const char* variable, std::string_view under_home) {
  if (const char* value = absolute_variable(variable)) return fs::path(value);
  auto home = home_folder();
  if (!home) return home;
  return *home / under_home;
}

IoResult<fs::path> local_app_data_folder() {
  if (const char* local = absolute_variable("LOCALAPPDATA")) return fs::path(local);
  return base_folder("XDG_DATA_HOME", ".local/share");
}

}  // namespace mirval::platform
