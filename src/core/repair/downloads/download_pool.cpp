/*
 * Runs a small set of threads over one list of files and turns what they leave in the shared state
 * into a single outcome. Each thread draws the next index, waits out a pause, announces the file,
 * downloads it and books the result, until the indices run out or the stop flag is seen. A failure
 * or a vanished listener sets that flag, which ends the pool between files and does not interrupt
 * transfers already running. The outcome is read only after all threads are joined. A second entry
 * point downloads one file on the calling thread with a client that is built once and kept.
 */
#include "core/repair/downloads/download_pool.h"

#include <deque>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/net/thread_state.h"
#include "core/repair/downloads/staged_download.h"
#include "core/repair/job_control.h"
#include "platform/kill_point.h"

namespace mirval {

namespace {

// The indices 0 to n - 1, handed out once each and in order.
class IndexQueue {
 public:
  explicit IndexQueue(std::size_t n) : n_(n) {}
  std::optional<std::size_t> take() {
    // Relaxed order is enough because only the uniqueness of the number matters; the file list is
    // complete before the threads start. Past the end the counter simply keeps growing, so later
    // calls get nothing as well.
    std::size_t index = next_.fetch_add(1, std::memory_order_relaxed);
    if (index >= n_) return std::nullopt;
    return index;
  }

