/*
 * Compares a recorded plan with the run's file list by finding each plan file by its path and
 * comparing the fields. The server-files rule comes first, so a common file gives an error even
 * where the plan would also be stale.
 */
#include "core/repair/downloads/plan_scope.h"

#include <unordered_map>

#include <fmt/format.h>

#include "core/client_files/safe_path.h"

namespace mirval {

std::expected<bool, std::string> check_plan_scope(const PlanScope& scope, const std::vector<FileEntry>& files) {
  if (scope.server_files_only) {
    for (const FileEntry& file : files) {
      if (!is_server_file(file.path)) {
        return std::unexpected(std::string("Сначала завершите обновление общих файлов клиента"));
      }
    }
  }
  std::unordered_map<std::string_view, const FileEntry*> by_path;
  by_path.reserve(scope.entries.size());
  // The keys are views into scope.entries, so that list must stay unchanged while the map is used.
  // Of two entries with the same path the first wins.
  for (const FileEntry& entry : scope.entries) by_path.emplace(entry.path, &entry);
  // An empty plan fits any scope, even an empty one.
  if (files.empty()) return true;
  if (scope.entries.empty()) return false;
  for (const FileEntry& file : files) {
    auto it = by_path.find(file.path);
    if (it == by_path.end()) return false;
    const FileEntry& entry = *it->second;
    if (entry.path != file.path || entry.hash != file.hash || entry.url != file.url || entry.status != file.status ||
        entry.original_size != file.original_size || entry.compressed_size != file.compressed_size ||
        entry.compression != file.compression || entry.critical != file.critical ||
        entry.existence_only != file.existence_only) {
      return false;
    }
  }
  return true;
}

}  // namespace mirval
