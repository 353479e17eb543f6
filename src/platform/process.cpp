#include "platform/process.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace mirval::platform {

namespace {

// Appends one argument so that the C runtime's splitting gives it back: a run of n
// backslashes before a quote becomes 2n + 1 backslashes and the quote; in a quoted
// argument a run of n backslashes at its end becomes 2n (they precede the closing quote);
// other backslashes mean themselves.
void append_argument(std::string& out, std::string_view arg, bool quoted) {
  if (quoted) out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(quoted ? backslashes * 2 : backslashes, '\\');
  if (quoted) out += '"';
}

int pidfd_open(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Collects the exits of children whose handles were dropped while they ran, so that none
// stays a zombie. One thread waits on all of their pidfds; it is started on first use.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* reaper = new Reaper();  // never destroyed: its thread may outlive main
    return *reaper;
  }

  void watch(int pidfd) {
    std::lock_guard lock(mutex_);
    if (wake_ < 0 && !start()) {
      ::close(pidfd);  // without a waiter the exit stays uncollected until this process ends
      return;
    }
    pending_.push_back(pidfd);
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  bool start() {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return false;
    try {
      std::thread([this] { run(); }).detach();
    } catch (...) {
      ::close(wake_);
      wake_ = -1;
      return false;
    }
    return true;
  }

  void run() {
    std::vector<int> watched;
    std::vector<pollfd> polled;
    for (;;) {
      polled.assign(1, pollfd{wake_, POLLIN, 0});
      for (int fd : watched) polled.push_back(pollfd{fd, POLLIN, 0});
      if (::poll(polled.data(), polled.size(), -1) < 0) continue;  // EINTR
      if (polled[0].revents != 0) {
        std::uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
        std::lock_guard lock(mutex_);
        watched.insert(watched.end(), pending_.begin(), pending_.end());
        pending_.clear();
      }
      for (std::size_t i = 1; i < polled.size(); ++i) {
        if (polled[i].revents == 0) continue;
        siginfo_t info{};
        ::waitid(P_PIDFD, static_cast<id_t>(polled[i].fd), &info, WEXITED | WNOHANG);
        ::close(polled[i].fd);
        std::erase(watched, polled[i].fd);
      }
    }
  }

  std::mutex mutex_;
  int wake_ = -1;
  std::vector<int> pending_;
};

int status_of(const siginfo_t& info) {
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

}  // namespace

std::string windows_command_line(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  std::string out;
  out += '"';
  out += exe.string();
  out += '"';
  for (const std::string& arg : args) {
    out += ' ';
    append_argument(out, arg, arg.empty() || arg.find_first_of(" \t") != std::string::npos);
  }
  return out;
}

std::string elevated_parameters(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i != 0) out += ' ';
    append_argument(out, args[i], true);
  }
  return out;
}

Process::~Process() { release(); }

Process::Process(Process&& other) noexcept
    : pidfd_(std::exchange(other.pidfd_, -1)), pid_(std::exchange(other.pid_, 0)), status_(other.status_) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    release();
    pidfd_ = std::exchange(other.pidfd_, -1);
    pid_ = std::exchange(other.pid_, 0);
    status_ = other.status_;
  }
  return *this;
}

void Process::release() {
  if (pidfd_ < 0) return;
  const int fd = std::exchange(pidfd_, -1);
  if (status_) {
    ::close(fd);
    return;
  }
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) {
    ::close(fd);
    return;
  }
  // Still running: the process outlives this handle, and its exit is collected later.
  Reaper::instance().watch(fd);
}

IoResult<Process> Process::adopt(int pid) {
  const int fd = pidfd_open(pid);
  if (fd < 0) return std::unexpected(last_os_error());
  Process process;
  process.pidfd_ = fd;
  process.pid_ = pid;
  return process;
}

IoResult<bool> Process::try_wait() {
  if (status_) return false;
  if (pidfd_ < 0) return std::unexpected(os_error(EBADF));
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) != 0) {
    return std::unexpected(last_os_error());
  }
  if (info.si_pid == 0) return true;
  status_ = status_of(info);
  return false;
}

IoResult<int> Process::wait() {
  if (status_) return *status_;
  if (pidfd_ < 0) return std::unexpected(os_error(EBADF));
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED) != 0) {
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
  status_ = status_of(info);
  return *status_;
}

IoResult<void> Process::kill() {
  if (status_) return {};
  if (pidfd_ < 0) return std::unexpected(os_error(EBADF));
  if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
    return std::unexpected(last_os_error());
  }
  return {};
}

namespace {

// This process's environment without the named variables.
std::vector<char*> environment_without(const std::vector<std::string>& removed) {
  std::vector<char*> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (std::ranges::find(removed, name) == removed.end()) env.push_back(*entry);
  }
  env.push_back(nullptr);
  return env;
}

}  // namespace

IoResult<Process> spawn_process(const SpawnOptions& options) {
  const std::string program = options.program.string();
  std::vector<char*> argv;
  argv.reserve(options.args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return std::unexpected(os_error(rc));
  const std::string dir = options.working_dir.string();
  int rc = 0;
  if (!dir.empty()) rc = posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  // Nothing of the launcher's (locks, journals, sockets) may leak into the game.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  for (int fd = 0; options.null_streams && fd < 3 && rc == 0; ++fd) {
    rc = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  std::vector<char*> env = environment_without(options.removed_environment);
  pid_t pid = 0;
  if (rc == 0) rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(os_error(rc));

  auto process = Process::adopt(pid);
  if (!process) {
    // Without a pidfd the child cannot be watched; still collect it so it is no zombie.
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  return process;
}

}  // namespace mirval::platform