 private:
  const std::size_t n_;
  std::atomic<std::size_t> next_{0};
};

// Keeps the failure the run is to report. "Отменено" is what every other transfer sees
// once one of them has raised the cancel flag (a full disk does), so it never replaces a
// real failure, and a real failure replaces it.
void record_failure(DownloadPoolState& state, std::string message) {
  std::lock_guard lock(state.error_mutex);
  // Compared before the message is moved from.
  const bool is_cancel = message == kCancelledText;
  if (!state.first_error || (!is_cancel && *state.first_error == kCancelledText)) {
    state.first_error = std::move(message);
  }
}

CheckEvent::Progress progress_event(std::uint8_t percent, std::uint64_t done, std::uint64_t total, std::string text) {
  return CheckEvent::Progress{percent, done, total, std::move(text)};
}

void download_worker(DownloadPoolState& state, IndexQueue& queue) {
  const net::OpensslThreadStateRelease release;  // last, after the transfers' connections
  const std::uint64_t total = state.files.size();
  for (;;) {
    auto index = queue.take();
    if (!index) return;
    // The index just taken is dropped here, which is harmless because a stopped pool does not end
    // as Completed.
    if (state.stop.load(std::memory_order_relaxed)) return;
    if (auto waited = wait_while_paused(state.pause, state.cancel); !waited) {
      record_failure(state, waited.error());
      state.stop.store(true, std::memory_order_relaxed);
      return;
    }
    const FileEntry& entry = state.files[*index];
    {
      std::lock_guard lock(state.progress_mutex);
      const std::uint8_t percent = overall_percent(state.progress);
      // This send before a file is the one that notices a closed receiver; the results of the
      // later sends are ignored.
      if (!send_progress(state.events, progress_event(percent, state.done_count.load(), total,
                                                      fmt::format("Загрузка: {}", entry.path)))) {
        state.receiver_gone.store(true, std::memory_order_relaxed);
        state.stop.store(true, std::memory_order_relaxed);
        return;
      }
    }

    // Starting the clock now, not at zero, holds back the first byte report for one interval, as
    // the file has only just been announced.
    auto last_message = std::chrono::steady_clock::now();
    const std::string text = fmt::format("Загрузка: {}", entry.path);
    OnProgress report_download_progress = [&](std::uint64_t bytes) {
      std::uint8_t percent = 0;
      {
        std::lock_guard lock(state.progress_mutex);
        // The bytes are stored before the interval check, so events sent by other workers count
        // them even when this call sends nothing.
        state.progress.set_bytes_at(*index, bytes);
        const auto now = std::chrono::steady_clock::now();
        if (now - last_message < kProgressInterval) return;
        last_message = now;
        percent = overall_percent(state.progress);
      }
      (void)send_progress(state.events, progress_event(percent, state.done_count.load(), total, text));
    };
    const TransferControl control{state.pause, state.cancel, download_timeout_for(entry), state.retry_wait_step};
    // The staging volume is flushed once when every file is staged, before the pending
    // record that relies on them is written.
    // Tests raise the cancel here, for the transfer to see it.
    platform::fault::race_point("download-file");
    auto staged = download_verified_file(state.client, entry, state.staging, *index, control, report_download_progress,
                                         StagedFlush::ByCaller);
    if (!staged) {
      // The cancel flag is left alone, so files in transfer elsewhere may still finish; their
      // workers see the stop before the next file.
      record_failure(state, std::move(staged.error()));
      state.stop.store(true, std::memory_order_relaxed);
      return;
    }
    {
      std::lock_guard lock(state.progress_mutex);
      state.progress.mark_done_at(*index);
    }
    // fetch_add returns the old count, so adding 1 gives each finished file its own number even
    // when two workers finish together.
    const std::uint64_t done = state.done_count.fetch_add(1) + 1;
    {
      std::lock_guard lock(state.progress_mutex);
      (void)send_progress(state.events, progress_event(overall_percent(state.progress), done, total, entry.path));
    }
  }
}

}  // namespace

// Both limits are inclusive: 10,485,760 bytes still get 60 s, 12,000,000 get 75 s and 52,428,801
// get 90 s.
std::chrono::seconds download_timeout_for(const FileEntry& entry) {
  const std::uint64_t size = download_size_of(entry);
  if (size <= 10'485'760) return std::chrono::seconds(60);
  if (size <= 52'428'800) return std::chrono::seconds(75);
  return std::chrono::seconds(90);
}

// Everything except the staging path and the progress record is held by reference, so the caller
// must keep the list, client, flags and event sender alive until the pool has returned.
DownloadPoolState::DownloadPoolState(const std::vector<FileEntry>& files, const net::HttpClient& client,
                                     std::filesystem::path staging, const std::atomic<bool>& pause,
                                     std::atomic<bool>& cancel, CheckEventSender& events)
    : files(files),
      client(client),
      staging(std::move(staging)),
      pause(pause),
      cancel(cancel),
      events(events),
      progress(DownloadProgress::new_for(files)) {}

PoolResult run_download_pool(DownloadPoolState& state) {
  IndexQueue queue(state.files.size());
  // One thread per file up to the limit: 3 files start 3 and 20 start 8. An empty list still
  // starts one, which finds the queue empty, and the pool ends as Completed.
  const unsigned wanted =
      static_cast<unsigned>(std::min<std::size_t>(std::max<std::size_t>(state.files.size(), 1), kMaxDownloadWorkers));
  // Declared after the queue, so that if an exception leaves this function the threads are joined
  // before the queue they use is destroyed.
  std::vector<std::jthread> workers;
  workers.reserve(wanted);
  for (unsigned i = 0; i < wanted; ++i) {
    try {
      workers.emplace_back([&] { download_worker(state, queue); });
    } catch (const std::system_error& error) {
      // Threads already running finish their current file and then stop; the run is reported as
      // failed even if they had staged everything.
      record_failure(state, fmt::format("Не удалось запустить поток загрузки: {}", error.what()));
      state.stop.store(true, std::memory_order_relaxed);
      break;
    }
  }
  // Counted before the vector is emptied by the join.
  const unsigned started = static_cast<unsigned>(workers.size());
  workers.clear();  // joins every worker
  std::lock_guard lock(state.error_mutex);
  // A recorded failure, a cancel included, takes precedence over a receiver that has gone.
  if (state.first_error) return {PoolOutcome::Failed, started};
  if (state.receiver_gone.load()) return {PoolOutcome::ReceiverGone, started};
  return {PoolOutcome::Completed, started};
}

std::expected<void, std::string> download_plan_file(PlanFileContext& context, const FileEntry& entry,
                                                    const std::filesystem::path& staging, std::uint64_t index,
                                                    std::atomic<bool>& cancel) {
  // The client stays in the caller's slot for later files. When the factory fails the slot stays
  // empty, so the next call tries again.
  if (!context.client_slot) {
    auto client = context.client_factory();
    if (!client) return std::unexpected(client.error());
    context.client_slot.emplace(std::move(*client));
  }
  const TransferControl control{context.pause, cancel, download_timeout_for(entry)};
  return download_verified_file(*context.client_slot, entry, staging, index, control, [](std::uint64_t) {});
}

}  // namespace mirval
