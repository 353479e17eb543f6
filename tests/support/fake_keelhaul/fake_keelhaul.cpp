// A scripted stand-in for the updater, for what the real one never does on its pipe: it
// runs the commands of MIRVAL_FAKE_KEELHAUL_SCRIPT (one a line) and records in the file
// MIRVAL_FAKE_KEELHAUL_LOG its arguments, its working folder and everything that arrives
// on its standard input, with the time in milliseconds since the UNIX epoch:
//   arg <argument>            one line per argument, in order
//   cwd <folder>
//   input <ms> <bytes>        bytes as read, "\n" written as "\\n"
//   eof <ms>                  the end of its input
// Commands:
//   line <text>    writes the text and "\n"
//   raw <text>     writes the text alone
//   sized <n>      writes an error status line of exactly n bytes, "\n" included
//   sleep <ms>
//   wait-commit    waits until "COMMIT\n" has arrived
//   wait-eof       waits for the end of its input
//   close-output   closes its standard output (and goes on running)
//   orphan-line <text>  ends at once; a process it leaves behind writes the text and "\n"
//                  once it has ended
//   hang           waits for ever
//   exit <code>    ends with the code (the script's end is exit 0)
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::mutex mutex;
std::condition_variable changed;
std::string received;
bool input_ended = false;
int log_fd = -1;

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void log_line(const std::string& line) {
  if (log_fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(log_fd, text.data(), text.size());
}

void write_out(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(1, bytes.data() + done, bytes.size() - done);
    if (put <= 0) return;
    done += static_cast<std::size_t>(put);
  }
}

void read_input() {
  char buffer[256];
  for (;;) {
    const ssize_t got = ::read(0, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex);
    if (got <= 0) {
      log_line("eof " + std::to_string(now_ms()));
      input_ended = true;
      changed.notify_all();
      return;
    }
    std::string bytes(buffer, static_cast<std::size_t>(got));
    received += bytes;
    std::string shown;
    for (char c : bytes) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
    log_line("input " + std::to_string(now_ms()) + " " + shown);
    changed.notify_all();
  }
}

// Waits until the process behind `pidfd` can be reaped by its parent. Its state reading "Z"
// in /proc is not that moment: a process with threads shows "Z" as soon as its main thread
// has ended, while its other threads still end and its parent's wait still finds it running.
// A process descriptor becomes readable only once the whole process has ended.
void wait_until_reapable(int pidfd) {
  pollfd ended{pidfd, POLLIN, 0};
  while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (const char* path = std::getenv("MIRVAL_FAKE_KEELHAUL_LOG")) {
    log_fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  for (int i = 1; i < argc; ++i) log_line(std::string("arg ") + argv[i]);
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) != nullptr) log_line(std::string("cwd ") + cwd);
  std::thread(read_input).detach();

  std::istringstream script(std::getenv("MIRVAL_FAKE_KEELHAUL_SCRIPT") ? std::getenv("MIRVAL_FAKE_KEELHAUL_SCRIPT") : "");
  std::string command;
  while (std::getline(script, command)) {
    const auto blank = command.find(' ');
    const std::string verb = command.substr(0, blank);
    const std::string rest = blank == std::string::npos ? "" : command.substr(blank + 1);
    if (verb == "line") {
      write_out(rest + "\n");
    } else if (verb == "raw") {
      write_out(rest);
    } else if (verb == "sized") {
      const std::string head = "{\"status\":\"error\",\"message\":\"";
      const std::string tail = "\"}\n";
      const std::size_t size = std::stoul(rest);
      write_out(head + std::string(size - head.size() - tail.size(), 'x') + tail);
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(rest)));
    } else if (verb == "wait-commit") {
      std::unique_lock lock(mutex);
      changed.wait(lock, [] { return received.find("COMMIT\n") != std::string::npos || input_ended; });
    } else if (verb == "wait-eof") {
      std::unique_lock lock(mutex);
      changed.wait(lock, [] { return input_ended; });
    } else if (verb == "close-output") {
      ::close(1);
    } else if (verb == "orphan-line" || verb == "orphan-line-after") {
      // "orphan-line-after MS LINE": the line comes MS milliseconds after the stand-in ended,
      // as a reader that falls behind a loaded machine would pass it on.
      std::string line = rest;
      std::chrono::milliseconds after{0};
      if (verb == "orphan-line-after") {
        after = std::chrono::milliseconds(std::stol(rest));
        line = rest.substr(rest.find(' ') + 1);
      }
      const pid_t parent = ::getpid();
      const int parent_fd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
      if (parent_fd < 0) {
        log_line("pidfd_open failed");
        ::_exit(70);
      }
      if (::fork() == 0) {
        // The kernel hands this process to a new parent before the ended one can be reaped by
        // its own parent; the line waits for both.
        wait_until_reapable(parent_fd);
        while (::getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(after);
        write_out(line + "\n");
        ::_exit(0);
      }
      ::_exit(0);
    } else if (verb == "hang") {
      for (;;) ::pause();
    } else if (verb == "exit") {
      ::_exit(std::stoi(rest));
    }
  }
  ::_exit(0);
}
