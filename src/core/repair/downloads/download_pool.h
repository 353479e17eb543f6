#pragma once

// Downloads every file of a plan with up to 8 worker threads that take file indices from
// one queue, share one progress record (its lock is held while an event is sent, so a full
// event channel holds the workers back instead of piling events up), keep the first
// failure, and stop before their next file once a stop is seen.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/client_files/file_entry.h"
#include "core/net/http_client.h"
#include "core/repair/check_events.h"
#include "core/repair/downloads/download_progress.h"
#include "core/repair/downloads/file_transfer.h"

namespace mirval {

inline constexpr unsigned kMaxDownloadWorkers = 8;
// Byte progress of one file reaches the interface at most this often per worker.
inline constexpr std::chrono::milliseconds kProgressInterval{250};

// The request time-out of a file by its size: 60 s up to 10 MiB, 75 s up to 50 MiB, else 90 s.
std::chrono::seconds download_timeout_for(const FileEntry& entry);

// Shared by the workers of one pool; built by the caller, read back after the pool.
struct DownloadPoolState {
  DownloadPoolState(const std::vector<FileEntry>& files, const net::HttpClient& client, std::filesystem::path staging,
                    const std::atomic<bool>& pause, std::atomic<bool>& cancel, CheckEventSender& events);

  const std::vector<FileEntry>& files;
  const net::HttpClient& client;
  const std::filesystem::path staging;
  const std::atomic<bool>& pause;
  std::atomic<bool>& cancel;
  CheckEventSender& events;

  std::mutex progress_mutex;
  DownloadProgress progress;
  std::atomic<std::uint64_t> done_count{0};

  std::mutex error_mutex;
  std::optional<std::string> first_error;  // a real failure wins over a later "Отменено"

  std::atomic<bool> stop{false};
  std::atomic<bool> receiver_gone{false};

  // One step of the transfers' wait between attempts (shortened by tests).
  std::chrono::milliseconds retry_wait_step{100};
};

enum class PoolOutcome {
  Completed,     // every file downloaded, verified and staged
  Failed,        // first_error holds the failure the run ends with
  ReceiverGone,  // the interface stopped listening: the run stops without a message
};

struct PoolResult {
  PoolOutcome outcome;
  unsigned workers = 0;  // threads started
};

PoolResult run_download_pool(DownloadPoolState& state);

// Downloads one plan file without a pool and without progress; builds the client in
// `client_slot` on first need.
struct PlanFileContext {
  std::optional<net::HttpClient>& client_slot;
  const net::HttpClientFactory& client_factory;
  const std::atomic<bool>& pause;
};
std::expected<void, std::string> download_plan_file(PlanFileContext& context, const FileEntry& entry,
                                                    const std::filesystem::path& staging, std::uint64_t index,
                                                    std::atomic<bool>& cancel);

}  // namespace mirval
