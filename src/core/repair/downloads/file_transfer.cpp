/*
 * Fetches a body of known size over HTTP, either into memory from the start on each attempt or
 * into a partial file that later attempts extend. Both downloads run the same loop: check the
 * attempt limit and the cancel flag, wait, send the request, check status and headers, then read
 * until the body ends. An attempt yields either an error that ends the call or an AttemptEnd
 * telling the loop to finish, to retry at the cost of an attempt, or to sit out a pause and retry
 * for free. The latest failure text is kept in `last_error` for the message given once attempts
 * run out.
 */
#include "core/repair/downloads/file_transfer.h"

#include <array>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "core/client_files/free_space.h"
#include "core/common/text_failure.h"
#include "core/net/http_status.h"
#include "core/net/network_error.h"
#include "core/repair/job_control.h"
#include "platform/file.h"
#include "platform/metadata.h"

namespace mirval {

namespace {

using platform::io_error_text;
using Result = std::expected<void, std::string>;

// Failure texts. One that lands in `last_error`, such as kTruncated, is also what
// classify_network_error gets in exhausted(), so its wording is input to that classification as
// well as text for the user.
constexpr std::string_view kIncomplete = "Загрузка не завершена";
constexpr std::string_view kBadEncoding = "Недопустимый Content-Encoding";
constexpr std::string_view kBadLength = "Неверный Content-Length";
constexpr std::string_view kBadRange = "Неверный Content-Range";
constexpr std::string_view kEtagChanged = "ETag изменился при докачке";
constexpr std::string_view kRangeRefused = "Сервер отклонил диапазон";
constexpr std::string_view kTruncated = "Оборванный HTTP-ответ";
constexpr std::string_view kTooLong = "Транспорт превышает ожидаемый размер";


// Picks the read buffer by the size of the whole file, not of the part still to come. The limits
// are inclusive: 1'048'576 bytes still gets the 65'536 buffer, one byte more gets 262'144.
std::size_t read_buffer_size(std::uint64_t expected) {
  if (expected <= 1'048'576) return 65'536;
  if (expected <= 10'485'760) return 262'144;
  if (expected <= 104'857'600) return 524'288;
  return 1'048'576;
}

// The title comes from classifying the raw error text, and that text follows in brackets so the
// detail is not lost.
std::string exhausted(const std::string& last_error) {
  auto info = net::classify_network_error(last_error);
  return fmt::format("Исчерпаны {} попытки: {} ({})", kTransferAttempts, info.title, last_error);
}

// The wait before attempt `attempt`: attempt x 5 steps. A pause cuts it short once it is
// over: the attempt then starts at once.
Result wait_before_attempt(std::uint32_t attempt, const TransferControl& control) {
  // Attempt 0 has no steps and starts at once; attempt 2 takes 10 steps. Sleeping in short steps
  // rather than in one stretch lets a cancel or a pause be noticed within one `wait_step`.
  for (std::uint32_t step = 0; step < attempt * 5; ++step) {
    if (auto c = check_cancelled(control.cancel); !c) return c;
    if (control.pause.load(std::memory_order_relaxed)) return wait_while_paused(control.pause, control.cancel);
    std::this_thread::sleep_for(control.wait_step);
  }
  return {};
}

net::HttpRequest build_request(std::string_view url, const TransferControl& control) {
  net::HttpRequest request;
  request.url = std::string(url);
  // Rounded up, so a positive timeout below one millisecond becomes 1 ms and not 0.
  request.timeout = std::chrono::ceil<std::chrono::milliseconds>(control.timeout);
  // The request keeps a pointer to the caller's flag, so the flag has to outlive the request.
  // Through it a cancel can reach the client while it is blocked.
  request.cancel = &control.cancel;
  return with_identity_encoding(std::move(request));
}

// Too many requests and server errors may pass with time, so they cost an attempt. Other statuses
// go back to the caller, which decides whether they end the call: a 404 does.
bool is_retryable_status(std::uint16_t status) { return status == 429 || (status >= 500 && status <= 599); }

std::string status_failure(std::uint16_t status) { return "HTTP " + net::http_status_text(status); }

bool is_identity_or_absent(const net::HttpResponse& response) {
  auto encoding = response.header("Content-Encoding");
  // The match is exact, so "Identity" or "gzip" is refused. Sizes and offsets here count bytes as
  // received, and an encoded body would not fit them.
  return !encoding || *encoding == "identity";
}

// Accepts 0x20 to 0x7E, the space included, and a tab only when asked. An empty text passes.
bool is_visible_ascii(std::string_view text, bool allow_tab) {
  for (unsigned char c : text) {
    if ((c < 0x20 || c > 0x7E) && !(allow_tab && c == '\t')) return false;
  }
  return true;
}

// A strong entity tag the answer carries, usable for If-Range.
std::optional<std::string> strong_etag(const net::HttpResponse& response) {
  auto tag = response.header("ETag");
  // Weak tags, marked "W/", promise only equivalent content, while joining two parts of a file
  // needs identical bytes.
  if (!tag || !is_visible_ascii(*tag, true) || tag->starts_with("W/")) return std::nullopt;
  return std::string(*tag);
}

// A number of Content-Range: optional "+", then ASCII digits within 64 bits.
std::optional<std::uint64_t> parse_range_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Checked after the sign is removed, so a lone "+" is refused like an empty text. "*", which
  // HTTP allows for an unknown size, fails in the digit loop.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value)) return std::nullopt;
    if (__builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) return std::nullopt;
  }
  return value;
}

