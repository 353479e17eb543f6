/*
 * Deletes the files of an older installation whose SHA-256 digests appear in an inventory, then
 * the folders left empty. check_legacy_files() and delete_legacy_files() start with the same gate,
 * which verifies the executable and the journal without changing anything. Deletion then writes
 * the journal, removes the executable and goes through the remaining inventory lines. The journal
 * holds a hash of the installation path, which lets an interrupted run go on once the executable
 * is gone. remove_legacy_folders() belongs after the deletion, since it takes only empty folders.
 */
#include "core/retirement/legacy_files.h"

#include <algorithm>
#include <array>
#include <span>
#include <cerrno>

#include "core/common/sha256.h"
#include "core/common/text_failure.h"
#include "core/common/unicode.h"
#include "platform/file_system.h"
#include "platform/kill_point.h"
#include "platform/metadata.h"
#include "platform/share_mode.h"

namespace mirval::retirement {
namespace {

namespace fs = std::filesystem;

#include "inventory.inc"

using mirval::fail;

// Without the using-declaration above, this overload would hide mirval::fail from the unqualified
// calls that pass plain text.
std::unexpected<std::string> fail(const platform::IoError& error) {
  return std::unexpected(platform::io_error_text(error));
}

// A fixed set that does not depend on the locale and accepts negative char values, which
// std::isspace does not.
bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// A folder, a link or a file above the cap is never one of the inventory's files.
bool is_candidate(const platform::Metadata& metadata) {
  return metadata.is_file() && !metadata.is_reparse_point() && metadata.size <= kMaxLegacyFileBytes;
}

std::string chain_failure_text(const DirChainFailure& failure) {
  return failure.link ? std::string(kLinkInPath) : platform::io_error_text(failure.error);
}

// The journal goes to disk whole before the executable is deleted: a leftover ".new" from
// an earlier interruption is removed, the digits written and flushed, then moved in place.
std::expected<void, std::string> write_journal(const fs::path& data_folder, const std::string& content) {
  const fs::path fresh = data_folder / kRetirementJournalNewName;
  if (auto removed = platform::remove_file(fresh); !removed && removed.error().kind != platform::ErrorKind::NotFound) {
    return fail(removed.error());
  }
  platform::OpenOptions options;
  options.read = false;
  options.write = true;
  // Opening fails if something has reappeared under this name since the removal, so the digits go
  // into a file made here.
  options.create_new = true;
  auto file = platform::File::open(fresh, options);
  if (!file) return fail(file.error());
  if (auto written = file->write_all(content); !written) return fail(written.error());
  if (auto flushed = file->flush(); !flushed) return fail(flushed.error());
  if (auto closed = file->close(); !closed) return fail(closed.error());
  // Until this rename the journal name does not hold the new text, so an interruption leaves at
  // most a ".new" file and no half-written journal.
  if (auto moved = platform::rename_over(fresh, data_folder / kRetirementJournalName); !moved) return fail(moved.error());
  return {};
}

}  // namespace

// The length is that of the whole array, so it must end with the last line's "\r\n"; one extra
// byte would count as an unterminated line and make parse_inventory() return nothing.
std::string_view builtin_inventory() { return {kInventoryBytes, sizeof kInventoryBytes}; }

// Each line is a list of digests, a '|' and a path: "aa bb|dir/x.dll\r\n" gives the path
// "dir/x.dll" with digests "aa" and "bb". One malformed line empties the whole result, and the
// gate then refuses because it finds no executable line.
std::vector<InventoryLine> parse_inventory(std::string_view text) {
  std::vector<InventoryLine> lines;
  while (!text.empty()) {
    const std::size_t end = text.find("\r\n");
    if (end == std::string_view::npos) return {};
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 2);
    const std::size_t bar = line.find('|');
    // The first bar splits the line, so later ones stay in the path; an empty path is malformed.
    if (bar == std::string_view::npos || bar + 1 == line.size()) return {};
    InventoryLine parsed;
    parsed.path = std::string(line.substr(bar + 1));
    std::string_view field = line.substr(0, bar);
    while (!field.empty()) {
      while (!field.empty() && is_white_space(field.front())) field.remove_prefix(1);
      std::size_t length = 0;
      while (length < field.size() && !is_white_space(field[length])) ++length;
      // Trailing white space leaves a zero length here: after "bb " has given "bb", the rest is
      // stripped to nothing and the loop ends.
      if (length > 0) parsed.digests.emplace_back(field.substr(0, length));
      field.remove_prefix(length);
    }
    if (parsed.digests.empty()) return {};
    lines.push_back(std::move(parsed));
  }
  return lines;
}

