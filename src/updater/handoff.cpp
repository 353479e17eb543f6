/*
 * Carries the updater's side of the commit protocol: status lines go out on one descriptor and the
 * launcher's answer comes in on another. wait_for_parent_commit announces the prepared version,
 * then starts a detached thread that does the blocking reads and reports through two one-result
 * channels, first for the COMMIT line and then for the end of input. The split lets the first wait
 * have a deadline and the second none, although a blocked read cannot be timed. Both threads share
 * ownership of the channels, as the reader may outlive the call.
 */
#include "updater/handoff.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/io_error.h"

namespace mirval::updater {
namespace {

using ReadResult = std::expected<void, std::string>;

std::string os_text(int code) { return platform::io_error_text(platform::os_error(code)); }

// A write may take only part of the data, above all on a pipe: if 60 of 100 bytes go out, the loop
// continues with the other 40. A signal that interrupts the call before anything is written just
// repeats it.
std::expected<void, std::string> write_all_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A channel holding at most one result. The sending side closes it when it goes away,
// so a receiver can tell "nothing yet" from "nothing ever".
class OneSlot {
 public:
  enum class Wait { Value, TimedOut, Closed };

  void send(ReadResult value) {
    std::lock_guard lock(mutex_);
    // An unread value is kept and a later one dropped, so the first result stands.
    if (!value_) value_ = std::move(value);
    ready_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }
  // Waits until a value arrives, the sender closes, or `deadline` passes (none: forever).
  Wait receive(std::optional<std::chrono::steady_clock::time_point> deadline, ReadResult& out) {
    std::unique_lock lock(mutex_);
    // Checked under the lock before sleeping too, so a value or close that came before the
    // receiver is not missed.
    auto done = [&] { return value_.has_value() || closed_; };
    if (deadline) {
      if (!ready_.wait_until(lock, *deadline, done)) return Wait::TimedOut;
    } else {
      ready_.wait(lock, done);
    }
    // The value is looked at before the closed flag: a sender that sends and closes straight away
    // still has its result delivered.
    if (!value_) return Wait::Closed;
    out = std::move(*value_);
    value_.reset();
    return Wait::Value;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<ReadResult> value_;
  bool closed_ = false;
};

struct CommitChannels {
  OneSlot commit;
  OneSlot end_of_input;
};

// Standard input through a buffer of 8192 bytes, so that bytes which arrived together with
// the COMMIT line are still seen by the end-of-input check.
class BufferedInput {
 public:
  explicit BufferedInput(int fd) : fd_(fd) {}

  // Fills the buffer when it is empty; gives false at the end of input.
  std::expected<bool, std::string> fill() {
    // Unread bytes answer without touching the descriptor, so the end-of-input check reports
    // leftovers at once instead of blocking in read.
    if (begin_ < end_) return true;
    while (true) {
      ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_text(errno));
      }
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
      return n > 0;
    }
  }
  // Reads up to and including the first "\n", consuming at most `limit` bytes.
  std::expected<std::string, std::string> read_line(std::size_t limit) {
    std::string line;
    while (line.size() < limit) {
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      std::size_t take = std::min(end_ - begin_, limit - line.size());
      const char* start = buffer_.data() + begin_;
      const void* newline = std::memchr(start, '\n', take);
      // Takes the newline and leaves what follows it. For "COMMIT\nX" take starts at 8, the
      // newline is at offset 6, so take becomes 7 and "X" stays in the buffer.
      if (newline) take = static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1;
      line.append(start, take);
      begin_ += take;
      if (newline) break;
    }
    return line;
  }

 private:
  int fd_;
  std::array<char, 8192> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

void read_parent_commit(int input_fd, const std::shared_ptr<CommitChannels>& channels) {
  // Closes both channels on every way out, including the early returns that never send to
  // end_of_input; without it a receiver waiting there without a deadline would hang.
  struct CloseOnExit {
    CommitChannels& channels;
    ~CloseOnExit() {
      channels.commit.close();
      channels.end_of_input.close();
    }
  } close_on_exit{*channels};

  BufferedInput input(input_fd);
  // The 32 bytes leave room for the 7 of "COMMIT\n" and bound what a stream without newlines can
  // make this collect. An input that ends early gives a shorter text, which fails the comparison
  // below.
  auto line = input.read_line(32);
  if (!line) {
    channels->commit.send(std::unexpected(line.error()));
    return;
  }
  if (*line != "COMMIT\n") {
    channels->commit.send(std::unexpected(std::string("Parent did not commit update")));
    return;
  }
  // Sent before the next fill, which may block until the launcher exits; otherwise the commit
  // deadline would run out during that wait.
  channels->commit.send({});
  auto more = input.fill();
  if (!more) {
    channels->end_of_input.send(std::unexpected(more.error()));
  } else if (*more) {
    channels->end_of_input.send(std::unexpected(std::string("Unexpected bytes after COMMIT")));
  } else {
    channels->end_of_input.send({});
  }
}

}  // namespace

std::expected<void, std::string> write_handoff_line(int output_fd, const Message& message) {
  std::string buffer;
  buffer.reserve(128);
  if (auto written = write_message_json(message, buffer); !written) return written;
  if (buffer.size() > kMaxStatusJsonBytes) return std::unexpected(std::string("Handoff message exceeds limit"));
  // The newline goes out only after the whole JSON text, so a failed write never ends a partial
  // line.
  if (auto ok = write_all_fd(output_fd, buffer); !ok) return ok;
  return write_all_fd(output_fd, "\n");
}

void report_progress(const HandoffStreams& streams, bool stdio_handoff, std::uint8_t percent) {
  if (stdio_handoff) (void)write_handoff_line(streams.output_fd, Message{Message::Progress{percent}});
}

UpdaterResult<void> wait_for_parent_commit(const HandoffStreams& streams, std::string_view version,
                                           std::chrono::milliseconds commit_timeout) {
  if (auto written = write_handoff_line(streams.output_fd, Message{Message::Prepared{std::string(version)}}); !written) {
    return fail(written.error());
  }
  // Held by shared_ptr because after a timeout this function returns while the reader may still be
  // blocked, and will later send to and close these channels.
  auto channels = std::make_shared<CommitChannels>();
  std::thread(read_parent_commit, streams.input_fd, channels).detach();

  ReadResult result;
  switch (channels->commit.receive(std::chrono::steady_clock::now() + commit_timeout, result)) {
    case OneSlot::Wait::TimedOut:
      return fail("parent commit timeout", UpdaterError("timed out waiting on channel"));
    case OneSlot::Wait::Closed:
      return fail("parent commit timeout", UpdaterError("channel is empty and sending half is closed"));
    case OneSlot::Wait::Value:
      break;
  }
  if (!result) return fail(result.error());
  switch (channels->end_of_input.receive(std::nullopt, result)) {
    case OneSlot::Wait::Value:
      break;
    // Without a deadline TimedOut cannot occur, so this is the reader having closed the channel
    // without a result.
    default:
      return fail("parent lifetime pipe failed", UpdaterError("receiving on a closed channel"));
  }
  if (!result) return fail(result.error());
  return {};
}

}  // namespace mirval::updater