// What one attempt came to, when it did not end the call.
enum class AttemptEnd { Done, Counted, PauseBreak };

// Sends one attempt's request. Nothing when the attempt ended in a failure that counts
// against the retries (no answer, or a status worth retrying): it is kept in `last_error`
// and logged. Otherwise the answer, whatever its status. "Отменено" when the cancel flag
// rose while the client waited: the client gives up its waits then, and that is no failure
// of the network.
std::expected<std::optional<net::HttpResponse>, std::string> send_attempt(const net::HttpClient& client,
                                                                          const net::HttpRequest& request,
                                                                          const TransferControl& control,
                                                                          std::uint32_t attempt,
                                                                          std::string& last_error) {
  auto response = client.get(request);
  // A usable answer is handed over even if the cancel flag has just risen; the callers check the
  // flag before each read of the body.
  if (response && !is_retryable_status(response->status())) return std::move(*response);
  // Comes before the failure is stored and logged, so a cancelled wait leaves `last_error` as it
  // was and prints nothing.
  if (auto c = check_cancelled(control.cancel); !c) return std::unexpected(c.error());
  last_error = response ? status_failure(response->status()) : response.error();
  log_download_attempt(request.url, attempt + 1, last_error);
  return std::nullopt;
}

}  // namespace

// Asks for the body unencoded, so the byte counts of the answer can be compared with the expected
// size.
net::HttpRequest with_identity_encoding(net::HttpRequest request) {
  request.headers.push_back({"Accept-Encoding", "identity"});
  return request;
}

// Accepts only a range that begins at `start` and runs to the end of a file of `total` bytes. With
// start 400 and total 1000, "bytes 400-999/1000" passes, while "bytes 400-799/1000" does not,
// although it is a valid header.
bool parse_content_range(std::string_view value, std::uint64_t start, std::uint64_t total) {
  if (!value.starts_with("bytes ")) return false;
  value.remove_prefix(6);
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view range = value.substr(0, slash);
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return false;
  auto first = parse_range_number(range.substr(0, dash));
  auto last = parse_range_number(range.substr(dash + 1));
  auto size = parse_range_number(value.substr(slash + 1));
  if (!first || !last || !size) return false;
  // The last position is inclusive, hence the + 1. UINT64_MAX is ruled out first because adding 1
  // to it would wrap to 0.
  return *first == start && *last != UINT64_MAX && *last + 1 == total && *size == total;
}

// Besides giving the text, this raises the cancel flag, so all work that watches the same flag
// stops too, not just the transfer that hit the full disk.
std::string disk_full_message(std::atomic<bool>& cancel) {
  cancel.store(true, std::memory_order_relaxed);
  return "На диске закончилось место — обновление остановлено. Освободите место и повторите обновление";
}

// Only a full disk raises the cancel flag; another write error is turned into text and ends just
// the call that met it.
std::string write_failure_text(platform::IoError error, std::atomic<bool>& cancel) {
  if (is_disk_full_error(error)) return disk_full_message(cancel);
  return io_error_text(std::move(error));
}

// Lets a key through at most once in 5 seconds. A refusal leaves the stored time alone, so a key
// tried every second is still admitted at 0, 5 and 10 seconds and is not silenced for good.
bool PrintThrottle::admit(std::string_view key, Clock::time_point now) {
  auto it = last_printed_.find(key);
  if (it != last_printed_.end() && now - it->second < std::chrono::seconds(5)) return false;
  if (it != last_printed_.end()) {
    it->second = now;
  } else {
    last_printed_.emplace(std::string(key), now);
  }
  // Clean-up runs only on an admitted line and drops keys idle for 60 seconds or more. The map may
  // stay above 100 entries while its keys are recent; the key just admitted has age 0 and stays.
  if (last_printed_.size() > 100) {
    std::erase_if(last_printed_, [&](const auto& item) { return now - item.second >= std::chrono::seconds(60); });
  }
  return true;
}