// Walks down from the root, so an absolute path is required. "/opt/app/" opens "/" and then holds
// "opt/app", the trailing slash being cut; for the root itself nothing is left to hold. The
// failure tells a link in the path from an I/O error, because delete_legacy_files() skips the one
// and may stop on the other.
std::expected<platform::HeldWay, DirChainFailure> open_dir_chain(const fs::path& folder) {
  if (!folder.is_absolute()) return std::unexpected(DirChainFailure{platform::os_error(EINVAL)});
  auto way = platform::HeldWay::open(folder.root_path());
  if (!way) return std::unexpected(DirChainFailure{way.error().error, way.error().link});
  const std::string below = folder.relative_path().lexically_normal().generic_string();
  std::string_view relative = below;
  while (relative.ends_with('/')) relative.remove_suffix(1);
  if (!relative.empty() && relative != ".") {
    if (auto held = way->hold(relative); !held) {
      return std::unexpected(DirChainFailure{held.error().error, held.error().link});
    }
  }
  return std::move(*way);
}

// Missing and Different are ordinary results, while an error means the file could not be examined.
// A Verified result carries the open handle, which delete_verified() needs to recognise the same
// file again.
platform::IoResult<FileCheck> hash_legacy_file(const platform::Directory& folder, std::string_view name,
                                               const std::vector<std::string>& digests) {
  auto entry = folder.entry_metadata(name);
  if (!entry) {
    if (entry.error().kind == platform::ErrorKind::NotFound) return FileCheck{FileCheckKind::Missing, {}};
    return std::unexpected(entry.error());
  }
  if (!is_candidate(*entry)) return FileCheck{FileCheckKind::Different, {}};
  auto file = folder.open_file_read(name);
  if (!file) return std::unexpected(file.error());
  if (auto shared = platform::share_read_only(*file); !shared) return std::unexpected(shared.error());
  auto held = file->metadata();
  if (!held) return std::unexpected(held.error());
  // The name may have come to mean another file between the first look and the open, so the test
  // is repeated on the handle that is actually hashed.
  if (!is_candidate(*held)) return FileCheck{FileCheckKind::Different, {}};

  Sha256 digest;
  std::array<std::byte, 8192> buffer;
  for (;;) {
    auto got = file->read(buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    digest.update(std::span<const std::byte>(buffer.data(), *got));
  }
  const Sha256Digest value = digest.finish();
  const std::string hex = to_hex(value);
  for (const std::string& accepted : digests) {
    // Any one listed digest is enough. The comparison is exact, so the inventory must use the same
    // letter case as to_hex().
    if (accepted == hex) return FileCheck{FileCheckKind::Verified, std::move(*file)};
  }
  return FileCheck{FileCheckKind::Different, {}};
}

// Deletes by name, but only if the name still leads to the file that was hashed, compared by
// device and inode. The caller must keep `verified` open until then, as an open file's inode
// number cannot be reused. A replaced file gives a sharing violation and stays.
platform::IoResult<void> delete_verified(const platform::Directory& folder, std::string_view name,
                                         const platform::File& verified) {
  platform::fault::race_point("retirement.before_delete");
  auto hashed = verified.metadata();
  if (!hashed) return std::unexpected(hashed.error());
  auto now = folder.entry_metadata(name);
  if (!now) return std::unexpected(now.error());
  if (!now->is_file() || now->is_reparse_point() || now->device != hashed->device || now->inode != hashed->inode) {
    return std::unexpected(platform::os_error(platform::kSharingViolation));
  }
  return folder.remove_file(name);
}

std::expected<std::string, JournalFailure> read_retirement_journal(const fs::path& path) {
  auto file = platform::File::open_read(path);  // a link is refused, never followed
  if (!file) {
    if (file.error().code == ELOOP) return std::unexpected(JournalFailure{"Недопустимый журнал удаления Electron"});
    return std::unexpected(JournalFailure{platform::io_error_text(file.error()),
                                          file.error().kind == platform::ErrorKind::NotFound});
  }
  auto metadata = file->metadata();
  if (!metadata) return std::unexpected(JournalFailure{platform::io_error_text(metadata.error())});
  if (metadata->is_reparse_point()) return std::unexpected(JournalFailure{"Недопустимый журнал удаления Electron"});
  // One byte more than the 64 hex digits of a SHA-256, so longer content is read as 65 characters
  // and cannot equal a valid journal.
  std::string text(65, '\0');
  auto got = file->read_full(std::as_writable_bytes(std::span(text)));
  if (!got) return std::unexpected(JournalFailure{platform::io_error_text(got.error())});
  text.resize(*got);
  if (!is_valid_utf8(text)) return std::unexpected(JournalFailure{"stream did not contain valid UTF-8"});
  return text;
}

namespace {

// The older executable checked against the inventory, and the journal beside it: whether a
// removal of this installation can go on, before anything is written or deleted.
struct ExecutableGate {
  std::vector<InventoryLine> lines;
  platform::HeldWay chain;  // the installation folder and its ancestors, held open
  FileCheck exe;            // Verified (its handle open), or Missing on a resumed run
  bool journal_missing = false;
  std::string journal_content;  // what the journal holds for this installation
};

std::expected<ExecutableGate, std::string> check_legacy_executable(const fs::path& install_dir,
                                                                   const fs::path& data_folder,
                                                                   std::string_view inventory) {
  ExecutableGate gate;
  gate.lines = parse_inventory(inventory);
  // An inventory that is malformed or lacks the executable stops here, before the disk is touched.
  const auto exe_line = std::ranges::find(gate.lines, kLegacyExecutable, &InventoryLine::path);
  if (exe_line == gate.lines.end()) return fail(kNotVerifiedBuild);
  auto chain = open_dir_chain(install_dir);
  if (!chain) return fail(chain_failure_text(chain.error()));
  gate.chain = std::move(*chain);

  // Hashes the path as spelled, so a resumed run must be given the same spelling to be recognised.
  gate.journal_content = sha256_hex(install_dir.string());
  const fs::path journal = data_folder / kRetirementJournalName;
  auto exe = hash_legacy_file(gate.chain.folder(), kLegacyExecutable, exe_line->digests);
  if (!exe) return fail(exe.error());
  gate.exe = std::move(*exe);
  switch (gate.exe.kind) {
    case FileCheckKind::Different:
      return fail(kNotVerifiedBuild);
    case FileCheckKind::Missing: {
      // Only an interrupted run of this very installation may go on without its executable.
      auto content = read_retirement_journal(journal);
      if (!content && !content.error().not_found) return fail(content.error().text);
      if (!content || *content != gate.journal_content) return fail(kNotVerifiedBuild);
      break;
    }
    // With the executable still there, a matching journal means an earlier run stopped before
    // deleting it, and no journal means a first run. One for another installation is refused,
    // since replacing it would keep that installation from resuming.
    case FileCheckKind::Verified: {
      auto content = read_retirement_journal(journal);
      if (content && *content != gate.journal_content) {
        return fail("Журнал удаления относится к другой установке Electron");
      }
      if (!content && !content.error().not_found) return fail("Журнал удаления относится к другой установке Electron");
      gate.journal_missing = !content;
      break;
    }
  }
  return gate;
}

}  // namespace

std::expected<void, std::string> check_legacy_files(const fs::path& install_dir, const fs::path& data_folder,
                                                    std::string_view inventory) {
  auto gate = check_legacy_executable(install_dir, data_folder, inventory);
  if (!gate) return std::unexpected(std::move(gate.error()));
  return {};
}

std::expected<void, std::string> delete_legacy_files(const fs::path& install_dir, const fs::path& data_folder,
                                                     std::string_view inventory) {
  auto gate = check_legacy_executable(install_dir, data_folder, inventory);
  if (!gate) return std::unexpected(gate.error());
  if (gate->exe.kind == FileCheckKind::Verified) {
    if (gate->journal_missing) {
      // Must precede the deletion: with the executable gone and no journal, the next run would be
      // refused by the gate.
      if (auto written = write_journal(data_folder, gate->journal_content); !written) return written;
      platform::fault::kill_point("retirement.journal_written");
    }
    if (auto deleted = delete_verified(gate->chain.folder(), kLegacyExecutable, gate->exe.file); !deleted) {
      return fail(deleted.error());
    }
    gate->exe.file = {};
    platform::fault::kill_point("retirement.executable_deleted");
  }
  const std::vector<InventoryLine>& lines = gate->lines;

  for (const InventoryLine& line : lines) {
    if (line.path == kLegacyExecutable) continue;
    const fs::path file = install_dir / fs::path(line.path);
    auto folder = open_dir_chain(file.parent_path());
    if (!folder) {
      // A folder already gone or reached through a link is passed over. Other errors end the run,
      // and the journal stays so that a later call can pass the gate and continue.
      if (folder.error().link || folder.error().error.kind == platform::ErrorKind::NotFound) continue;
      return fail(chain_failure_text(folder.error()));
    }
    const std::string name = file.filename().string();
    auto check = hash_legacy_file(folder->folder(), name, line.digests);
    if (!check) return fail(check.error());
    // Files deleted by an earlier run and files with other contents are both left alone without an
    // error, which makes a repeated run harmless.
    if (check->kind != FileCheckKind::Verified) continue;
    if (auto deleted = delete_verified(folder->folder(), name, check->file); !deleted) return fail(deleted.error());
    platform::fault::kill_point("retirement.file_deleted");
  }
  return {};
}

// Best effort: failures are ignored and nothing is reported.
void remove_legacy_folders(const fs::path& install_dir, std::string_view inventory) {
  const auto remove_empty = [](const fs::path& folder) {
    auto parent = open_dir_chain(folder.parent_path());
    if (!parent) return;
    auto entry = parent->folder().entry_metadata(folder.filename().string());
    if (!entry || !entry->is_dir()) return;  // a link is never removed or followed
    (void)parent->folder().remove_folder(folder.filename().string());  // only an empty one goes
  };
  for (const InventoryLine& line : parse_inventory(inventory)) {
    // Goes from the deepest folder up, so "a/b/y" tries "a/b" and then "a". A folder shared by
    // several lines is tried for each: after "a/x" it may still hold "b", and after "a/b/y" it can
    // go. Paths must be relative, because the parent of a root is the root itself and the loop
    // would not end.
    for (fs::path folder = fs::path(line.path).parent_path(); !folder.empty(); folder = folder.parent_path()) {
      remove_empty(install_dir / folder);
    }
  }
  // Comes last because the subfolders have to go first; it stays if anything else is left in it.
  remove_empty(install_dir);
}

}  // namespace mirval::retirement
