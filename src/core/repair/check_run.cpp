#include "core/repair/check_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <system_error>
#include <thread>

#include "core/client_files/client_folder_key.h"
#include "core/client_files/client_manifest.h"
#include "core/client_files/file_check.h"
#include "core/client_files/game_program.h"
#include "core/client_files/safe_path.h"
#include "core/client_files/server_overlay.h"
#include "core/common/data_folder.h"
#include "core/common/ordered_work.h"
#include "core/common/unicode.h"
#include "core/net/manifest_fetch.h"
#include "core/net/service_hosts.h"
#include "core/repair/job_control.h"
#include "core/repair/repair_run.h"
#include "core/repair/verified_check.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "platform/file_system.h"
#include "platform/kill_point.h"
#include "platform/processors.h"

namespace mirval {
namespace {

constexpr std::uint64_t kMaxXmlBytes = 33'554'432;
constexpr std::size_t kReportedProblems = 5;
// Threads checking files at most (each holds open folders of its own), and verdicts that may
// wait ahead of the one reported (a few MiB at most): the threads sleep once they are that
// far ahead and are woken when half of it is taken, so a wide window wakes them seldom, and
// the small files after a large one go on beside it while the report waits for it.
constexpr unsigned kCheckThreads = 32;
constexpr std::size_t kCheckWindow = 16384;
// Files that take the threads this long to hash or more are started as early as they can be,
// so that the small files around them go on beside them (see OrderedWork).
constexpr std::uint64_t kLargeFileBytes = 8U << 20;
// While every entry is expected to be answered without reading content, the consumer checks
// alone as long as the rest, at its pace so far over at least the first few entries, would
// take it no longer than this: starting the threads costs about as much as looking at a
// few thousand files alone.
constexpr std::chrono::milliseconds kCheckAloneFor{10};
constexpr std::size_t kCheckPaceEntries = 64;

// Raises a flag when the scope it guards ends, however it ends.
struct EndFlag {
  std::atomic<bool>& flag;
  ~EndFlag() { flag.store(true); }
};

void append_u64_le(Sha256& hash, std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  hash.update(std::as_bytes(std::span(bytes)));
}

// Takes the folder lock of the client folder: the file named by the folder's key in the
// "locks" folder, locked exclusively for as long as the returned file stays open.
std::expected<platform::File, std::string> take_folder_lock(const std::filesystem::path& root) {
  auto canonical = platform::canonical_path(root);
  if (!canonical) return std::unexpected(platform::io_error_text(canonical.error()));
  auto locks = data_subfolder("locks");
  if (!locks) return std::unexpected(locks.error());
  platform::OpenOptions options;
  options.write = true;
  options.create = true;
  auto file = platform::File::open(*locks / folder_key_of_canonical(*canonical), options);
  if (!file) return std::unexpected(platform::io_error_text(file.error()));
  auto locked = platform::try_lock_open_file(*file);
  if (!locked || *locked != platform::FileLock::Outcome::Acquired) {
    return std::unexpected(std::string("Эта папка клиента уже обновляется"));
  }
  return std::move(*file);
}

struct ManifestTexts {
  std::string manifest;
  std::optional<std::string> overlay;
};

std::expected<ManifestTexts, std::string> read_manifests(CheckRequest& request) {
  ManifestTexts texts;
  if (!request.manifest_path) {
    auto client = request.client_factory();
    if (!client) return std::unexpected(client.error());
    auto manifest = net::fetch_manifest_blocking(*client, net::service_url(net::manifest_path), *request.cancel);
    if (!manifest) return std::unexpected(manifest.error());
    auto overlay = net::fetch_manifest_blocking(*client, net::service_url(net::servers_path), *request.cancel);
    if (!overlay) return std::unexpected(overlay.error());
    texts.manifest = std::move(*manifest);
    texts.overlay = std::move(*overlay);
    return texts;
  }
  auto manifest = read_xml_file_capped(*request.manifest_path);
  if (!manifest) return std::unexpected(manifest.error());
  texts.manifest = std::move(*manifest);
  if (request.overlay_path) {
    auto overlay = read_xml_file_capped(*request.overlay_path);
    if (!overlay) return std::unexpected(overlay.error());
    texts.overlay = std::move(*overlay);
  }
  return texts;
}

// Steps up to the merged file list, logging what the player sees of the manifests.
std::expected<EffectiveManifest, std::string> load_effective_manifest(CheckRequest& request,
                                                                      const std::string& run_profile) {
  auto texts = read_manifests(request);
  if (!texts) return std::unexpected(texts.error());
  auto base = parse_base_manifest(texts->manifest);
  if (!base) return std::unexpected(base.error());
  if (!request.cancel->load()) {
    send_log(request.events, 0, "Манифест обновлений загружен");
    if (!base->version.empty()) send_log(request.events, 0, fmt::format("Версия патча: {}", base->version));
    if (base->date) send_log(request.events, 0, fmt::format("Дата выпуска: {}", *base->date));
  }
  OverlayState overlays;
  if (texts->overlay) {
    auto parsed = parse_server_overlays(*texts->overlay);
    if (!parsed) return std::unexpected(parsed.error());
    overlays = std::move(*parsed);
  }
  auto merged = merge_profile_manifest(std::move(*base), overlays, request.profile);
  if (!merged) return std::unexpected(merged.error());
  if (merged->missing_game_exe) {
    return std::unexpected(std::string("Overlay не содержит корректный system/l2.exe. Проверьте манифесты."));
  }
  if (overlays && !request.cancel->load()) {
    send_log(request.events, 0, fmt::format("Файлы клиента: {}", run_profile == "1" ? "Камбер" : "Соррел"));
  }
  return std::move(*merged);
}

struct CheckTally {
  std::uint64_t examined = 0;
  std::uint64_t problems = 0;
  std::uint64_t missing = 0;
  std::uint64_t changed = 0;
  bool force = true;
  bool critical_only = false;
  bool receiver_gone = false;
};

std::string_view problem_word(const FileCheckStatus& status) {
  switch (status.kind) {
    case FileCheckStatus::Missing:
      return "отсутствует";
    case FileCheckStatus::SizeMismatch:
    case FileCheckStatus::HashMismatch:
      return "изменён";
    default:
      return "требует проверки";
  }
}

// The verified-files cache of a folder and profile as read, with the folder it lives in.
// Reading changes nothing on disk: a damaged file is set aside when the check begins.
using CacheLoad = std::expected<std::pair<std::filesystem::path, CacheRead>, std::string>;

CacheLoad read_cache(const std::filesystem::path& root, const std::string& profile) {
  auto folder = cache_dir();
  if (!folder) return std::unexpected(folder.error());
  auto read = read_verified_cache(*folder, root, profile);
  if (!read) return std::unexpected(platform::io_error_text(read.error()));
  return std::pair{std::move(*folder), std::move(*read)};
}

// A full check reads the cache while the manifests are fetched and read. Nothing before
// the file checks writes it except an install, and a run that installs checks every file
// in full, without the loaded records. Only the reading is done early: a run that fails
// on its manifests leaves the cache folder as it found it. None when no thread starts: it
// is read when needed.
std::future<CacheLoad> start_cache_load(const CheckRun& run) {
  if (run.mode.kind != 2) return {};
  try {
    return std::async(std::launch::async, read_cache, run.request.root, run.run_profile);
  } catch (const std::system_error&) {
    return {};
  }
}

// The fingerprint of `files` worked out on a thread of its own, or when asked for where no
// thread starts. The files must stay as they are until it is taken.
std::future<Sha256Digest> fingerprint_beside(std::span<const FileEntry> files) {
  try {
    return std::async(std::launch::async, [files] { return fingerprint_file_list(files); });
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, [files] { return fingerprint_file_list(files); });
  }
}

// Empties `records`, freeing them on a thread of its own, or here when no thread starts.
std::future<void> free_beside(decltype(LoadedCache::records)& records) {
  decltype(LoadedCache::records) taken;
  taken.swap(records);
  try {
    return std::async(std::launch::async, [taken = std::move(taken)]() mutable { taken.clear(); });
  } catch (const std::system_error&) {
    return {};
  }
}

// Counts one verdict, reports it and, for a repair, lists the file. Sets `receiver_gone`
// when nobody listens any more.
std::expected<void, std::string> report_verdict(CheckRun& run, CheckTally& tally, const FileEntry& entry,
                                                const FileCheckStatus& status, std::uint64_t total) {
  CheckRequest& request = run.request;
  ++tally.examined;
  std::string progress_text;
  if (status == FileCheckStatus::Valid || status == FileCheckStatus::Skipped) {
    progress_text = entry.path;
  } else {
    ++tally.problems;
    if (status == FileCheckStatus::Missing) ++tally.missing;
    if (status == FileCheckStatus::SizeMismatch || status == FileCheckStatus::HashMismatch) ++tally.changed;
    if (tally.problems <= kReportedProblems) {
      send_log(request.events, entry.critical ? 3 : 2,
               fmt::format("{} {} {}", entry.critical ? "Критический файл" : "Файл", entry.path,
                           problem_word(status)));
    }
    if (request.repair) {
      if (!is_repairable(status)) return std::unexpected(verdict_failure(status, entry.path, "Нельзя подготовить {}: {}"));
      run.repair_list.push_back(entry);
    }
    progress_text = fmt::format("{}: {}", entry.path, status);
  }
  if (!send_progress(request.events,
                     {progress_percent(tally.examined, total), tally.examined, total, std::move(progress_text)})) {
    tally.receiver_gone = true;
  }
  return {};
}

// Examines the files of the run list, filling the repair list and the new cache records.
std::expected<CheckTally, std::string> check_files(CheckRun& run, std::future<CacheLoad>& early_cache) {
  CheckRequest& request = run.request;
  const bool full_check = run.mode.kind == 2;
  CheckTally tally;
  LoadedCache cache;
  std::optional<std::filesystem::path> cache_folder;
  if (full_check) {
    CacheLoad loaded = early_cache.valid() ? early_cache.get() : read_cache(request.root, run.run_profile);
    if (!loaded) return std::unexpected(loaded.error());
    cache_folder = std::move(loaded->first);
    if (loaded->second.damaged) {
      if (auto aside = set_aside_verified_cache(*cache_folder, request.root, run.run_profile); !aside) {
        return std::unexpected(platform::io_error_text(aside.error()));
      }
    }
    cache = std::move(loaded->second.cache);
    tally.force = run.full_verify || !cache.verified;
    tally.critical_only = !run.full_verify && cache.verified && request.quick;
  }

  std::vector<std::pair<std::string, CachedFile>> new_records;
  auto entries = collect_entries_to_check(run.manifest.files, tally.critical_only);
  const std::uint64_t total = entries.size();
  // A forced check proves everything itself: the loaded records play no part (they are freed
  // beside the checks), and the new cache file is written as the verdicts come, so that
  // little work is left for after the last file.
  std::optional<VerifiedCacheWriter> new_cache;
  std::future<void> freed;
  if (full_check && tally.force) {
    new_cache.emplace(entries.size());
    freed = free_beside(cache.records);
  }

  const bool force = tally.force;
  const bool critical_only = tally.critical_only;
  std::optional<std::string> failure;
  const auto check_one = [&](const FileEntry& entry, ClientFolderWalk& walk) {
    const std::optional<CachedFileView> cached = cache.records.find(entry.path);
    FileCheckResult result =
        check_file_entry(walk, entry, force, critical_only, cached ? &*cached : nullptr, *request.cancel);
    // Unless the check was forced, the loaded records are kept: one equal to the new
    // record is nothing to store.
    if (!force && cached && result.record == *cached) result.record.reset();
    // The verdict is taken on another thread, which needs the entry's path from the entry
    // alone: the copy is freed here, where it was made, which costs far less.
    std::string().swap(result.path);
    return result;
  };
  const auto take = [&](const FileEntry& entry, FileCheckResult& result) {
    if (full_check && result.record) {
      if (new_cache) {
        new_cache->add(entry.path, *result.record);
      } else {
        new_records.emplace_back(entry.path, std::move(*result.record));
      }
    }
    if (result.status == FileCheckStatus::Cancelled) return false;
    auto reported = report_verdict(run, tally, entry, result.status, total);
    if (!reported) failure = std::move(reported.error());
    return reported && !tally.receiver_gone;
  };
  // What the cache vouches for, and what the check skips or only needs to see exist, is
  // answered without reading content, unless the cache is overruled.
  const auto reads_nothing = [&](const FileEntry& entry) {
    if (entry.existence_only || (critical_only && !entry.critical)) return true;
    const std::optional<CachedFileView> cached = cache.records.find(entry.path);
    return cached && entry.hash.has_text(cached->hash);
  };
  // The checking threads have ended when this returns, before the cache records they read change.
  check_in_order(request, std::span(entries.data(), run.cancelled_at_start ? 0 : entries.size()), check_one, take,
                 force ? ReadsNothing() : ReadsNothing(reads_nothing));
  if (failure) return std::unexpected(std::move(*failure));
  if (tally.receiver_gone) return tally;

  if (request.cancel->load()) return tally;
  if (tally.problems > kReportedProblems) {
    send_log(request.events, 2, fmt::format("И ещё {} файлов требуют обновления", tally.problems - kReportedProblems));
  }
  send_log(request.events, tally.problems == 0 ? 1 : 2,
           fmt::format("Проверка завершена. Всего файлов: {}, требуется обновить: {} (отсутствует: {}, изменено: {})",
                       tally.examined, tally.problems, tally.missing, tally.changed));

  if (full_check) {
    platform::IoResult<void> saved;
    if (new_cache) {
      saved = new_cache->save(*cache_folder, request.root, run.run_profile, tally.problems == 0);
    } else {
      // The loaded records stand for the files the check did not prove again.
      bool changed = false;
      for (auto& [path, record] : new_records) {
        if (cache.records.assign(path, record)) changed = true;
      }
      // A check that the cache answered for every file it proved would write back the very
      // cache it loaded (verified, as it was): the file is left as it is.
      if (!changed) return tally;
      saved = save_verified_cache(*cache_folder, request.root, run.run_profile, true, cache.records.list());
    }
    if (!saved) {
      // The cache only saves work next time; failing to write it must not fail a check
      // that found the client in order, or the game could never start.
      send_log(request.events, 2,
               fmt::format("Кэш проверенных файлов не сохранён: {}", platform::io_error_text(saved.error())));
    }
  }
  return tally;
}

}  // namespace