// One throttle serves the whole process. The lock covers the map and both writes, so lines printed
// here from several threads do not mix.
void throttled_print(std::string_view key, std::string_view line) {
  static std::mutex mutex;
  static PrintThrottle throttle;
  std::lock_guard lock(mutex);
  if (!throttle.admit(key, PrintThrottle::Clock::now())) return;
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}

// The address is part of the key, so each file has its own 5-second window and one failing file
// does not hide another. `attempt` counts from 1 here, while the download loops count from 0.
void log_download_attempt(std::string_view url, std::uint32_t attempt, std::string_view error) {
  throttled_print(fmt::format("download-error-{}", url),
                  fmt::format("Ошибка при загрузке файла {} (попытка {}/{}): {}", url, attempt, kTransferAttempts,
                              error));
}

std::expected<void, std::string> download_transport(const net::HttpClient& client, std::string_view url,
                                                    std::vector<std::byte>& output, std::uint64_t expected_size,
                                                    const TransferControl& control, const OnProgress& on_progress) {
  if (expected_size == 0) return fail("Не указан размер транспорта");
  if (auto c = check_cancelled(control.cancel); !c) return c;
  std::string last_error(kIncomplete);
  std::uint32_t attempt = 0;
  std::array<std::byte, 1> end_probe{};  // the read past the expected end
  for (;;) {
    if (attempt >= kTransferAttempts) return std::unexpected(exhausted(last_error));
    if (auto c = check_cancelled(control.cancel); !c) return c;
    // `attempt` grows only on counted failures, so after a pause the same wait is served again,
    // and none at all if nothing has failed yet.
    if (auto w = wait_before_attempt(attempt, control); !w) return w;

    auto answer = [&]() -> std::expected<AttemptEnd, std::string> {
      auto sent = send_attempt(client, build_request(url, control), control, attempt, last_error);
      if (!sent) return std::unexpected(std::move(sent.error()));
      std::optional<net::HttpResponse>& response = *sent;
      if (!response) return AttemptEnd::Counted;
      const std::uint16_t status = response->status();
      // No range was asked for, so only a full answer will do; any other status that reaches this
      // point ends the call.
      if (status != 200) return std::unexpected(status_failure(status));
      if (!is_identity_or_absent(*response)) return fail(kBadEncoding);
      // A missing length is accepted; the reads below then establish the size.
      if (auto length = response->content_length(); length && *length != expected_size) return fail(kBadLength);

      // The body goes straight into `output`; once it is full, a read of one more byte
      // shows a body that runs longer.
      output.clear();
      output.resize(expected_size);
      std::uint64_t received = 0;
      // However the attempt ends, `output` holds what arrived of this answer.
      struct KeepReceived {
        // Shrinks `output` to the bytes received, on early returns as well. `received` is declared
        // earlier and so still exists when this destructor runs.
        ~KeepReceived() { output.resize(received); }
        std::vector<std::byte>& output;
        const std::uint64_t& received;
      } const keep_received{output, received};
      for (;;) {
        if (auto c = check_cancelled(control.cancel); !c) return std::unexpected(c.error());
        const std::uint64_t room = expected_size - received;
        // A full `output` leaves no room to read into, and a zero-byte read must keep meaning the
        // end of the body. With 10 bytes expected and 12 sent, the probe gets 1 byte while `room`
        // is 0, which ends in kTooLong.
        auto n = room == 0 ? response->read(end_probe) : response->read(std::span(output).subspan(received));
        if (!n) {
          // The client gives up a wait once the cancel flag rises.
          if (auto c = check_cancelled(control.cancel); !c) return std::unexpected(c.error());
          // A read that fails during a pause is put down to the pause and costs no attempt.
          if (control.pause.load(std::memory_order_relaxed)) return AttemptEnd::PauseBreak;
          last_error = n.error();
          return AttemptEnd::Counted;
        }
        if (*n == 0) {
          if (received == expected_size) return AttemptEnd::Done;
          if (control.pause.load(std::memory_order_relaxed)) return AttemptEnd::PauseBreak;
          last_error = kTruncated;
          return AttemptEnd::Counted;
        }
        if (*n > room) return fail(kTooLong);
        received += *n;
        on_progress(received);
        // A body that is already full is not dropped for a pause, since only the check for its end
        // remains.
        if (received < expected_size && control.pause.load(std::memory_order_relaxed)) return AttemptEnd::PauseBreak;
      }
    }();
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (*answer == AttemptEnd::Done) return {};
    if (*answer == AttemptEnd::PauseBreak) {
      // Skips the increment below, so pausing often cannot use up the attempts. The body is then
      // requested again from its first byte.
      if (auto w = wait_while_paused(control.pause, control.cancel); !w) return w;
      continue;
    }
    ++attempt;
  }
}

