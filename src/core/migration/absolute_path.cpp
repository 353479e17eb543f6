/*
 * Decides from the text alone whether a path is absolute, without touching the disk.
 */
#include "core/migration/absolute_path.h"

namespace mirval::migration {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool is_windows_absolute_path(std::string_view path) {
  // Nothing after the verbatim prefix is examined.
  if (path.starts_with("\\\\?\\")) return true;
  if (path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' && is_separator(path[2])) return true;
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    std::string_view rest = path.substr(2);
    std::size_t server_end = 0;
    while (server_end < rest.size() && !is_separator(rest[server_end])) ++server_end;
    // Refuses an empty server name and a server with no separator after it: "\\srv" fails, while
    // "\\srv\share" goes on to the share test.
    if (server_end == 0 || server_end == rest.size()) return false;
    std::string_view share = rest.substr(server_end + 1);
    return !share.empty() && !is_separator(share[0]);
  }
  return false;
}

bool is_native_absolute_path(std::string_view path) {
#ifdef _WIN32
  return is_windows_absolute_path(path);
#else
  return is_windows_absolute_path(path) || path.starts_with('/');
#endif
}

}  // namespace mirval::migration