void check_in_order(CheckRequest& request, std::span<const FileEntry* const> entries,
                    const std::function<FileCheckResult(const FileEntry&, ClientFolderWalk&)>& check,
                    const std::function<bool(const FileEntry&, FileCheckResult&)>& take,
                    const ReadsNothing& reads_nothing) {
  // One thread per core: hashing is the work, and a solid-state disk or the page cache keeps
  // up with every core; a check the cache answers reads no content, yet its lookups too go
  // faster side by side. On a spinning disk readers of different files make the head seek
  // between them: there one reader per physical disk would do better, which would take
  // asking the system which disk holds the folder and whether it is rotational (not done).
  const unsigned threads = std::clamp(platform::usable_processors(), 1U, kCheckThreads);
  std::vector<ClientFolderWalk> walks;  // one per thread and one for the consumer
  for (unsigned i = 0; i <= threads; ++i) walks.emplace_back(request.root);
  std::atomic<bool> loop_ended = false;
  // None when the file was not started: the job was cancelled or the run has ended.
  auto check_one = [&](std::size_t item, unsigned slot) -> std::optional<FileCheckResult> {
    if (!wait_until_resumed(*request.pause, *request.cancel, loop_ended)) return std::nullopt;
    return check(*entries[item], walks[slot]);
  };
  bool alone = static_cast<bool>(reads_nothing);
  std::vector<std::size_t> large;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i]->original_size >= kLargeFileBytes) large.push_back(i);
  }
  OrderedWork<std::optional<FileCheckResult>> work(entries.size(), threads, kCheckWindow, check_one, alone,
                                                   std::move(large));
  const auto alone_since = std::chrono::steady_clock::now();
  std::size_t taken = 0;
  const EndFlag end_of_loop{loop_ended};
  for (const FileEntry* entry : entries) {
    if (!wait_while_paused(*request.pause, *request.cancel)) break;
    // While alone, the consumer runs the next entry itself.
    if (alone) {
      bool start = !reads_nothing(*entry);
      if (!start && taken >= kCheckPaceEntries) {
        const auto spent = std::chrono::steady_clock::now() - alone_since;
        start = spent * (entries.size() - taken) / taken > kCheckAloneFor;
      }
      if (start) work.start_threads();
      alone = !start;
    }
    ++taken;
    std::optional<std::optional<FileCheckResult>> result = work.next();
    // Waiting for the verdict may have outlasted a pause or a cancel raised meanwhile.
    if (!result || !*result || !wait_while_paused(*request.pause, *request.cancel)) break;
    // Tests hold the job here to pause, cancel or leave it at a known file.
    platform::fault::race_point("check-verdict");
    if (!take(*entry, **result)) break;
  }
}

