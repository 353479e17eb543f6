#pragma once

// Moves the transport bytes of one client file from the web host: into memory, or into a
// partial file on disk that every attempt continues with a range request (validated with
// If-Range and the entity tag). Both transfers retry transient failures (429, 5xx, a
// dropped connection) up to five counted attempts with a growing wait, honour the job's
// pause and cancel flags between chunks, and enforce the exact expected length. The cancel
// flag also goes with every request, so that it ends a wait on a silent server within a
// second; a transfer stopped that way ends with "Отменено", not with a network failure.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/http_client.h"
#include "platform/io_error.h"

namespace mirval {

struct TransferControl {
  const std::atomic<bool>& pause;
  std::atomic<bool>& cancel;  // raised here only by a full disk
  std::chrono::nanoseconds timeout;  // handed to the HTTP client with every request
  // One step of the wait between attempts (the wait before attempt i is i x 5 steps).
  std::chrono::milliseconds wait_step{100};
};

using OnProgress = std::function<void(std::uint64_t bytes_held)>;
using RecordEtag = std::function<std::expected<void, std::string>(const std::optional<std::string>& etag)>;

inline constexpr std::uint32_t kTransferAttempts = 5;

// The whole transport into `output` (emptied at every accepted answer; the caller reserves
// the expected size). Never resumes.
std::expected<void, std::string> download_transport(const net::HttpClient& client, std::string_view url,
                                                    std::vector<std::byte>& output, std::uint64_t expected_size,
                                                    const TransferControl& control, const OnProgress& on_progress);

// The transport into the partial file at `part_path`, continuing from its length. On
// success the file holds exactly the expected bytes, flushed to disk; after a failure it
// holds every byte that reached the disk, for the next call to resume.
std::expected<void, std::string> download_transport_resumable(const net::HttpClient& client, std::string_view url,
                                                              const std::filesystem::path& part_path,
                                                              std::uint64_t expected_size,
                                                              const TransferControl& control,
                                                              std::optional<std::string> known_etag,
                                                              const RecordEtag& record_etag,
                                                              const OnProgress& on_progress);

// Adds "Accept-Encoding: identity": the body must arrive exactly as stored.
net::HttpRequest with_identity_encoding(net::HttpRequest request);

// True when `value` ("bytes first-last/size") names exactly the bytes from `start` to the
// end of a file of `total` bytes.
bool parse_content_range(std::string_view value, std::uint64_t start, std::uint64_t total);

// Raises the job's cancel flag, so that every other transfer and step stops, and gives the
// message that tells the player the disk is full.
std::string disk_full_message(std::atomic<bool>& cancel);

// What a failed write of a download or of its staged copies ends with: on a full disk the
// message above (so the job stops the same way wherever the space ran out), otherwise the
// error's own text.
std::string write_failure_text(platform::IoError error, std::atomic<bool>& cancel);

// The diagnostic line of a failed attempt, at most once per 5 s per URL.
void log_download_attempt(std::string_view url, std::uint32_t attempt, std::string_view error);

// Writes `line` to standard error unless the same key was printed less than 5 s ago.
void throttled_print(std::string_view key, std::string_view line);

// The memory of `throttled_print`: when each key was last printed. Keys 60 s old are
// forgotten once more than 100 are held.
class PrintThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  // True (and the key's time set to `now`) when the line is to be printed.
  bool admit(std::string_view key, Clock::time_point now);
  std::size_t size() const { return last_printed_.size(); }

 private:
  std::map<std::string, Clock::time_point, std::less<>> last_printed_;
};

}  // namespace mirval
