/*
 * Deletes what the manifest does not name from the subfolders of a game client folder.
 * cleanup_client_folder first refuses a doubtful manifest or folder, then runs one Cleanup through
 * three steps in fixed order: build the lower-cased keep sets, walk the tree and list what may go,
 * delete the listed files and after them the folders. The first error or a raised cancel flag ends
 * the run, and what was deleted by then stays deleted.
 */
#include "core/client_files/client_cleanup.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <unordered_set>
#include <vector>

#include "core/client_files/game_program.h"
#include "core/client_files/safe_path.h"
#include "core/common/unicode.h"
#include "platform/directory.h"
#include "platform/file_system.h"
#include "platform/kill_point.h"

namespace mirval {
namespace {

constexpr std::size_t kMaxCollected = 500'000;
// Bounds the recursion of walk, counted in "/" of the path below the client folder: a folder with
// 127 of them is still entered, one with 128 ends the clean-up with an error.
constexpr std::size_t kMaxSeparators = 128;
constexpr std::string_view kCancelled = "Очистка отменена";

#ifdef MIRVAL_TEST_HOOKS
// Runs before file deletions, not folder ones, so the number it gets is the count of files removed
// so far.
std::function<void(std::uint64_t)> before_deletion;
void run_before_deletion_hook(std::uint64_t removed) {
  if (before_deletion) before_deletion(removed);
}
#else
void run_before_deletion_hook(std::uint64_t) {}
#endif

// Lower-case endings matched against the whole lower-cased path, which lets ".temp.zst" span two
// dots. They protect files just in top-level folders that the manifest names something in.
constexpr std::array<std::string_view, 6> kKeptExtensions = {".tmp", ".log", ".bak", ".old", ".part", ".temp.zst"};

// Returns a view into `path`, so the caller's string must outlive it; "data/maps/a.bin" gives
// "a.bin".
std::string_view last_component(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The folder part of a relative path ("" at the top level).
std::string_view folder_part(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

std::string link_text(const std::filesystem::path& path) {
  return fmt::format("Путь содержит ссылку или reparse point: {}", path.string());
}

// A link on the way stops the clean-up with the link text; anything else is the I/O error.
std::string way_text(platform::HeldWay::Failure failure) {
  return failure.link ? link_text(failure.path) : platform::io_error_text(std::move(failure.error));
}

// Both programs must be there; a lookup that fails counts as absent, and the folder is then
// treated as an ordinary one.
bool holds_older_launcher(const platform::Directory& folder) {
  auto is_regular = [&](std::string_view name) {
    auto meta = folder.entry_metadata(name);
    return meta && meta->is_file();
  };
  return is_regular("MIRVAL Launcher.exe") && is_regular("Uninstall MIRVAL Launcher.exe");
}

// Good for one run: the lists filled by one step feed the next, and nothing resets them. The
// cancel flag is held by reference and must outlive the object.
class Cleanup {
 public:
  Cleanup(std::filesystem::path root, const std::atomic<bool>& cancel) : root_(std::move(root)), cancel_(cancel) {}

  // A path such as "Data/Maps/a.bin" puts "data/maps/a.bin" into keep_ and "data" into
  // referenced_; a path without "/" goes to keep_ alone. One path that fails the check ends the
  // clean-up, since a keep set with a gap would let a needed file be deleted.
  std::expected<void, std::string> build_keep_set(std::span<const std::string> known_paths) {
    for (const std::string& path : known_paths) {
      auto safe = sanitize_rel_path(path);
      if (!safe) return std::unexpected(safe.error());
      std::string lowered = to_lower(*safe);
      if (auto slash = lowered.find('/'); slash != std::string::npos) referenced_.insert(lowered.substr(0, slash));
      keep_.insert(std::move(lowered));
    }
    return {};
  }

  // Everything below happens through folders held open from the client folder down, each
  // opened without following a link: a folder swapped for a link after it was examined can
  // neither redirect the walk nor a deletion outside the client folder.
  std::expected<void, std::string> collect() {
    auto way = platform::HeldWay::open(root_);
    if (!way) return std::unexpected(way_text(way.error()));
    auto entries = way->folder().list();
    if (!entries) return std::unexpected(platform::io_error_text(entries.error()));
    for (const auto& entry : *entries) {
      if (!is_valid_utf8(entry.name)) return std::unexpected(std::string("Имя файла не в UTF-8"));
      // Tested before the entry is examined, so a link under a preserved name is passed over
      // instead of stopping the clean-up.
      if (is_preserved_top_level_name(entry.name)) continue;
      auto meta = way->examine(entry.name);
      if (!meta) return std::unexpected(way_text(meta.error()));
      if (!meta->is_dir()) continue;  // files at the top level are never removed
      if (auto down = way->descend(entry.name, false); !down) return std::unexpected(way_text(down.error()));
      const bool legacy = holds_older_launcher(way->folder());
      // Decided once for each top-level folder and handed down unchanged through the whole walk
      // below it.
      const bool referenced = referenced_.contains(to_lower(entry.name));
      if (!legacy) {
        if (auto walked = walk(*way, entry.name, referenced); !walked) return walked;
        // The folder itself goes after its content. A top-level folder the manifest refers to is
        // not listed, so it stays even when it ends up empty.
        if (!referenced) folders_.push_back(entry.name);
      }
      // Back to the client folder, also after a skipped launcher folder; otherwise the next name
      // would be looked up inside this one.
      way->keep(0);
    }
    return {};
  }

  // Files go first so that the folders holding them can be empty when their turn comes. The client
  // folder is opened anew, and each entry is proved again before its deletion, as the tree may
  // have changed since it was listed.
  std::expected<CleanupCounts, std::string> remove_collected() {
    auto opened = platform::HeldWay::open(root_);
    if (!opened) return std::unexpected(way_text(opened.error()));
    platform::HeldWay& way = *opened;
    CleanupCounts counts;
    for (const std::string& relative : files_) {
      run_before_deletion_hook(counts.files);
      if (cancel_.load()) return std::unexpected(std::string(kCancelled));
      if (auto ready = hold_for_removal(way, relative); !ready) return std::unexpected(ready.error());
      platform::fault::race_point("cleanup-delete");
      if (auto removed = way.folder().remove_file(last_component(relative)); !removed) {
        return std::unexpected(fmt::format("Не удалось удалить {}: {}", relative, platform::io_error_text(removed.error())));
      }
      ++counts.files;
      // Checked again after the deletion: a folder moved away in the short time since
      // hold_for_removal ends the run here, before the next entry is touched.
      if (auto held = way.verify(); !held) return std::unexpected(way_text(held.error()));
    }
    for (const std::string& relative : folders_) {
      if (cancel_.load()) return std::unexpected(std::string(kCancelled));
      if (auto ready = hold_for_removal(way, relative); !ready) return std::unexpected(ready.error());
      platform::fault::race_point("cleanup-delete");
      if (auto removed = way.folder().remove_folder(last_component(relative)); !removed) {
        // walk lists folders without asking whether they hold kept files, so a folder that is not
        // empty is expected here: it stays, is not counted and is no error.
        if (removed.error().code == ENOTEMPTY || removed.error().code == EEXIST) continue;
        // The folder examined a moment ago is no folder now: a link put in its place is
        // reported as such, whichever call meets it first.
        if (auto entry = way.examine(last_component(relative)); !entry && entry.error().link) {
          return std::unexpected(way_text(entry.error()));
        }
        return std::unexpected(platform::io_error_text(removed.error()));
      }
      ++counts.folders;
      if (auto held = way.verify(); !held) return std::unexpected(way_text(held.error()));
    }
    return counts;
  }

 private:
  // Holds the folders of `relative` and proves, right before the deletion, that every one of
  // them is still in its place and that neither they nor the entry itself are a link.
  std::expected<void, std::string> hold_for_removal(platform::HeldWay& way, std::string_view relative) {
    if (auto held = way.hold(folder_part(relative)); !held) return std::unexpected(way_text(held.error()));
    if (auto held = way.verify(); !held) return std::unexpected(way_text(held.error()));
    if (auto entry = way.examine(last_component(relative)); !entry) return std::unexpected(way_text(entry.error()));
    return {};
  }

  // Collects what to remove below `relative`, the deepest folder that `way` holds; folders
  // are listed after their content, so the deepest go first.
  std::expected<void, std::string> walk(platform::HeldWay& way, const std::string& relative, bool referenced) {
    if (cancel_.load()) return std::unexpected(std::string(kCancelled));
    // Tested on entering a folder, before it is listed; a total of exactly 500,000 still passes.
    if (files_.size() + folders_.size() > kMaxCollected) {
      return std::unexpected(std::string("Слишком много файлов для очистки"));
    }
    auto entries = way.folder().list();
    if (!entries) return std::unexpected(platform::io_error_text(entries.error()));
    // Taken before any descent, so that keep(depth) below drops the child folder and the next name
    // is again looked up in this one.
    const std::size_t depth = way.depth();
    for (const auto& entry : *entries) {
      if (!is_valid_utf8(entry.name)) return std::unexpected(std::string("Имя файла не в UTF-8"));
      std::string child = relative + "/" + entry.name;
      auto meta = way.examine(entry.name);
      if (!meta) return std::unexpected(way_text(meta.error()));
      if (meta->is_dir()) {
        if (auto down = way.descend(entry.name, false); !down) return std::unexpected(way_text(down.error()));
        const bool legacy = holds_older_launcher(way.folder());
        // A launcher folder is neither walked nor listed. Its parents may still be listed, but
        // they survive because they are not empty.
        if (!legacy) {
          if (static_cast<std::size_t>(std::count(child.begin(), child.end(), '/')) >= kMaxSeparators) {
            return std::unexpected(std::string("Слишком глубокая папка клиента"));
          }
          if (auto walked = walk(way, child, referenced); !walked) return walked;
          // Moved only now, since the walk below reads `child` by reference.
          folders_.push_back(std::move(child));
        }
        way.keep(depth);
      } else if (!keeps_file(child, referenced)) {
        files_.push_back(std::move(child));
      }
    }
    return {};
  }

  // The order of the tests matters. Manifest files and the two system files stay anywhere; the
  // player's files and the kept extensions count only under a referenced top-level folder. With
  // "data" referenced and "old" not, "data/x.bak" stays while "old/x.bak" is listed for removal,
  // unless the manifest names it.
  bool keeps_file(std::string_view relative, bool referenced) const {
    std::string lowered = to_lower(relative);
    if (keep_.contains(lowered)) return true;
    std::string_view name = last_component(lowered);
    if (name == "thumbs.db" || name == "desktop.ini") return true;
    if (!referenced) return false;
    if (is_user_file(lowered)) return true;
    return std::any_of(kKeptExtensions.begin(), kKeptExtensions.end(),
                       [&](std::string_view extension) { return lowered.ends_with(extension); });
  }

  std::filesystem::path root_;
  const std::atomic<bool>& cancel_;
  // Whole relative paths, lower-cased; lookups must be lower-cased too.
  std::unordered_set<std::string> keep_;
  // Lower-cased first components of the manifest paths that contain a "/".
  std::unordered_set<std::string> referenced_;
  // Relative paths in the spelling found on disk, because deletion goes by these names.
  std::vector<std::string> files_;
  // Children before parents: "a/b/c", then "a/b", then "a".
  std::vector<std::string> folders_;
};

}  // namespace

#ifdef MIRVAL_TEST_HOOKS
void test_hooks::set_before_cleanup_deletion(std::function<void(std::uint64_t)> hook) { before_deletion = std::move(hook); }
#endif

bool is_preserved_top_level_name(std::string_view name) {
  if (name.starts_with('.')) return true;
  std::string lowered = to_lower(name);
  return lowered == "screenshot" || lowered == "screenshots" || lowered == "temp" || lowered == "logs";
}

// A folder that cannot be opened gives false, the same as one without the launcher.
bool legacy_launcher_installed_in(const std::filesystem::path& folder) {
  auto opened = platform::Directory::open(folder);
  return opened && holds_older_launcher(*opened);
}

std::expected<CleanupCounts, std::string> cleanup_client_folder(const std::filesystem::path& client_folder,
                                                                const ManifestScope& scope,
                                                                const std::atomic<bool>& cancel) {
  const bool names_game = std::any_of(scope.known_paths.begin(), scope.known_paths.end(),
                                      [](const std::string& path) { return is_game_program_path(path); });
  // What the manifest does not name is deleted, so a partial or empty one would condemn files the
  // game needs.
  if (!scope.complete || scope.files.empty() || !names_game) {
    return std::unexpected(std::string("Очистка пропущена: нет полного безопасного манифеста"));
  }
  auto folder = validate_game_folder(client_folder);
  if (!folder) return std::unexpected(folder.error());
  auto game = join_under_root_checked(folder->path, kGameProgramPath);
  if (!game) return std::unexpected(game.error());
  auto game_meta = reject_reparse_point(*game);
  if (!game_meta) return std::unexpected(game_meta.error());
  // Only a regular file is a game client: a folder, pipe, socket or device at that name means
  // the folder is not the client the manifest describes, and cleaning it would delete by a
  // guess.
  if (!game_meta->is_file()) return std::unexpected(std::string("Очистка пропущена: клиент игры не найден"));
  // Tests the client folder itself; collect looks for the launcher just in the folders below it.
  if (legacy_launcher_installed_in(folder->path)) {
    return std::unexpected(std::string("Очистка клиента отложена: в общей папке ещё установлен Electron"));
  }

  Cleanup cleanup(folder->path, cancel);
  if (auto kept = cleanup.build_keep_set(scope.known_paths); !kept) return std::unexpected(kept.error());
  // A link or an unreadable folder met anywhere in the walk returns here, with nothing deleted
  // yet.
  if (auto collected = cleanup.collect(); !collected) return std::unexpected(collected.error());
  return cleanup.remove_collected();
}

}  // namespace mirval