std::expected<std::string, std::string> read_xml_file_capped(const std::filesystem::path& path) {
  auto text = platform::read_file_limited(path, kMaxXmlBytes, "XML превышает 32 MiB");
  if (!text) return std::unexpected(platform::io_error_text(text.error()));
  if (!is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

bool has_verifiable_game_exe(std::span<const FileEntry> entries) {
  return std::any_of(entries.begin(), entries.end(), [](const FileEntry& entry) {
    return is_game_program_path(entry.path) && !entry.existence_only &&
           !entry.hash.empty();
  });
}

std::vector<const FileEntry*> collect_entries_to_check(std::span<const FileEntry> entries, bool critical_only) {
  std::vector<const FileEntry*> selected;
  selected.reserve(entries.size());
  for (const FileEntry& entry : entries) {
    if (!critical_only || entry.critical) selected.push_back(&entry);
  }
  return selected;
}

CommonFileKeys common_file_keys(std::span<const FileEntry> entries) {
  CommonFileKeys keys;
  std::size_t bytes = 0;
  for (const FileEntry& entry : entries) bytes += entry.path.size();
  keys.text.reserve(bytes);
  keys.keys.reserve(entries.size());
  for (const FileEntry& entry : entries) {
    if (is_server_file(entry.path)) continue;
    const std::size_t at = keys.text.size();
    append_lower(keys.text, entry.path);
    keys.keys.push_back({at, keys.text.size() - at, &entry});
  }
  std::stable_sort(keys.keys.begin(), keys.keys.end(),
                   [&](const CommonFileKeys::Key& a, const CommonFileKeys::Key& b) { return keys.of(a) < keys.of(b); });
  return keys;
}

Sha256Digest fingerprint_file_list(std::span<const FileEntry> entries) {
  Sha256 hash;
  const CommonFileKeys keys = common_file_keys(entries);
  for (const CommonFileKeys::Key& at : keys.keys) {
    const std::string_view key = keys.of(at);
    const FileEntry* entry = at.entry;
    append_u64_le(hash, key.size());
    hash.update(key);
    const FileHashText digest = entry->hash.text();
    append_u64_le(hash, digest.size());
    hash.update(digest.view());
    append_u64_le(hash, entry->original_size);
    const std::uint8_t existence_only = entry->existence_only ? 1 : 0;
    hash.update(std::as_bytes(std::span(&existence_only, 1)));
  }
  return hash.finish();
}

std::expected<std::filesystem::path, std::string> cache_dir() { return data_subfolder("cache"); }

std::expected<void, std::string> run_check_and_update(CheckRequest& request) {
  auto lock = take_folder_lock(request.root);
  if (!lock) return std::unexpected(lock.error());

  CheckRun run{request, request.full_verify, run_profile(request.profile), request.mode, {}, {}, false, false, {}};
  std::future<CacheLoad> early_cache = start_cache_load(run);
  auto manifest = load_effective_manifest(request, run.run_profile);
  if (!manifest) return std::unexpected(manifest.error());
  run.manifest = std::move(*manifest);

  run.cancelled_at_start = !wait_while_paused(*request.pause, *request.cancel);
  if (request.install && !run.cancelled_at_start && has_verifiable_game_exe(run.manifest.files)) {
    if (auto switched = switch_to_full_check_if_needed(run); !switched) return switched;
  }

  // The fingerprint decides nothing in a whole-client check that installs nothing before its
  // file checks: there it only goes into the report, and is worked out beside the checks.
  std::future<Sha256Digest> fingerprint;
  if (run.mode.kind == 2 && !request.install && !request.repair) {
    fingerprint = fingerprint_beside(run.manifest.files);
  } else {
    run.fingerprint = fingerprint_file_list(run.manifest.files);
  }
  if (run.mode.kind != 2) {
    std::erase_if(run.manifest.files, [](const FileEntry& entry) { return !is_server_file(entry.path); });
    if (!has_verifiable_game_exe(run.manifest.files)) {
      return std::unexpected(std::string("Нет проверяемого system/l2.exe для выбранного сервера"));
    }
  }
  if (has_verifiable_game_exe(run.manifest.files)) {
    run.fingerprint_matched = run.mode.kind == 2 || (run.mode.kind == 1 && run.fingerprint == run.mode.fingerprint);
  }

  if (request.install && !run.cancelled_at_start) {
    if (auto finished = finish_pending_install(run); !finished) return finished;
  }
  if (request.repair && !run.cancelled_at_start) {
    auto resumed = resume_interrupted_plan(run);
    if (!resumed) return std::unexpected(resumed.error());
    if (*resumed == ResumeOutcome::Ended) return {};
  }

  auto tally = check_files(run, early_cache);
  if (fingerprint.valid()) run.fingerprint = fingerprint.get();
  if (!tally) return std::unexpected(tally.error());
  if (tally->receiver_gone) return {};

  if (request.repair && !request.cancel->load() && !run.repair_list.empty()) return run_repair(run);

  if (run.mode.kind == 2 && request.install && tally->problems == 0 && !tally->critical_only &&
      !request.cancel->load()) {
    run_client_cleanup(request.root, run.manifest, *request.cancel, request.events);
  }
  CheckSummary summary;
  summary.cancelled = request.cancel->load();
  summary.full_check = tally->force && run.mode.kind == 2;
  summary.fingerprint_matched = tally->force && !tally->critical_only && run.fingerprint_matched;
  summary.fingerprint = run.fingerprint;
  summary.files_checked = tally->examined;
  summary.files_needing_repair = tally->problems;
  request.events.send(CheckEvent{CheckEvent::Finished{summary}});
  return {};
}

}  // namespace mirval
