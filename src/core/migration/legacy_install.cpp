#include "core/migration/legacy_install.h"

#include <sys/stat.h>

#include <cstdlib>

#include "core/common/text_failure.h"
#include "core/common/unicode.h"
#include "core/migration/absolute_path.h"
#include "platform/captured_run.h"

namespace mirval::migration {
namespace {

namespace fs = std::filesystem;



}  // namespace

std::expected<fs::path, std::string> legacy_profile_dir() {
  const char* appdata = std::getenv("APPDATA");
  // Set but empty or relative, it names no profile folder either: the folder would depend
  // on the working folder.
  if (appdata == nullptr || !is_native_absolute_path(appdata)) return fail("Недоступен APPDATA");
  return fs::path(appdata) / kLegacyProfileName;
}

std::expected<fs::path, std::string> parse_legacy_uninstall_string(std::string_view text) {
  text = trim_white_space(text);
  if (!text.starts_with('"')) return fail("Неизвестный формат пути Electron");
  const std::size_t close = text.find('"', 1);
  if (close == std::string_view::npos) return fail("Неизвестный формат пути Electron");
  const std::string_view path = text.substr(1, close - 1);
  // The uninstaller's name is the text after the last separator of either kind.
  std::size_t last = path.size();
  while (last > 0 && !is_separator(path[last - 1])) --last;
  if (!is_native_absolute_path(path) || path.substr(last) != kLegacyUninstallerName) {
    return fail("Неизвестная установка Electron");
  }
  // The parent: the path up to the last separator, keeping a root's own separator.
  std::size_t end = last;
  while (end > 0 && is_separator(path[end - 1])) --end;
  std::string_view parent = path.substr(0, end);
  if (parent.empty() || (parent.size() == 2 && parent[1] == ':')) {
    if (last == 0) return fail("Не найден каталог Electron");
    parent = path.substr(0, last);
  }
  return fs::path(std::string(parent));
}

std::expected<void, std::string> check_no_links(const fs::path& path) {
  fs::path current = path;
  while (true) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) return fail("Недоступны файлы старого лаунчера");
    if (S_ISLNK(info.st_mode)) return fail("Перенос через ссылки и junction не поддерживается");
    fs::path parent = current.parent_path();
    if (parent.empty() || parent == current) return {};
    current = std::move(parent);
  }
}

std::expected<fs::path, std::string> system_tool_path(std::string_view relative) {
  const char* root = std::getenv("SystemRoot");
  if (root == nullptr || *root == '\0' || !is_native_absolute_path(root)) return fail("Недоступен SystemRoot");
  return fs::path(root) / relative;
}

std::string uninstall_string_script() {
  std::string key(kLegacyUninstallKey);
  key.replace(0, 5, "HKCU:\\");
  return "[Console]::OutputEncoding=[System.Text.UTF8Encoding]::new($false); (Get-ItemProperty -LiteralPath '" + key +
         "' -Name UninstallString).UninstallString";
}

std::expected<std::optional<LegacyInstall>, std::string> find_legacy_install() {
  // The older launcher ran only on Windows, which always sets APPDATA: here its absence
  // means that no older launcher was ever installed for this user.
  if (std::getenv("APPDATA") == nullptr) return std::nullopt;
  auto profile = legacy_profile_dir();
  if (!profile) return std::unexpected(profile.error());
  std::error_code error;
  if (!fs::exists(fs::status(*profile, error)) || error) return std::nullopt;
  if (auto links = check_no_links(*profile); !links) return std::unexpected(links.error());

  auto reg = system_tool_path(kRegTool);
  if (!reg) return std::unexpected(reg.error());
  // The key's presence is all that is asked; the answer's text is discarded.
  auto queried = platform::run_captured(*reg, {"query", std::string(kLegacyUninstallKey), "/v", "UninstallString"}, 0);
  if (!queried) return fail("Не удалось найти установку Electron");
  if (queried->exit_status != 0) {
    return fail("Установка Electron не найдена. Для portable-версии используйте bridge-экспорт");
  }

  auto powershell = system_tool_path(kPowerShellTool);
  if (!powershell) return std::unexpected(powershell.error());
  auto read = platform::run_captured(*powershell, {"-NoProfile", "-NonInteractive", "-Command", uninstall_string_script()},
                                     kMaxPowerShellOutput);
  if (!read || read->exit_status != 0 || read->output.size() > kMaxPowerShellOutput ||
      !is_valid_utf8(read->output)) {
    return fail("Не удалось прочитать путь Electron");
  }
  auto folder = parse_legacy_uninstall_string(read->output);
  if (!folder) return std::unexpected(folder.error());
  const fs::path exe = *folder / kLegacyExecutableName;
  if (auto links = check_no_links(exe); !links) return std::unexpected(links.error());
  return LegacyInstall{exe, *profile};
}

}  // namespace mirval::migration
