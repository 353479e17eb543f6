#pragma once

// The recovery record beside the launcher: which attempt is under way, the digests of the
// old and the new launcher, and whether the new one has confirmed its start. With it the
// next run of the updater finishes or undoes an attempt that was cut off at any point.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "updater/launcher_layout.h"

namespace mirval::updater {

enum class JournalPhase { AwaitingStartup, Confirmed };

struct Journal {
  std::uint8_t version = 1;
  std::string attempt;    // 32 lower-case hexadecimal digits
  std::string original;   // SHA-256 of the launcher before the attempt
  std::string candidate;  // SHA-256 of the new launcher
  JournalPhase phase = JournalPhase::AwaitingStartup;
};

// The largest record that is read.
inline constexpr std::size_t kMaxRecoveryRecordBytes = 4096;

// The compact JSON form, keys in the order version, attempt, original, candidate, phase.
std::string journal_json(const Journal& journal);

// Reads and validates a record's text.
UpdaterResult<Journal> parse_journal(std::string_view text);

// Writes the record to "recovery.tmp" in the attempt folder, flushes it and moves it over
// the record in one step.
UpdaterResult<void> publish_recovery_record(const Journal& journal, const LauncherLayout& layout);
// Publishes the record with its phase set to `Confirmed`.
UpdaterResult<void> publish_confirmed_record(Journal& journal, const LauncherLayout& layout);

// Reads the record; nothing when there is none.
UpdaterResult<std::optional<Journal>> read_recovery_record(const LauncherLayout& layout);

// Finishes or undoes the attempt the record describes, then removes the record and the
// attempt folder. Nothing to do without a record. Must be called with the update lock held.
UpdaterResult<void> recover_interrupted_update(const LauncherLayout& layout);

// Removes the attempt folder of `journal`, best effort: only files that are what the
// record says they are, and the folder only when that leaves it empty.
void remove_attempt_folder(const Journal& journal, const std::filesystem::path& folder);

// With no record: a rollback copy identical to the launcher is deleted; one that differs is
// reported and left alone.
UpdaterResult<void> check_legacy_rollback(const LauncherLayout& layout);

// Moves `source` over `target` in one step, written through, retried while the target is
// in use; the failure is the move's text.
UpdaterResult<void> replace_file_overwriting(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace mirval::updater
