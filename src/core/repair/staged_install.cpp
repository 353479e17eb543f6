#include "core/repair/staged_install.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <memory>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/client_files/file_check.h"
#include "core/client_files/safe_path.h"
#include "core/common/data_folder.h"
#include "core/install/installer.h"
#include "core/repair/downloads/download_plan.h"
#include "core/repair/downloads/download_pool.h"
#include "core/repair/downloads/staging.h"
#include "core/repair/job_control.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/kill_point.h"
#include "platform/processors.h"

namespace mirval {
namespace {

constexpr std::uint64_t kStagingMargin = 64ull << 20;
constexpr std::string_view kCancelled = "Восстановление отменено; незавершённая установка сохранена";
// The cancel flag of work that is done whatever the job's flag says.
const std::atomic<bool> kNoCancel{false};
// Files installed with shared flushes: each holds a few folder handles open until the
// batch is committed, and a process killed mid-batch leaves its temporary files behind; a
// batch holds at most kInstallBatchFiles files and about this many bytes.
constexpr std::uint64_t kBatchBytes = 256ull << 20;
// The copies of a batch are made on up to this many threads, each with its own buffer; on
// a spinning disk more would only make its head jump between the files.
constexpr std::size_t kCopyThreads = 4;

std::string io_text(platform::IoError error) { return platform::io_error_text(std::move(error)); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

// The folder that holds the pending install's staged files, proven to be a real folder
// directly inside the staging area and apart from the client folder.
std::expected<std::filesystem::path, std::string> open_staging_folder(const Pending& pending,
                                                                      const std::filesystem::path& canonical_root) {
  auto staging_root = data_subfolder("staging");
  if (!staging_root) return std::unexpected(staging_root.error());
  auto canonical_staging_root = platform::canonical_path(*staging_root);
  if (!canonical_staging_root) return std::unexpected(io_text(canonical_staging_root.error()));

  const std::filesystem::path& recorded = pending.staging;
  if (!recorded.has_relative_path() || !recorded.has_parent_path()) return std::unexpected(std::string("Нет staging parent"));
  auto parent = platform::canonical_path(recorded.parent_path());
  if (!parent) return std::unexpected(io_text(parent.error()));
  if (!same_path(*parent, *canonical_staging_root)) {
    return std::unexpected(std::string("Staging находится вне каталога операций"));
  }
  if (auto made = platform::create_dir(recorded, true); !made && made.error().code != EEXIST) {
    return std::unexpected(io_text(made.error()));
  }
  auto staging = platform::canonical_path(recorded);
  if (!staging) return std::unexpected(fmt::format("Папка восстановления недоступна: {}", io_text(staging.error())));

  const bool invalid = !staging->has_parent_path() || !same_path(staging->parent_path(), *canonical_staging_root) ||
                       !reject_reparse_point(recorded) || path_is_within(canonical_root, *staging) ||
                       pending.files.empty();
  if (invalid) return std::unexpected(std::string("Недопустимый recovery plan"));
  return std::move(*staging);
}

std::expected<void, std::string> append_line(platform::File& journal, std::string_view line) {
  if (auto written = journal.write_all(line); !written) return std::unexpected(io_text(written.error()));
  if (auto flushed = journal.flush(); !flushed) return std::unexpected(io_text(flushed.error()));
  return {};
}

// The files installed together: their BEGIN lines are written as each is added and made
// durable together before any of them is moved; their DONE lines follow the moves.
//
// A file added has been copied and its content proven, and it is moved whatever the cancel
// flag says by then: a move is quick, and the install stops at the file where the cancel or
// a failure was found, with every file before it in place, as when each file is installed
// before the next one is looked at.
//
// The journal's own flushes are spared where a flush that the install makes anyway covers
// them: when the journal lies on a volume that the batch's copies are flushed on, that
// volume flush (after the BEGIN lines are written, before any move) makes the BEGIN lines
// durable too, and the DONE lines of a batch that is not the last become durable with the
// next batch's flushes, before any of its files is moved. The last batch's DONE lines, and
// any left when the install ends early, are flushed on their own.
struct JournalBatch {
  platform::File& journal;
  install::InstallBatch files;
  std::vector<std::string> paths;
  std::uint64_t installed = 0;
  bool done_unflushed = false;  // DONE lines written and not yet made durable

  explicit JournalBatch(platform::File& journal_file) : journal(journal_file) {}
  JournalBatch(const JournalBatch&) = delete;
  JournalBatch& operator=(const JournalBatch&) = delete;
  ~JournalBatch() {
    // An install that ends early still leaves the lines it wrote durable.
    if (done_unflushed) (void)journal.flush();
  }

  std::expected<void, std::string> add(std::string_view path, install::PreparedFile file) {
    if (auto written = journal.write_all(fmt::format("BEGIN\t{}\n", path)); !written) {
      return std::unexpected(io_text(written.error()));
    }
    platform::fault::kill_point("install-begin-written");
    files.add(std::move(file));
    paths.emplace_back(path);
    return {};
  }

  // The BEGIN lines made durable, the files moved in one commit, then the DONE lines of the
  // files moved written, also when a move failed, and flushed unless `last` is false and
  // the install goes on (a later flush covers them then).
  std::expected<void, std::string> finish(bool last) {
    if (paths.empty()) return {};
    auto volumes = files.flush_copies();
    std::expected<void, std::string> flushed;
    if (!volumes) {
      flushed = std::unexpected(std::move(volumes.error()));
    } else if (auto rides = journal_on(*volumes); !rides) {
      flushed = std::unexpected(std::move(rides.error()));
    } else if (!*rides) {
      if (auto own = journal.flush(); !own) flushed = std::unexpected(io_text(own.error()));
    }
    if (!flushed) {
      // Nothing is moved: the batch is dropped with its temporary files.
      (void)files.move_flushed(kNoCancel, flushed);
      paths.clear();
      return flushed;
    }
    done_unflushed = false;
    platform::fault::kill_point("install-begun-flushed");
    auto committed = files.move_flushed(kNoCancel, {});
    std::string done;
    for (std::size_t i = 0; i < committed.moved; ++i) done += fmt::format("DONE\t{}\n", paths[i]);
    paths.clear();
    installed += committed.moved;
    if (!done.empty()) {
      if (auto written = journal.write_all(done); !written) return std::unexpected(io_text(written.error()));
      done_unflushed = true;
      if (last || !committed.result) {
        if (auto own = journal.flush(); !own) return std::unexpected(io_text(own.error()));
        done_unflushed = false;
        platform::fault::kill_point("install-done-flushed");
      } else {
        platform::fault::kill_point("install-done-written");
      }
    }
    return committed.result;
  }

  // Whether the journal lies on one of `volumes`, whose flush has made its lines durable.
  std::expected<bool, std::string> journal_on(const std::vector<std::uint64_t>& volumes) {
    if (!journal_device) {
      auto meta = journal.metadata();
      if (!meta) return std::unexpected(io_text(meta.error()));
      journal_device = meta->device;
    }
    return std::find(volumes.begin(), volumes.end(), *journal_device) != volumes.end();
  }
  std::optional<std::uint64_t> journal_device;
};

// A file of the batch being gathered: its plan index, whether this run downloaded it
// again, and its copy once made.
struct BatchFile {
  std::uint64_t index = 0;
  bool fetched = false;
  std::optional<std::expected<install::PreparedFile, std::string>> prepared;
};

// Calls `work(worker, item)` for every item from 0 to `items` - 1, on up to `threads`
// threads (the calling one among them); each item is taken by one worker alone.
template <class Work>
void for_each_on_threads(std::size_t items, std::size_t threads, const Work& work) {
  std::atomic<std::size_t> next{0};
  auto run = [&](std::size_t worker) {
    for (std::size_t item = next.fetch_add(1); item < items; item = next.fetch_add(1)) work(worker, item);
  };
  threads = std::min(threads, items);
  std::vector<std::jthread> helpers;
  helpers.reserve(threads > 0 ? threads - 1 : 0);
  for (std::size_t worker = 1; worker < threads; ++worker) {
    try {
      helpers.emplace_back(run, worker);
    } catch (const std::system_error&) {
      break;  // fewer threads: the calling one takes what is left
    }
  }
  run(0);
}

// Makes the copies of the gathered files, on up to `buffers.size()` threads at once, each
// with its own buffer.
void prepare_copies(std::vector<BatchFile>& batch, const std::vector<FileEntry>& files,
                    const std::filesystem::path& client_folder, const std::filesystem::path& staging,
                    const std::atomic<bool>& cancel, std::vector<std::unique_ptr<std::byte[]>>& buffers) {
  // Each copy's room is checked with the bytes that the copies running beside it are still
  // to write, as if they were made one after another.
  std::atomic<std::uint64_t> in_flight{0};
  for_each_on_threads(batch.size(), buffers.size(), [&](std::size_t worker, std::size_t k) {
    BatchFile& file = batch[k];
    const std::uint64_t size = files[file.index].original_size;
    const std::uint64_t others = in_flight.fetch_add(size);
    file.prepared = install::prepare_install(client_folder, staged_file(staging, file.index, "verified"),
                                             files[file.index], cancel,
                                             std::span(buffers[worker].get(), install::kCopyBuffer), others);
    in_flight.fetch_sub(size);
  });
}

// Removes what the finished install leaves in its staging folder, when that folder is
// still the one that was checked. Failures only leave files behind.
// Freeing the staged files' space is most of the work, and it is done on several threads.
void clear_staging_folder(const std::filesystem::path& staging, std::size_t count, std::size_t threads) {
  if (!reject_reparse_point(staging)) return;
  auto again = platform::canonical_path(staging);
  if (!again || !same_path(*again, staging)) return;
  for_each_on_threads(count, threads, [&](std::size_t, std::size_t i) {
    for (std::string_view suffix : {"verified", "part", "transport", "meta"}) {
      (void)platform::remove_file(staged_file(staging, i, suffix));
    }
  });
  (void)platform::remove_file(staging / "verified-files.tsv");
  (void)platform::remove_file(staging / "install-journal.tsv");
  (void)platform::remove_dir(staging);
}

}  // namespace

std::expected<std::optional<std::uint64_t>, std::string> run_staging_recovery(
    const std::filesystem::path& client_folder, std::string_view profile, const PlanScope& scope,
    const std::atomic<bool>& pause, std::atomic<bool>& cancel, CheckEventSender& events,
    const net::HttpClientFactory& client_factory, StagingRunMode mode) {
  auto record_path = pending_plan_path(client_folder);
  if (!record_path) return std::unexpected(record_path.error());
  auto bytes = read_record_bytes(*record_path);
  if (!bytes) {
    if (bytes.error().kind == platform::ErrorKind::NotFound) return std::nullopt;
    return std::unexpected(io_text(bytes.error()));
  }
  if (bytes->size() > kPlanRecordLimit) return std::unexpected(std::string("Слишком большой recovery manifest"));
  auto pending = Pending::from_json(*bytes);
  if (!pending) {
    set_aside_corrupt_file(*record_path);
    return std::nullopt;
  }

  if (pending->version != 1) {
    return std::unexpected(std::string("Незавершённая установка относится к другому профилю. Выберите исходный сервер."));
  }
  auto canonical_root = platform::canonical_path(client_folder);
  if (!canonical_root) return std::unexpected(io_text(canonical_root.error()));
  if (!same_path(pending->root, *canonical_root) || !same_server_profile(pending->profile, profile)) {
    return std::unexpected(std::string("Незавершённая установка относится к другому профилю. Выберите исходный сервер."));
  }
  auto current = check_plan_scope(scope, pending->files);
  if (!current) return std::unexpected(current.error());
  if (!*current) {
    if (auto aside = set_aside_stale_plan(*record_path); !aside) return std::unexpected(aside.error());
    return std::nullopt;
  }

  auto staging = open_staging_folder(*pending, *canonical_root);
  if (!staging) return std::unexpected(staging.error());
  platform::OpenOptions append;
  append.read = false;
  append.append = true;
  append.create = true;
  auto journal = platform::File::open(*staging / "install-journal.tsv", append);
  if (!journal) return std::unexpected(io_text(journal.error()));

  const auto& files = pending->files;
  const std::uint64_t total = files.size();
  const std::string_view template_text = mode == StagingRunMode::Recovery ? "Восстановление: {}" : "Установка: {}";
  auto send = [&](std::uint64_t index, const std::string& text) {
    send_progress(events,
                  {progress_percent(index, total), index, total, fmt::format(fmt::runtime(template_text), text)});
  };
  // While files are gathered for a batch, the events of the files after its first wait for
  // the batch's install, so that a file's own failure or its download again, found while
  // the batch is copied, still comes straight after its own event and before the next file's.
  std::vector<BatchFile> batch;
  std::deque<std::pair<std::uint64_t, std::string>> held;
  auto progress = [&](std::uint64_t index, std::string text) {
    if (batch.empty()) {
      send(index, text);
    } else {
      held.emplace_back(index, std::move(text));
    }
  };
  // Sends the held events of the files up to `index`.
  auto release_held = [&](std::uint64_t index) {
    for (; !held.empty() && held.front().first <= index; held.pop_front()) send(held.front().first, held.front().second);
  };
  std::optional<net::HttpClient> client_slot;
  PlanFileContext download{client_slot, client_factory, pause};
  // Downloads the staged copy of file i again, when it is missing or not the entry's content.
  auto fetch_again = [&](std::uint64_t i) -> std::expected<void, std::string> {
    const FileEntry& entry = files[i];
    progress(i, fmt::format("Повторная загрузка: {}", entry.path));
    const std::uint64_t need = saturating_add(
        saturating_add(saturating_mul(3, entry.original_size), saturating_mul(2, entry.compressed_size)), kStagingMargin);
    if (auto space = install::ensure_free_space(*staging, need); !space) return std::unexpected(space.error());
    for (std::string_view suffix : {"verified", "part", "transport"}) {
      auto removed = platform::remove_file(staged_file(*staging, i, suffix));
      if (!removed && removed.error().kind != platform::ErrorKind::NotFound) {
        return std::unexpected(io_text(removed.error()));
      }
    }
    platform::fault::race_point("install-fetch-again");
    return download_plan_file(download, entry, *staging, i, cancel);
  };

  JournalBatch journal_batch(*journal);
  std::uint64_t batch_bytes = 0;
  std::vector<std::unique_ptr<std::byte[]>> buffers;
  const std::size_t copy_threads = std::clamp<std::size_t>(platform::usable_processors(), 1, kCopyThreads);
  for (std::size_t k = 0; k < copy_threads; ++k) buffers.push_back(install::make_copy_buffer());

  // Copies the gathered files, `copy_cancel` being the copies' cancel flag, then installs
  // them in plan order. A staged copy that the copy finds damaged is downloaded again and
  // copied once more, after the files before it are in place, unless the job is cancelled;
  // any other failure, or a cancel, ends the install at its file, after the files before it
  // are in place.
  auto install_batch = [&](bool last, const std::atomic<bool>& copy_cancel) -> std::expected<void, std::string> {
    // Taken out of `batch`, so that the events sent from here on go out at once.
    std::vector<BatchFile> copies = std::exchange(batch, {});
    batch_bytes = 0;
    prepare_copies(copies, files, client_folder, *staging, copy_cancel, buffers);
    for (BatchFile& file : copies) {
      release_held(file.index);
      auto& prepared = *file.prepared;
      if (!prepared && !file.fetched && install::is_damaged_staged_copy(prepared.error())) {
        if (auto finished = journal_batch.finish(false); !finished) return finished;
        if (cancel.load()) prepared = std::unexpected(std::string(kCancelled));
        else if (auto fetched = fetch_again(file.index); !fetched) prepared = std::unexpected(fetched.error());
        else {
          prepared = install::prepare_install(client_folder, staged_file(*staging, file.index, "verified"),
                                              files[file.index], cancel, std::span(buffers[0].get(), install::kCopyBuffer));
        }
      }
      if (!prepared) {
        if (auto finished = journal_batch.finish(true); !finished) return finished;
        return std::unexpected(prepared.error());
      }
      if (auto added = journal_batch.add(files[file.index].path, std::move(*prepared)); !added) return added;
    }
    release_held(total);
    return journal_batch.finish(last);
  };

  // The install stops at file i, for a failure or a cancel: the files gathered before it
  // were looked at before the stop, and they are installed first, as each would have been
  // before the next one was looked at. A cancel does not hold their copies back, which the
  // batch's limits keep short, and only a damaged staged copy among them, which would have
  // to be downloaded again, is left for the next run with the files after it. A failure
  // while doing so is the first one in plan order, and is the one returned.
  auto stop = [&](std::string text) -> std::expected<std::optional<std::uint64_t>, std::string> {
    if (auto installed = install_batch(true, kNoCancel); !installed) return std::unexpected(installed.error());
    release_held(total);
    return std::unexpected(std::move(text));
  };
  for (std::uint64_t i = 0; i < total; ++i) {
    const FileEntry& entry = files[i];
    // Tests hold the install here to pause or cancel it before a known file.
    platform::fault::race_point("install-next-file");
    // A pause may last: what is gathered is installed before it.
    if (pause.load() && !batch.empty()) {
      if (auto installed = install_batch(true, cancel); !installed) return std::unexpected(installed.error());
    }
    if (!wait_while_paused(pause, cancel)) return stop(std::string(kCancelled));
    if (auto safe = sanitize_rel_path(entry.path); !safe) return stop(safe.error());
    progress(i, entry.path);

    // Tests raise the cancel here, for the look in place to see it.
    platform::fault::race_point("install-in-place-look");
    FileCheckResult in_place = check_file_entry(client_folder, entry, true, false, nullptr, cancel);
    if (in_place.status == FileCheckStatus::Valid) continue;
    if (!is_repairable(in_place.status)) {
      return stop(verdict_failure(in_place.status, entry.path, "Нельзя восстановить {}: {}", kCancelled));
    }

    // The staged copy is looked at without its content: with no hash to compare, the check
    // stops after the size with HashRequired. Its digest is proven once, while it is copied
    // into the client folder, and a copy that proves it damaged has it downloaded again.
    FileEntry staged_entry = entry;
    staged_entry.path = fmt::format("{}.verified", i);
    staged_entry.existence_only = false;
    staged_entry.hash.clear();
    platform::fault::race_point("install-staged-look");
    FileCheckResult staged = check_file_entry(*staging, staged_entry, true, false, nullptr, cancel);
    const bool fetch = staged.status != FileCheckStatus::HashRequired;
    if (fetch) {
      if (!is_repairable(staged.status)) {
        return stop(verdict_failure(staged.status, entry.path, "Нельзя проверить staging: {1}", kCancelled));
      }
      // A download may last, and may fail: what is gathered is installed before it.
      if (!batch.empty()) {
        if (auto installed = install_batch(false, cancel); !installed) return std::unexpected(installed.error());
      }
      if (auto fetched = fetch_again(i); !fetched) return stop(fetched.error());
    }
    batch.push_back(BatchFile{i, fetch, std::nullopt});
    batch_bytes = saturating_add(batch_bytes, entry.original_size);
    if (batch.size() >= kInstallBatchFiles || batch_bytes >= kBatchBytes) {
      if (auto installed = install_batch(false, cancel); !installed) return std::unexpected(installed.error());
    }
  }
  if (auto installed = install_batch(true, cancel); !installed) return std::unexpected(installed.error());

  if (auto complete = append_line(*journal, "COMPLETE\n"); !complete) return std::unexpected(complete.error());
  journal_batch.done_unflushed = false;
  journal->close();
  if (auto removed = platform::remove_file(*record_path); !removed) return std::unexpected(io_text(removed.error()));
  platform::fault::kill_point("install-pending-deleted");
  clear_staging_folder(*staging, files.size(), copy_threads);
  return journal_batch.installed;
}

}  // namespace mirval
