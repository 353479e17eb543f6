// A stand-in for the launcher in the updater's tests. Every start appends one line to the
// file named by MIRVAL_FAKE_LAUNCHER_LOG:
//   start pid=<pid> sha256=<digest of its own executable> args=<arguments joined by blanks>
// Like the real launcher it holds its own executable as a running program's image (busy
// for exclusive opens) and ignores SIGPIPE. When started with a hand-shake it behaves as
// MIRVAL_FAKE_LAUNCHER_MODE says:
//   ack (default)  write the acknowledgement through the launcher's own writer
//   no-ack         never acknowledge
//   exit:N         exit with code N before acknowledging
//   ack-exit       acknowledge, then exit as soon as the updater has read the file
//   two-step       write the first half of the acknowledgement, and the whole once the
//                  updater has read the half
//   wrong-nonce, wrong-pid, wrong-path   acknowledge with that field wrong
// It then runs until killed, until its log file is removed (the test's folder went away),
// or for MIRVAL_FAKE_LAUNCHER_LIFETIME seconds (default 600).

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/common/sha256.h"
#include "core/self_update/update_ack.h"
#include "platform/executable_path.h"
#include "platform/file.h"
#include "platform/share_mode.h"

namespace {

std::string env(const char* name, std::string fallback = {}) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : fallback;
}

std::string own_digest() {
  auto exe = mirval::platform::current_executable_path();
  if (!exe) return "unknown";
  auto file = mirval::platform::File::open_read(*exe);
  if (!file) return "unknown";
  mirval::Sha256 hash;
  std::vector<std::byte> buffer(1 << 20);
  for (;;) {
    auto n = file->read(buffer);
    if (!n) return "unknown";
    if (*n == 0) break;
    hash.update(std::span(buffer.data(), *n));
  }
  auto digest = hash.finish();
  return mirval::to_hex(digest);
}

void log_start(const std::vector<std::string>& args) {
  std::string path = env("MIRVAL_FAKE_LAUNCHER_LOG");
  if (path.empty()) return;
  std::string line = "start pid=" + std::to_string(::getpid()) + " sha256=" + own_digest() + " args=";
  for (std::size_t i = 0; i < args.size(); ++i) line += (i ? " " : "") + args[i];
  line += "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

// Watches the hand-shake folder, so that the launcher can follow the updater's reads of
// the acknowledgement instead of guessing how long they take.
class ReadWatch {
 public:
  explicit ReadWatch(const std::filesystem::path& file) : name_(file.filename().string()) {
    fd_ = ::inotify_init1(IN_CLOEXEC);
    if (fd_ >= 0) ::inotify_add_watch(fd_, file.parent_path().c_str(), IN_CLOSE_NOWRITE);
  }
  ~ReadWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadWatch(const ReadWatch&) = delete;
  ReadWatch& operator=(const ReadWatch&) = delete;

  // Returns once a reader has closed the file after opening it (at most after a minute).
  void wait_for_read() {
    alignas(inotify_event) char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 1000) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; n > 0 && at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && name_ == event->name) return;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  std::string name_;
  int fd_ = -1;
};

bool write_raw(const std::filesystem::path& path, std::string_view text) {
  mirval::platform::OpenOptions options;
  options.write = true;
  options.create = true;
  auto file = mirval::platform::File::open(path, options);
  return file && file->write_all(text) && file->flush();
}

int acknowledge(const mirval::StartupHandshake& handshake, const std::string& mode) {
  if (mode.starts_with("exit:")) return std::atoi(mode.c_str() + 5);
  if (mode == "no-ack") return -1;
  ReadWatch reads(handshake.file);
  if (mode == "ack" || mode == "ack-exit") {
    if (auto written = mirval::write_update_ack(handshake); !written) {
      std::fprintf(stderr, "Startup acknowledgement failed: %s\n", written.error().c_str());
      return 1;
    }
    if (mode != "ack-exit") return -1;
    // Gone right after the updater's read, inside its settle check; _exit skips the
    // sanitizers' exit-time work. A read of a file not yet complete ends it as well: the
    // updater then sees the exit before the acknowledgement.
    reads.wait_for_read();
    ::_exit(0);
  }
  auto exe = mirval::platform::current_executable_path();
  mirval::Acknowledgement ack{1, handshake.nonce, static_cast<std::uint32_t>(::getpid()), exe ? *exe : ""};
  if (mode == "wrong-nonce") ack.nonce = std::string(32, '0');
  if (mode == "wrong-pid") ack.pid += 1;
  if (mode == "wrong-path") ack.executable += ".other";
  auto json = mirval::write_acknowledgement_json(ack);
  if (!json) return 1;
  if (mode == "two-step") {
    if (!write_raw(handshake.file, json->substr(0, json->size() / 2))) return 1;
    reads.wait_for_read();
  }
  if (!write_raw(handshake.file, *json)) return 1;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  auto image = mirval::platform::hold_own_executable();
  if (!image) {
    std::fprintf(stderr, "cannot hold own executable\n");
    return 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  log_start(args);

  mirval::StartupHandshake handshake;
  bool has_file = false;
  bool has_nonce = false;
  for (const auto& arg : args) {
    if (arg.starts_with("--handshake-file=")) {
      handshake.file = arg.substr(17);
      has_file = true;
    } else if (arg.starts_with("--handshake-nonce=")) {
      handshake.nonce = arg.substr(18);
      has_nonce = true;
    }
  }
  if (has_file && has_nonce) {
    int code = acknowledge(handshake, env("MIRVAL_FAKE_LAUNCHER_MODE", "ack"));
    if (code >= 0) return code;
  }
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::seconds(std::atoi(env("MIRVAL_FAKE_LAUNCHER_LIFETIME", "600").c_str()));
  const std::string log = env("MIRVAL_FAKE_LAUNCHER_LOG");
  while (std::chrono::steady_clock::now() < end && (log.empty() || ::access(log.c_str(), F_OK) == 0)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return 0;
}
