/*
 * Keeps a small JSON record of a launcher replacement and uses it to finish or undo one that was
 * cut short. Recovery compares the digests in the record with those of the files on disk, so the
 * files themselves tell how far the attempt got. In the confirmed phase it keeps the new launcher
 * and moves the old one aside; before that phase it puts the old one back. The record is deleted
 * only after these moves, and the attempt folder is cleared after the record. A launcher or backup
 * with an unexpected digest stops recovery and leaves the record in place.
 */
#include "updater/recovery_record.h"

#include <algorithm>

#include "core/common/sha256.h"
#include "core/common/strict_json.h"
#include "core/install/replace_file.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/share_mode.h"

namespace mirval::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInvalidRecord = "invalid launcher recovery record";

std::string_view phase_name(JournalPhase phase) {
  return phase == JournalPhase::Confirmed ? "Confirmed" : "AwaitingStartup";
}

bool is_hex(std::string_view text, std::size_t length, bool upper_allowed) {
  if (text.size() != length) return false;
  for (char c : text) {
    bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (upper_allowed && c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

UpdaterResult<void> remove_io(const fs::path& path) {
  if (auto removed = platform::remove_file(path); !removed) return fail_io(removed.error());
  return {};
}

}  // namespace

std::string journal_json(const Journal& journal) {
  Json record = Json::object();
  record["version"] = journal.version;
  record["attempt"] = journal.attempt;
  record["original"] = journal.original;
  record["candidate"] = journal.candidate;
  record["phase"] = phase_name(journal.phase);
  return to_compact_json(record);
}

UpdaterResult<Journal> parse_journal(std::string_view text) {
  auto invalid = [](std::string cause) { return fail(std::string(kInvalidRecord), UpdaterError(std::move(cause))); };
  auto json = parse_strict_json(text);
  if (!json) return invalid(json.error());
  if (!json->is_object()) return invalid("expected an object");
  static constexpr std::string_view kKeys[] = {"version", "attempt", "original", "candidate", "phase"};
  // Unknown keys are refused here and missing ones below, so an accepted record has exactly these
  // five fields.
  for (const auto& [key, value] : json->items()) {
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) return invalid("unknown field `" + key + "`");
  }
  for (std::string_view key : kKeys) {
    if (!json->contains(key)) return invalid("missing field `" + std::string(key) + "`");
  }
  Journal journal;
  const Json& version = (*json)["version"];
  // The range check has to come before the narrowing cast: 257 would otherwise become 1 and pass
  // as the supported version.
  if (!version.is_number_unsigned() || version.get<std::uint64_t>() > 255) return invalid("invalid value for `version`");
  journal.version = static_cast<std::uint8_t>(version.get<std::uint64_t>());
  for (auto [key, field] : {std::pair{"attempt", &journal.attempt}, std::pair{"original", &journal.original},
                            std::pair{"candidate", &journal.candidate}}) {
    const Json& value = (*json)[key];
    if (!value.is_string()) return invalid(std::string("invalid type for `") + key + "`");
    *field = value.get<std::string>();
  }
  const Json& phase = (*json)["phase"];
  if (!phase.is_string()) return invalid("invalid type for `phase`");
  if (phase == "AwaitingStartup") {
    journal.phase = JournalPhase::AwaitingStartup;
  } else if (phase == "Confirmed") {
    journal.phase = JournalPhase::Confirmed;
  } else {
    return invalid("unknown variant `" + phase.get<std::string>() + "`");
  }
  // The attempt becomes part of a folder name, and 32 hexadecimal digits leave no room for
  // separators or dots. The other two are SHA-256 digests, which take 64 digits.
  if (journal.version != 1 || !is_hex(journal.attempt, 32, false) || !is_hex(journal.original, 64, true) ||
      !is_hex(journal.candidate, 64, true)) {
    return fail(std::string(kInvalidRecord));
  }
  return journal;
}

UpdaterResult<void> replace_file_overwriting(const fs::path& source, const fs::path& target) {
  auto moved = install::replace_file(source, target, true);
  if (!moved) return fail(moved.error());
  return {};
}

UpdaterResult<void> publish_recovery_record(const Journal& journal, const LauncherLayout& layout) {
  if (auto inspected = inspect_plain_file(layout.recovery); !inspected) return std::unexpected(inspected.error());
  // Written in full inside the attempt folder, which must already exist, and only then moved over
  // the record, so a failure while writing leaves the earlier record as it was. The move also
  // frees the temporary name, which create_new needs when the same attempt publishes again as
  // confirmed.
  fs::path temporary = layout.attempt_folder(journal.attempt) / "recovery.tmp";
  platform::OpenOptions create;
  create.write = true;
  create.create_new = true;
  auto file = platform::File::open(temporary, create);
  if (!file) return fail_io(file.error());
  if (auto written = file->write_all(journal_json(journal)); !written) return fail_io(written.error());
  if (auto flushed = file->flush(); !flushed) return fail_io(flushed.error());
  if (auto closed = file->close(); !closed) return fail_io(closed.error());
  if (auto moved = replace_file_overwriting(temporary, layout.recovery); !moved) {
    return fail("cannot publish launcher recovery record", moved.error());
  }
  return {};
}

UpdaterResult<void> publish_confirmed_record(Journal& journal, const LauncherLayout& layout) {
  // Changes the caller's journal even when publishing then fails, so after an error it may be
  // ahead of the record on disk.
  journal.phase = JournalPhase::Confirmed;
  return publish_recovery_record(journal, layout);
}

UpdaterResult<std::optional<Journal>> read_recovery_record(const LauncherLayout& layout) {
  auto present = inspect_plain_file(layout.recovery);
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::optional<Journal>{};
  auto file = platform::open_shared(layout.recovery, platform::OpenOptions{}, platform::ShareMode::ReadOnly);
  if (!file) return fail_io(file.error());
  // One byte beyond the limit is enough to tell a record of just the permitted size from a longer
  // one, without reading the whole of an oversized file.
  std::string text(kMaxRecoveryRecordBytes + 1, '\0');
  auto n = file->read_full(std::as_writable_bytes(std::span(text.data(), text.size())));
  if (!n) return fail_io(n.error());
  if (*n > kMaxRecoveryRecordBytes) return fail("oversized launcher recovery record");
  text.resize(*n);
  auto journal = parse_journal(text);
  if (!journal) return std::unexpected(journal.error());
  return std::optional<Journal>(std::move(*journal));
}

UpdaterResult<void> recover_interrupted_update(const LauncherLayout& layout) {
  auto record = read_recovery_record(layout);
  if (!record) return std::unexpected(record.error());
  if (!*record) return {};
  const Journal& journal = **record;
  // Both digests are taken before anything is moved, since the choice below rests on the state the
  // interrupted run left behind.
  auto installed = hash_file_if_present(layout.exe);
  if (!installed) return std::unexpected(installed.error());
  auto backup = hash_file_if_present(layout.rollback);
  if (!backup) return std::unexpected(backup.error());

  if (*backup && **backup != journal.original) return fail("rollback backup differs from the recovery record");
  if (journal.phase == JournalPhase::Confirmed) {
    if (!*installed || **installed != journal.candidate) {
      return fail("acknowledged launcher differs from the recovery record");
    }
    // Without a backup, the move to the previous launcher's place must already have happened in an
    // earlier run, so the original has to be found there.
    if (!*backup) {
      auto previous = hash_file_if_present(layout.previous);
      if (!previous) return std::unexpected(previous.error());
      if (!*previous || **previous != journal.original) return fail("verified previous launcher is missing");
    } else {
      if (auto inspected = inspect_plain_file(layout.previous); !inspected) return std::unexpected(inspected.error());
      if (auto moved = replace_file_overwriting(layout.rollback, layout.previous); !moved) {
        return fail("cannot keep the previous launcher", moved.error());
      }
    }
  } else if (*installed && **installed == journal.original) {
    // The original is still in place, or an earlier recovery has restored it, so a remaining
    // backup is only a spare copy.
    if (*backup) {
      if (auto removed = remove_io(layout.rollback); !removed) return removed;
    }
  } else if (*installed && **installed != journal.candidate) {
    // The file is neither the original nor the candidate, so it is not overwritten, and the backup
    // and the record stay too.
    return fail("installed launcher differs from the recovery record");
  } else {
    // Reached when the executable is missing or is still the unconfirmed candidate. If the run
    // stops right after the move, the next one finds the original digest installed and no backup,
    // and has only the record and the attempt folder left to clear.
    if (!*backup) return fail("verified rollback backup is missing");
    if (auto moved = replace_file_overwriting(layout.rollback, layout.exe); !moved) {
      return fail("cannot restore the previous launcher", moved.error());
    }
  }
  // Deleting the record ends the attempt; should it fail, the next run repeats the
  // recovery, which by then finds nothing left to move.
  if (auto removed = remove_io(layout.recovery); !removed) return removed;
  remove_attempt_folder(journal, layout.folder);
  return {};
}

// Clears what it can and reports nothing, so a leftover here does not turn a completed recovery
// into a failure.
void remove_attempt_folder(const Journal& journal, const fs::path& folder) {
  fs::path attempt = folder / (std::string(kAttemptFolderPrefix) + journal.attempt);
  auto meta = platform::symlink_metadata(attempt);
  if (!meta || !meta->is_dir() || meta->is_reparse_point()) return;
  for (auto [name, digest] : {std::pair{"candidate.exe", &journal.candidate}, std::pair{"original.exe", &journal.original}}) {
    // The digest check limits deletion to the copies named by the journal; a file with other
    // contents under one of these names is not deleted here.
    auto hash = hash_file_if_present(attempt / name);
    if (hash && *hash && **hash == *digest) (void)platform::remove_file(attempt / name);
  }
  // The journal holds no digest for these two, so being a plain file is enough.
  for (const char* name : {"ready.json", "recovery.tmp"}) {
    auto present = inspect_plain_file(attempt / name);
    if (present && *present) (void)platform::remove_file(attempt / name);
  }
  (void)platform::remove_dir(attempt);
}

// Judges a rollback file without consulting a record. With no recorded digests, only the two files
// can be compared: when they are equal the backup is redundant and is removed; when they differ,
// or the launcher is missing, the backup stays and the caller gets an error.
UpdaterResult<void> check_legacy_rollback(const LauncherLayout& layout) {
  auto backup = hash_file_if_present(layout.rollback);
  if (!backup) return std::unexpected(backup.error());
  if (!*backup) return {};
  auto installed = hash_file_if_present(layout.exe);
  if (!installed) return std::unexpected(installed.error());
  if (*installed && **installed == **backup) return remove_io(layout.rollback);
  return fail("unfinished legacy rollback; original retained at " + layout.rollback.string());
}

}  // namespace mirval::updater
