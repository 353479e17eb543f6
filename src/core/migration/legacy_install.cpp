#include "core/migration/legacy_install.h"

#include <sys/stat.h>

#include <cstdlib>

#include "core/common/unicode.h"
#include "core/migration/absolute_path.h"

namespace mirval::migration {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

bool is_separator(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::expected<fs::path, std::string> legacy_profile_dir() {
  const char* appdata = std::getenv("APPDATA");
  if (appdata == nullptr) return fail("Недоступен APPDATA");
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

}  // namespace mirval::migration
