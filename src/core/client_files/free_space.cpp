/*
 * Estimates how much a set of entries will grow the client folder and compares that with the free
 * space of its volume. free_space_check asks for the free bytes first, then for the estimate, and
 * words a refusal through size_text. is_disk_full_error stands apart and classifies an error after
 * the fact.
 */
#include "core/client_files/free_space.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <string_view>

#include "core/client_files/safe_path.h"
#include "platform/file_system.h"
#include "platform/metadata.h"

namespace mirval {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1'048'576;
constexpr std::uint64_t kGiB = 1'073'741'824;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace

std::expected<std::uint64_t, std::string> free_disk_bytes(const fs::path& path) {
  fs::path probe = path;
  for (;;) {
    auto free = platform::free_bytes(probe);
    if (free) return *free;
    // Only a path that does not exist moves the probe up to its parent; another error ends the
    // search at once.
    if (free.error().kind != platform::ErrorKind::NotFound) return std::unexpected(platform::io_error_text(free.error()));
    // The root of the path, or a relative path's last component, has no parent left.
    if (!probe.has_relative_path() || probe.parent_path().empty()) break;
    probe = probe.parent_path();
  }
  return std::unexpected(std::string("Не удалось определить свободное место на диске"));
}

std::uint64_t estimate_install_space(std::span<const FileEntry> entries, const fs::path& client_folder) {
  std::uint64_t growth = 0;
  for (const FileEntry& entry : entries) {
    auto path = sanitize_rel_path(entry.path);
    if (!path) continue;
    std::uint64_t target = entry.original_size != 0 ? entry.original_size : entry.compressed_size;
    auto existing = platform::metadata(client_folder / *path);
    std::uint64_t present = existing ? existing->size : 0;
    // The comparison keeps the unsigned subtraction from wrapping, and a shrinking file earns no
    // credit: 300 bytes over 100 adds 200, 100 over 300 adds 0.
    if (target > present) growth = saturating_add(growth, target - present);
  }
  return saturating_add(growth, kInstallSpaceReserve);
}

std::expected<void, std::string> free_space_check(std::span<const FileEntry> entries, const fs::path& client_folder) {
  auto free = free_disk_bytes(client_folder);
  // An unknown amount of free space must not block the update.
  if (!free) return {};
  std::uint64_t needed = estimate_install_space(entries, client_folder);
  if (*free >= needed) return {};
  return std::unexpected(
      fmt::format("Недостаточно места на диске: нужно около {}, свободно {}. Освободите {} и повторите обновление",
                  size_text(needed), size_text(*free), size_text(needed - *free)));
}

bool is_disk_full_error(const platform::IoError& error) {
  if (error.kind == platform::ErrorKind::StorageFull) return true;
  static constexpr std::array<std::string_view, 5> kMarks = {
      "ENOSPC", "no space left", "There is not enough space on the disk", "Недостаточно места", "закончилось место"};
  std::string text = platform::io_error_text(error);
  for (std::string_view mark : kMarks) {
    // The search is case-sensitive, so a mark matches only in the spelling listed.
    if (text.find(mark) != std::string::npos) return true;
  }
  return false;
}

std::string size_text(std::uint64_t bytes) {
  // Adding kMiB - 1 rounds up: 1 byte shows as 1 and 0 stays 0, while one byte below kGiB shows as
  // 1024.
  if (bytes < kGiB) return fmt::format("{} МБ", (bytes + kMiB - 1) / kMiB);
  return fmt::format("{:.1f} ГБ", static_cast<double>(bytes) / static_cast<double>(kGiB));
}

}  // namespace mirval
