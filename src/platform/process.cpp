#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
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

// How often the end of a child is looked at again when its pidfd says it has ended but the
// system does not give it to us yet: a tracer attached to it sees its end first.
constexpr std::chrono::milliseconds kHeldEndPoll{10};
constexpr std::chrono::milliseconds kHeldEndRetry{100};

// Collects the child behind `pidfd` if it has ended and closes the descriptor: true then,
// and also when there is nothing left to collect. False while it runs or is held.
bool collect_ended(int pidfd) {
  siginfo_t info{};
  int result;
  do {
    result = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
  } while (result != 0 && errno == EINTR);
  if (result == 0 && info.si_pid == 0) return false;
  ::close(pidfd);
  return true;
}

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
    // Ended, but not ours to collect yet (a tracer sees the end first): a pidfd stays
    // readable then, so these are looked at again now and then rather than polled.
    std::vector<int> held;
    std::vector<pollfd> polled;
    for (;;) {
      polled.assign(1, pollfd{wake_, POLLIN, 0});
      for (int fd : watched) polled.push_back(pollfd{fd, POLLIN, 0});
      const int timeout = held.empty() ? -1 : static_cast<int>(kHeldEndRetry.count());
      if (::poll(polled.data(), polled.size(), timeout) < 0) continue;  // EINTR
      if (polled[0].revents != 0) {
        std::uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
        std::lock_guard lock(mutex_);
        watched.insert(watched.end(), pending_.begin(), pending_.end());
        pending_.clear();
      }
      std::erase_if(held, collect_ended);
      for (std::size_t i = 1; i < polled.size(); ++i) {
        if (polled[i].revents == 0) continue;
        std::erase(watched, polled[i].fd);
        if (!collect_ended(polled[i].fd)) held.push_back(polled[i].fd);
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
  if (collect_ended(fd)) return;
  // Still running: the process outlives this handle, and its exit is collected later.
  Reaper::instance().watch(fd);
}

bool collect_child_by(int pid, std::chrono::steady_clock::time_point deadline) {
  if (pid <= 0) return true;
  const int fd = pidfd_open(pid);
  if (fd < 0) {
    // No descriptor to hand over (none left): the same bounded wait by the id alone.
    for (;;) {
      const pid_t got = ::waitpid(pid, nullptr, WNOHANG);
      if (got == pid || (got < 0 && errno != EINTR)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(kHeldEndPoll);
    }
  }
  for (bool ended = false;;) {
    if (collect_ended(fd)) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) break;
    if (ended) {
      std::this_thread::sleep_for(std::min(left, kHeldEndPoll));
      continue;
    }
    pollfd watched{fd, POLLIN, 0};
    ended = ::poll(&watched, 1, static_cast<int>(left.count())) > 0;
  }
  Reaper::instance().watch(fd);
  return false;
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

IoResult<void> Process::terminate() {
  if (status_) return {};
  if (pidfd_ < 0) return std::unexpected(os_error(EBADF));
  if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
    return std::unexpected(last_os_error());
  }
  return {};
}

std::optional<int> Process::terminate_and_wait() {
  if (pidfd_ < 0) return status_;
  (void)terminate();
  auto status = wait();
  return status ? std::optional<int>(*status) : std::nullopt;
}

IoResult<std::chrono::nanoseconds> Process::cpu_time() const {
  if (pidfd_ < 0 || status_) return std::unexpected(os_error(ESRCH));
  clockid_t clock{};
  if (const int error = ::clock_getcpuclockid(pid_, &clock); error != 0) return std::unexpected(os_error(error));
  timespec used{};
  if (::clock_gettime(clock, &used) != 0) return std::unexpected(last_os_error());
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

PipeEnd::PipeEnd(PipeEnd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void PipeEnd::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

IoResult<std::size_t> PipeEnd::read(std::span<char> buffer) {
  if (fd_ < 0) return std::unexpected(os_error(EBADF));
  for (;;) {
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

namespace {

// Waits up to `timeout` for `events` on `fd`; false when the time passed first.
IoResult<bool> wait_for_events(int fd, short events, std::chrono::milliseconds timeout) {
  if (fd < 0) return std::unexpected(os_error(EBADF));
  pollfd watched{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&watched, 1, static_cast<int>(timeout.count()));
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

}  // namespace

IoResult<bool> PipeEnd::wait_readable(std::chrono::milliseconds timeout) { return wait_for_events(fd_, POLLIN, timeout); }

namespace {

// Runs `write` with SIGPIPE held back for this thread; one that a gone reader raised is
// taken back, unless it was already waiting before.
template <class Write>
auto without_pipe_signal(const Write& write) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  auto result = write();
  if (!result && result.error().code == EPIPE && !was_pending) {
    const timespec now{};
    while (::sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return result;
}

}  // namespace

IoResult<void> PipeEnd::write_all(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(os_error(EBADF));
  return without_pipe_signal([&]() -> IoResult<void> {
    while (!bytes.empty()) {
      const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return std::unexpected(last_os_error());
      bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
  });
}

IoResult<bool> PipeEnd::wait_writable(std::chrono::milliseconds timeout) { return wait_for_events(fd_, POLLOUT, timeout); }

IoResult<std::size_t> PipeEnd::write_some(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(os_error(EBADF));
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) return std::unexpected(last_os_error());
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(last_os_error());
  }
  return without_pipe_signal([&]() -> IoResult<std::size_t> {
    for (;;) {
      const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
      if (put >= 0) return static_cast<std::size_t>(put);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return std::unexpected(last_os_error());
    }
  });
}

namespace {

// The environment of a child: this process's, with the edits applied in order.
std::vector<std::string> edited_environment(const std::vector<EnvironmentEdit>& edits) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  for (const EnvironmentEdit& edit : edits) {
    const std::string prefix = edit.name + '=';
    std::erase_if(entries, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (edit.value) entries.push_back(prefix + *edit.value);
  }
  return entries;
}

// The file actions that give the child one standard stream; `child_end` is the pipe end
// the child gets, kept open by the caller until the child exists.
int add_stream(posix_spawn_file_actions_t& actions, int target, StreamMode mode, PipeEnd& parent_end,
               PipeEnd& child_end) {
  switch (mode) {
    case StreamMode::Inherit:
      return 0;
    case StreamMode::Null:
      return posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    case StreamMode::Pipe: {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
      // The child reads its input from the first end and writes its output to the second.
      const bool child_reads = target == 0;
      child_end = PipeEnd(ends[child_reads ? 0 : 1]);
      parent_end = PipeEnd(ends[child_reads ? 1 : 0]);
      return posix_spawn_file_actions_adddup2(&actions, child_end.fd(), target);
    }
  }
  return EINVAL;
}

}  // namespace

IoResult<StartedProcess> start_process(const SpawnOptions& options, const ChildSetup& setup) {
  const std::string program = options.program.string();
  std::vector<char*> argv;
  argv.reserve(options.args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_entries;
  std::vector<char*> envp;
  if (!setup.environment.empty()) {
    env_entries = edited_environment(setup.environment);
    for (std::string& entry : env_entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }

  StartedProcess started;
  PipeEnd child_ends[3];
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return std::unexpected(os_error(rc));
  const std::string dir = options.working_dir.string();
  int rc = add_stream(actions, 0, setup.input, started.input, child_ends[0]);
  if (rc == 0) rc = add_stream(actions, 1, setup.output, started.output, child_ends[1]);
  if (rc == 0) rc = add_stream(actions, 2, setup.error, started.error, child_ends[2]);
  if (rc == 0 && !dir.empty()) rc = posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  // Nothing of the launcher's (locks, journals, sockets, other children's pipes) may leak
  // into the child.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The child starts as a program started afresh would: every signal at its default action
  // and none blocked, whatever this process ignores (SIGPIPE) or blocks on its threads.
  posix_spawnattr_t attributes;
  const bool attributes_made = rc == 0 && (rc = posix_spawnattr_init(&attributes)) == 0;
  if (attributes_made) {
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    rc = posix_spawnattr_setsigdefault(&attributes, &all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &none);
    if (rc == 0) rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  pid_t pid = 0;
  if (rc == 0) {
    rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(),
                       envp.empty() ? environ : envp.data());
  }
  if (attributes_made) posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(os_error(rc));

  auto process = Process::adopt(pid);
  if (!process) {
    // Without a pidfd the child cannot be watched; still collect it so it is no zombie.
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::unexpected(process.error());
  }
  started.process = std::move(*process);
  return started;
}

IoResult<Process> spawn_process(const SpawnOptions& options) {
  auto started = start_process(options, ChildSetup{});
  if (!started) return std::unexpected(started.error());
  return std::move(started->process);
}

}  // namespace mirval::platform
