/*
 * Works out where the launcher and its companion files lie and supplies the checked file
 * operations used on them. All paths are built on the canonical folder, so later steps do not
 * depend on the working directory. Hashing goes through the plain-file check first, and the
 * snapshot gets its digest by hashing the written copy, so that digest describes what was read
 * back and not what was meant to be written.
 */
#include "updater/launcher_layout.h"

#include <vector>

#include "core/common/sha256.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/share_mode.h"

namespace mirval::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyChunk = 1 << 20;

// Appends to the whole file name instead of swapping an extension: "app.exe" with ".rollback"
// becomes "app.exe.rollback".
fs::path with_suffix(const fs::path& folder, const fs::path& name, std::string_view suffix) {
  return folder / (name.native() + std::string(suffix));
}

}  // namespace

fs::path LauncherLayout::attempt_folder(std::string_view attempt_id) const {
  return folder / (std::string(kAttemptFolderPrefix) + std::string(attempt_id));
}

UpdaterResult<LauncherLayout> resolve_launcher_layout(const fs::path& launcher_exe) {
  fs::path parent = launcher_exe.parent_path();
  // A bare file name has an empty parent, which stands for the current directory.
  if (parent.empty()) parent = ".";
  auto folder = platform::canonical_path(parent);
  if (!folder) return fail("missing install directory", UpdaterError::from_io(folder.error()));
  fs::path name = launcher_exe.filename();
  if (name.empty() || name == "." || name == "..") return fail("missing launcher filename");
  LauncherLayout layout;
  layout.folder = *folder;
  // Only the folder was made canonical. The last component is joined as given, so a link in the
  // launcher's place is still seen as one by inspect_plain_file.
  layout.exe = *folder / name;
  layout.rollback = with_suffix(*folder, name, ".rollback");
  layout.previous = with_suffix(*folder, name, ".previous");
  layout.recovery = with_suffix(*folder, name, ".update-recovery.json");
  return layout;
}

UpdaterResult<std::optional<platform::Metadata>> inspect_plain_file(const fs::path& path) {
  auto meta = platform::symlink_metadata(path);
  if (!meta) {
    // Only a missing entry counts as absent; other errors are passed on, so callers do not mistake
    // an unreadable file for a missing one.
    if (meta.error().kind == platform::ErrorKind::NotFound) return std::optional<platform::Metadata>{};
    return fail_io(meta.error());
  }
  if (meta->is_dir() || meta->is_reparse_point()) return fail("unsafe launcher recovery path: " + path.string());
  return std::optional<platform::Metadata>(*meta);
}

UpdaterResult<std::optional<std::string>> hash_file_if_present(const fs::path& path) {
  auto present = inspect_plain_file(path);
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::optional<std::string>{};
  auto file = platform::open_shared(path, platform::OpenOptions{}, platform::ShareMode::ReadOnly);
  if (!file) return fail_io(file.error());
  Sha256 hash;
  std::vector<std::byte> buffer(kCopyChunk);
  for (;;) {
    auto n = file->read(buffer);
    if (!n) return fail_io(n.error());
    if (*n == 0) break;
    hash.update(std::span(buffer.data(), *n));
  }
  return std::optional<std::string>(to_hex(hash.finish()));
}

UpdaterResult<std::string> snapshot_original_launcher(const fs::path& launcher, const fs::path& snapshot) {
  auto source = platform::open_shared(launcher, platform::OpenOptions{}, platform::ShareMode::ReadOnly);
  if (!source) return fail_io(source.error());
  platform::OpenOptions create;
  create.write = true;
  // An existing file at the snapshot path makes the open fail instead of being overwritten.
  create.create_new = true;
  create.mode = 0755;  // the snapshot may become the launcher again
  auto target = platform::File::open(snapshot, create);
  if (!target) return fail_io(target.error());
  std::vector<std::byte> buffer(kCopyChunk);
  for (;;) {
    auto n = source->read(buffer);
    if (!n) return fail_io(n.error());
    if (*n == 0) break;
    if (auto written = target->write_all(std::span(buffer.data(), *n)); !written) return fail_io(written.error());
  }
  if (auto flushed = target->flush(); !flushed) return fail_io(flushed.error());
  // The writing handle has to be closed before hashing, because hash_file_if_present opens the
  // file sharing read access only.
  if (auto closed = target->close(); !closed) return fail_io(closed.error());
  auto digest = hash_file_if_present(snapshot);
  if (!digest) return std::unexpected(digest.error());
  if (!*digest) return fail("original snapshot is missing");
  return std::move(**digest);
}

}  // namespace mirval::updater
