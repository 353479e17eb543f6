#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace mirval::platform {

namespace {

// Appends `arg` in double quotes: a run of n backslashes before a quote becomes 2n + 1
// backslashes and the quote, a run of n backslashes at the end becomes 2n, other
// backslashes stay.
void append_quoted(std::string& out, std::string_view arg) {
  out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
}

// Appends `arg` without quotes: only a quote and the backslashes right before it are
// escaped; other backslashes, trailing ones included, mean themselves.
void append_bare(std::string& out, std::string_view arg) {
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes, '\\');
}

int pidfd_open(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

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
    if (arg.empty() || arg.find_first_of(" \t") != std::string::npos) {
      append_quoted(out, arg);
    } else {
      append_bare(out, arg);
    }
  }
  return out;
}

std::string elevated_parameters(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i != 0) out += ' ';
    append_quoted(out, args[i]);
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
  // Still running: the process outlives this handle. A detached waiter collects its exit
  // (this process's own child only, through the pidfd) so that it does not stay a zombie.
  try {
    std::thread([fd] {
      siginfo_t done{};
      while (::waitid(P_PIDFD, static_cast<id_t>(fd), &done, WEXITED) != 0 && errno == EINTR) {
      }
      ::close(fd);
    }).detach();
  } catch (...) {
    ::close(fd);  // without a thread the exit stays uncollected until this process ends
  }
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
  pid_t pid = 0;
  if (rc == 0) rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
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
