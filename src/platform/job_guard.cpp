#include "platform/job_guard.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/fault_injection.h"
#include "platform/process.h"

namespace mirval::platform {

namespace {

// Everything the forked children need, prepared before the fork: after it only
// async-signal-safe calls are allowed (this process may have other threads).
struct ExecPlan {
  std::string program;
  std::string working_dir;
  std::vector<std::string> storage;
  std::vector<char*> argv;

  explicit ExecPlan(const JobStart& start) : program(start.program.string()), working_dir(start.working_dir.string()) {
    storage.push_back(program);
    for (const auto& arg : start.args) storage.push_back(arg);
    for (auto& text : storage) argv.push_back(text.data());
    argv.push_back(nullptr);
  }
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool write_all_fd(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all_fd(int fd, void* data, std::size_t size) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int close_range_fds(unsigned first, unsigned last, unsigned flags) {
  return static_cast<int>(::syscall(SYS_close_range, first, last, flags));
}

// Marks every descriptor from 3 on close-on-exec, so that the program about to run
// inherits nothing but its standard streams.
void cloexec_all_but_std() { close_range_fds(3, ~0U, CLOSE_RANGE_CLOEXEC); }

// The program about to run starts as one started afresh: every signal at its default action
// (this process ignores SIGPIPE and catches others) and none blocked. Dispositions first, so
// that no handler of ours can run in the child once the mask is lifted.
void default_signals_for_exec() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  for (int number = 1; number < NSIG; ++number) {
    if (number != SIGKILL && number != SIGSTOP) ::sigaction(number, &action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Reports a failed start through the exec-error pipe and ends the forked child.
[[noreturn]] void fail_child(int error_fd) {
  int error = errno;
  write_all_fd(error_fd, &error, sizeof error);
  ::_exit(127);
}

constexpr char kPid = 'P';
constexpr char kRelease = 'R';

// The guard: keeps nothing of ours but the read end of its pipe, leaves our session so
// that signals meant for us do not reach it, and kills the child's group when the pipe
// ends without a release.
[[noreturn]] void run_guard(int command_fd) {
  if (command_fd > 0) close_range_fds(0, static_cast<unsigned>(command_fd) - 1, 0);
  close_range_fds(static_cast<unsigned>(command_fd) + 1, ~0U, 0);
  ::setsid();
  pid_t group = -1;
  for (;;) {
    char command = 0;
    ssize_t n = ::read(command_fd, &command, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 1 && command == kPid) {
      std::int32_t pid = 0;
      if (read_all_fd(command_fd, &pid, sizeof pid)) {
        group = pid;
        continue;
      }
      n = 0;
    }
    if (n == 1 && command == kRelease) ::_exit(0);
    // End of the pipe (our process is gone or dropped the job) or a broken message.
    if (group > 0) ::kill(-group, SIGKILL);
    ::_exit(0);
  }
}

// The exit status of the child that waitid reaped, or none when no child had ended.
std::optional<int> reaped_status(const siginfo_t& info) {
  if (info.si_pid == 0) return std::nullopt;
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

std::chrono::steady_clock::time_point collect_deadline() {
  return std::chrono::steady_clock::now() + kJobCollectLimit;
}

}  // namespace

JobProcess::~JobProcess() { close_job(); }

JobProcess::JobProcess(JobProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      guard_pid_(std::exchange(other.guard_pid_, -1)),
      guard_fd_(std::exchange(other.guard_fd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)) {}

JobProcess& JobProcess::operator=(JobProcess&& other) noexcept {
  if (this != &other) {
    close_job();
    pid_ = std::exchange(other.pid_, -1);
    guard_pid_ = std::exchange(other.guard_pid_, -1);
    guard_fd_ = std::exchange(other.guard_fd_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

void JobProcess::close_job() {
  const auto deadline = collect_deadline();
  // Closing the pipe is what a crash does too: the guard kills the group. We do so as well,
  // before any wait, in case the guard is gone or slow; harmless twice.
  close_fd(guard_fd_);
  const bool running = pid_ > 0 && !status_;
  if (running) ::kill(-pid_, SIGKILL);
  collect_child_by(std::exchange(guard_pid_, -1), deadline);
  if (running) collect_child_by(pid_, deadline);
  pid_ = -1;
  status_.reset();
}

IoResult<JobProcess> JobProcess::start(const JobStart& start) {
  ExecPlan plan(start);
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return std::unexpected(last_os_error());
  int guard_pipe[2] = {-1, -1};
  int go_pipe[2] = {-1, -1};
  int error_pipe[2] = {-1, -1};
  auto close_all = [&] {
    close_fd(null_fd);
    for (int* pair : {guard_pipe, go_pipe, error_pipe}) {
      close_fd(pair[0]);
      close_fd(pair[1]);
    }
  };
  if (::pipe2(guard_pipe, O_CLOEXEC) != 0 || ::pipe2(go_pipe, O_CLOEXEC) != 0 || ::pipe2(error_pipe, O_CLOEXEC) != 0) {
    IoError error = last_os_error();
    close_all();
    return std::unexpected(error);
  }

  JobProcess job;
  job.guard_pid_ = ::fork();
  if (job.guard_pid_ < 0) {
    IoError error = last_os_error();
    close_all();
    job.guard_pid_ = -1;
    return std::unexpected(error);
  }
  if (job.guard_pid_ == 0) run_guard(guard_pipe[0]);
  close_fd(guard_pipe[0]);
  job.guard_fd_ = std::exchange(guard_pipe[1], -1);

  pid_t child = ::fork();
  if (child < 0) {
    IoError error = last_os_error();
    close_all();
    return std::unexpected(error);  // `job` closes the pipe and collects the guard
  }
  if (child == 0) {
    ::setpgid(0, 0);
    ::close(job.guard_fd_);
    ::close(go_pipe[1]);
    ::close(error_pipe[0]);
    // Run only once the guard knows our group; our parent's death before that ends us.
    char go = 0;
    ssize_t n;
    do {
      n = ::read(go_pipe[0], &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) ::_exit(127);
    if (::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0) fail_child(error_pipe[1]);
    cloexec_all_but_std();
    if (!plan.working_dir.empty() && ::chdir(plan.working_dir.c_str()) != 0) fail_child(error_pipe[1]);
    default_signals_for_exec();
    ::execv(plan.program.c_str(), plan.argv.data());
    fail_child(error_pipe[1]);
  }
  job.pid_ = child;
  ::setpgid(child, child);  // also done by the child; whichever comes first
  std::int32_t pid = child;
  char message[1 + sizeof pid];
  message[0] = kPid;
  std::memcpy(message + 1, &pid, sizeof pid);
  if (!write_all_fd(job.guard_fd_, message, sizeof message) || !write_all_fd(go_pipe[1], "G", 1)) {
    IoError error = last_os_error();
    close_all();
    return std::unexpected(error);  // `job` kills and collects the child
  }
  close_fd(go_pipe[1]);
  close_fd(error_pipe[1]);
  int exec_error = 0;
  bool failed = read_all_fd(error_pipe[0], &exec_error, sizeof exec_error);
  close_all();
  if (failed) return std::unexpected(os_error(exec_error));
  return job;
}

IoResult<std::optional<int>> JobProcess::poll_exit() {
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected(os_error(ECHILD));
  siginfo_t info{};
  int result;
  do {
    result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return std::unexpected(last_os_error());
  status_ = reaped_status(info);
  return status_;
}

IoResult<std::optional<int>> JobProcess::wait_exit(std::chrono::milliseconds limit) {
  if (int error = fault::should_fail(fault::Op::Reap, {})) return std::unexpected(os_error(error));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto status = poll_exit();
    if (!status || *status) return status;
    if (std::chrono::steady_clock::now() >= deadline) return std::optional<int>{};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

IoResult<void> JobProcess::release() {
  IoResult<void> result;
  if (!write_all_fd(guard_fd_, &kRelease, 1)) result = std::unexpected(last_os_error());
  close_fd(guard_fd_);
  const auto deadline = collect_deadline();
  collect_child_by(std::exchange(guard_pid_, -1), deadline);
  if (!result && pid_ > 0 && !status_) {
    // The guard did not hear the release and kills the group on the closed pipe; should it
    // be gone already, nobody else would.
    ::kill(-pid_, SIGKILL);
    collect_child_by(pid_, deadline);
  }
  // A released child is on its own: we no longer wait for it.
  pid_ = -1;
  status_.reset();
  return result;
}

IoResult<void> JobProcess::terminate() {
  if (pid_ <= 0) return std::unexpected(os_error(ECHILD));
  if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(last_os_error());
  // The group is dead: the guard has nothing left to do.
  write_all_fd(guard_fd_, &kRelease, 1);
  close_fd(guard_fd_);
  collect_child_by(std::exchange(guard_pid_, -1), collect_deadline());
  return {};
}

IoResult<void> spawn_detached(const JobStart& start) {
  ExecPlan plan(start);
  int error_pipe[2] = {-1, -1};
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) return std::unexpected(last_os_error());
  // Two forks: the program is adopted by the system, so nobody has to collect it.
  pid_t middle = ::fork();
  if (middle < 0) {
    IoError error = last_os_error();
    close_fd(error_pipe[0]);
    close_fd(error_pipe[1]);
    return std::unexpected(error);
  }
  if (middle == 0) {
    ::close(error_pipe[0]);
    pid_t program = ::fork();
    if (program < 0) fail_child(error_pipe[1]);
    if (program > 0) ::_exit(0);
    cloexec_all_but_std();
    if (!plan.working_dir.empty() && ::chdir(plan.working_dir.c_str()) != 0) fail_child(error_pipe[1]);
    default_signals_for_exec();
    ::execv(plan.program.c_str(), plan.argv.data());
    fail_child(error_pipe[1]);
  }
  close_fd(error_pipe[1]);
  collect_child_by(middle, collect_deadline());
  int exec_error = 0;
  bool failed = read_all_fd(error_pipe[0], &exec_error, sizeof exec_error);
  close_fd(error_pipe[0]);
  if (failed) return std::unexpected(os_error(exec_error));
  return {};
}

}  // namespace mirval::platform