std::expected<void, std::string> download_transport_resumable(const net::HttpClient& client, std::string_view url,
                                                              const std::filesystem::path& part_path,
                                                              std::uint64_t expected_size,
                                                              const TransferControl& control,
                                                              std::optional<std::string> known_etag,
                                                              const RecordEtag& record_etag,
                                                              const OnProgress& on_progress) {
  if (expected_size == 0) return fail("Не указан размер транспорта");
  if (auto c = check_cancelled(control.cancel); !c) return c;
  // The loop below measures the file on every round and treats missing metadata as a failure, so
  // it has to exist first.
  if (!platform::metadata(part_path)) {
    auto created = platform::File::open(part_path, {.read = false, .write = true, .create_new = true});
    if (!created) return std::unexpected(io_error_text(std::move(created.error())));
  }

  std::string last_error(kIncomplete);
  std::uint32_t attempt = 0;
  std::vector<std::byte> buffer;

  // Empties the partial file and forgets its entity tag, so the next attempt starts at 0.
  auto restart_from_zero = [&](std::string_view why) -> Result {
    // The file is emptied before its tag is forgotten. Should recording fail in between, an empty
    // file is left, and a request from offset 0 sends neither Range nor If-Range.
    auto emptied = platform::File::open(part_path, {.read = false, .write = true, .truncate = true});
    if (!emptied) return std::unexpected(io_error_text(std::move(emptied.error())));
    (void)emptied->close();
    if (auto recorded = record_etag(std::nullopt); !recorded) return recorded;
    known_etag.reset();
    last_error = std::string(why);
    return {};
  };
  // What a write or flush failure ends the call with.
  auto write_failure = [&](platform::IoError error) { return write_failure_text(std::move(error), control.cancel); };

  for (;;) {
    if (attempt >= kTransferAttempts) return std::unexpected(exhausted(last_error));
    if (auto c = check_cancelled(control.cancel); !c) return c;
    auto length = platform::metadata(part_path);
    if (!length) return std::unexpected(io_error_text(std::move(length.error())));
    // The size on disk is the only record of progress, read anew each round. A file of 400 bytes
    // out of 1000 continues at byte 400; one of full size ends the call without a request, judged
    // by its size alone.
    const std::uint64_t offset = length->size;
    if (offset > expected_size) return fail("Partial превышает размер файла");
    if (offset == expected_size) return {};
    if (control.pause.load(std::memory_order_relaxed)) {
      if (auto w = wait_while_paused(control.pause, control.cancel); !w) return w;
      continue;
    }
    if (auto w = wait_before_attempt(attempt, control); !w) return w;

    // How the attempt ended, or the text that ends the call.
    auto answer = [&]() -> std::expected<AttemptEnd, std::string> {
      net::HttpRequest request = build_request(url, control);
      if (offset > 0) {
        request.headers.push_back({"Range", fmt::format("bytes={}-", offset)});
        // If-Range asks for the rest only if the file still has this tag; otherwise the server
        // sends the whole file with 200, handled below as a fresh start. Without a known tag the
        // range goes out unguarded by it.
        if (known_etag) request.headers.push_back({"If-Range", *known_etag});
      }
      auto sent = send_attempt(client, request, control, attempt, last_error);
      if (!sent) return std::unexpected(std::move(sent.error()));
      std::optional<net::HttpResponse>& response = *sent;
      if (!response) return AttemptEnd::Counted;
      const std::uint16_t status = response->status();
      auto restart = [&](std::string_view why) -> std::expected<AttemptEnd, std::string> {
        if (auto r = restart_from_zero(why); !r) return std::unexpected(r.error());
        return AttemptEnd::Counted;
      };
      // The server cannot serve the range, so the partial file is dropped and the next attempt
      // asks for everything. At offset 0 no range was sent, and a 416 ends the call as an ordinary
      // bad status.
      if (status == 416 && offset > 0) return restart(kRangeRefused);
      if (status != 200 && status != 206) return std::unexpected(status_failure(status));
      const bool partial = status == 206;
      // A 200 carries the whole file even if a range was requested, so writing then begins at 0.
      const std::uint64_t start = partial ? offset : 0;
      const std::optional<std::string> new_etag = strong_etag(*response);

      std::optional<std::string_view> problem;
      // All header checks come before the partial file is opened for writing, so a bad answer adds
      // no bytes to it. The first problem found is the one reported.
      if (!is_identity_or_absent(*response)) {
        problem = kBadEncoding;
      } else if (partial && [&] {
                   auto range = response->header("Content-Range");
                   return !range || !is_visible_ascii(*range, false) ||
                          !parse_content_range(*range, offset, expected_size);
                 }()) {
        // The announced length covers this answer only: with 400 of 1000 bytes present, a 206 must
        // announce 600 and a 200 must announce 1000.
        problem = kBadRange;
      } else if (auto announced = response->content_length(); announced && *announced != expected_size - start) {
        problem = kBadLength;
      } else if (partial && known_etag && new_etag && *known_etag != *new_etag) {
        problem = kEtagChanged;
      }
      if (problem) {
        // With earlier bytes on disk, a start from zero may still succeed and costs one attempt.
        // At offset 0 there is nothing to drop, so the problem ends the call.
        if (offset > 0) return restart(*problem);
        return fail(*problem);
      }

      // A continued file keeps the tag it began with, or takes the new one if it had none. A full
      // answer replaces the tag even with nothing, so an old tag is not left describing new bytes.
      const std::optional<std::string> etag = partial ? (known_etag ? known_etag : new_etag) : new_etag;
      if (auto recorded = record_etag(etag); !recorded) return std::unexpected(recorded.error());
      known_etag = etag;

      // Append keeps the bytes before `offset`; truncate drops them, as a full answer brings them
      // again.
      platform::OpenOptions mode{.read = false, .write = true};
      (partial ? mode.append : mode.truncate) = true;
      auto file = platform::File::open(part_path, mode);
      if (!file) return std::unexpected(io_error_text(std::move(file.error())));
      // Reported before the first read, so progress falls back to 0 when the server resends the
      // whole file.
      on_progress(start);
      buffer.assign(read_buffer_size(expected_size), std::byte{0});
      std::uint64_t written = start;

      // Leaves the attempt with the bytes so far flushed to disk, so the next attempt
      // resumes from durable bytes.
      auto leave = [&](AttemptEnd end) -> std::expected<AttemptEnd, std::string> {
        if (auto flushed = file->flush(); !flushed) return std::unexpected(write_failure(std::move(flushed.error())));
        (void)file->close();
        return end;
      };
      for (;;) {
        if (auto c = check_cancelled(control.cancel); !c) return std::unexpected(c.error());
        auto n = response->read(buffer);
        if (!n) {
          // The client gives up a wait once the cancel flag rises.
          if (auto c = check_cancelled(control.cancel); !c) return std::unexpected(c.error());
          if (control.pause.load(std::memory_order_relaxed)) return leave(AttemptEnd::PauseBreak);
          last_error = n.error();
          return leave(AttemptEnd::Counted);
        }
        if (*n == 0) {
          // Only the end of the body with every byte written counts as done, and flush and close
          // must both succeed before the call reports success.
          if (written == expected_size) {
            if (auto flushed = file->flush(); !flushed) return std::unexpected(io_error_text(std::move(flushed.error())));
            if (auto closed = file->close(); !closed) return std::unexpected(io_error_text(std::move(closed.error())));
            return AttemptEnd::Done;
          }
          if (control.pause.load(std::memory_order_relaxed)) return leave(AttemptEnd::PauseBreak);
          last_error = kTruncated;
          return leave(AttemptEnd::Counted);
        }
        // Checked before writing, so surplus bytes do not reach the file. The buffer is never
        // empty, so this also catches a body that goes on after the last expected byte, with no
        // separate probe.
        if (*n > expected_size - written) return fail(kTooLong);
        if (auto w = file->write_all(std::span<const std::byte>(buffer.data(), *n)); !w) {
          return std::unexpected(write_failure(std::move(w.error())));
        }
        written += *n;
        on_progress(written);
        // On a pause the bytes so far are flushed and the connection is given up; the next round
        // measures the file and asks for the rest.
        if (written < expected_size && control.pause.load(std::memory_order_relaxed)) {
          return leave(AttemptEnd::PauseBreak);
        }
      }
    }();
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (*answer == AttemptEnd::Done) return {};
    if (*answer == AttemptEnd::PauseBreak) {
      if (auto w = wait_while_paused(control.pause, control.cancel); !w) return w;
      continue;
    }
    // Reached after network failures, retryable statuses and restarts from zero, which all draw on
    // the same number of attempts.
    ++attempt;
  }
}

}  // namespace mirval
