/*
 * Runs child programs for tests with all three standard streams piped, and bounds the waits for
 * their end, so that a hung child fails its test and is killed instead of stalling the run.
 * ChildProcess starts its program on construction and terminates it on destruction. ExitHolder
 * forks a helper that traces another process, which keeps that process's exit from its parent
 * until the helper lets go. The remaining functions poll a process's state through wait calls or
 * /proc.
 */
#include "support/child_process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace mirval::test {
namespace {

// A failed read ends the loop like the end of the stream does, and what came before it is still
// returned. There is no time limit here.
std::string read_all(platform::PipeEnd& end) {
  std::string out;
  char buffer[4096];
  while (end.is_open()) {
    auto got = end.read(buffer);
    if (!got || *got == 0) break;
    out.append(buffer, *got);
  }
  return out;
}

constexpr std::chrono::milliseconds kPoll{5};

}  // namespace

// The state is checked before the deadline, so even a zero limit notices a child that has already
// ended. kNeverEnded also stands for a failed wait or a missing exit status; only running out of
// time adds a test failure.
int wait_within(platform::Process& process, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto running = process.try_wait();
    if (!running) return kNeverEnded;
    if (!*running) return process.exit_status().value_or(kNeverEnded);
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPoll);
  }
  ADD_FAILURE() << "child " << process.id() << " still ran " << limit.count() << " ms after the wait began; killed";
  process.terminate_and_wait();
  return kNeverEnded;
}

bool reap_within(pid_t pid, int& status, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return true;
    // An interrupted wait is tried again; another error, such as a pid that is no child of the
    // caller, returns false at once without a test failure.
    if (got < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPoll);
  }
  ADD_FAILURE() << "child " << pid << " still ran " << limit.count() << " ms after the wait began; killed";
  ::kill(pid, SIGKILL);
  // Collects the killed child so that no zombie stays behind. `status` then describes that end,
  // though the result is false.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return false;
}

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& extra_env) {
  platform::ChildSetup setup(platform::StreamMode::Pipe, platform::StreamMode::Pipe, platform::StreamMode::Pipe);
  for (const std::string& entry : extra_env) {
    // Splits at the first '=', so "A=b=c" sets A to "b=c".
    const auto eq = entry.find('=');
    setup.environment.push_back({entry.substr(0, eq), entry.substr(eq + 1)});
  }
  auto started = platform::start_process({program, args, {}}, setup);
  if (!started) throw std::runtime_error("start " + program.string() + ": " + platform::io_error_text(started.error()));
  started_ = std::move(*started);
}

ChildProcess::~ChildProcess() { started_.process.terminate_and_wait(); }

void ChildProcess::signal(int number) const {
  // Once the exit status has been collected, the system may give the pid to another process, which
  // must not get the signal.
  if (started_.process.is_valid() && !started_.process.exit_status()) {
    ::kill(static_cast<pid_t>(started_.process.id()), number);
  }
}

void ChildProcess::write_input(std::string_view bytes) {
  if (!started_.input.write_all(bytes)) throw std::runtime_error("write to child failed");
}

void ChildProcess::close_input() { started_.input.close(); }
void ChildProcess::close_output() { started_.output.close(); }

// Reads byte by byte so that nothing after the newline is taken from later reads. The newline
// stays in the result; a line without one means that the stream ended or failed.
std::string ChildProcess::read_output_line() {
  std::string line;
  char c;
  while (started_.output.is_open()) {
    auto got = started_.output.read({&c, 1});
    if (!got || *got == 0) break;
    line += c;
    if (c == '\n') break;
  }
  return line;
}

std::string ChildProcess::read_output_bytes(std::size_t size, std::chrono::milliseconds limit) {
  std::string bytes;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (bytes.size() < size && started_.output.is_open()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Past the deadline the difference is negative; clamped to zero, it still lets bytes already
    // waiting be read.
    auto readable = started_.output.wait_readable(std::max(left, std::chrono::milliseconds(0)));
    if (!readable || !*readable) {
      ADD_FAILURE() << "child " << pid() << " wrote " << bytes.size() << " of " << size << " bytes within "
                    << limit.count() << " ms";
      break;
    }
    // Sized to what is still missing, so bytes beyond `size` stay in the pipe for the next read.
    std::string buffer(size - bytes.size(), '\0');
    auto got = started_.output.read(buffer);
    if (!got || *got == 0) break;
    bytes.append(buffer, 0, *got);
  }
  return bytes;
}

bool ChildProcess::ended() {
  const auto running = started_.process.try_wait();
  return !running || !*running;
}

int ChildProcess::wait(std::chrono::milliseconds limit) { return wait_within(started_.process, limit); }

std::string ChildProcess::read_remaining_output() { return read_all(started_.output); }
std::string ChildProcess::read_error() { return read_all(started_.error); }

bool process_runs(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The name in parentheses may itself hold spaces and parentheses, so the last ')' counts: in "12
  // (a) b) S" it is at 8 and the state at 10.
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= line.size()) return false;
  const char state = line[name_end + 2];
  return state != 'Z' && state != 'X';
}

namespace {

// Closes every descriptor from 3 on but `keep_a` and `keep_b`.
void close_all_but(int keep_a, int keep_b) {
  const unsigned low = static_cast<unsigned>(std::min(keep_a, keep_b));
  const unsigned high = static_cast<unsigned>(std::max(keep_a, keep_b));
  // With 5 and 8 kept, the calls close 3 to 4, 6 to 7, and 9 upwards. The conditions skip empty
  // ranges, whose first number would exceed the last.
  if (low > 3) ::syscall(SYS_close_range, 3U, low - 1, 0U);
  if (high > low + 1) ::syscall(SYS_close_range, low + 1, high - 1, 0U);
  ::syscall(SYS_close_range, high + 1, ~0U, 0U);
}

}  // namespace

// `limit` bounds how long the helper holds on, not how long the constructor waits. Check holding_
// afterwards: a failed pipe, fork or seize doesn't throw.
ExitHolder::ExitHolder(pid_t pid, std::chrono::milliseconds limit) {
  int report[2];
  int release[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return;
  if (::pipe2(release, O_CLOEXEC) != 0) {
    ::close(report[0]);
    ::close(report[1]);
    return;
  }
  tracer_ = ::fork();
  if (tracer_ == 0) {
    // Nothing of the test's but its two pipe ends: a copy of another pipe's writing end
    // (a job's guard pipe) would keep that pipe from ending.
    close_all_but(report[1], release[0]);
    // Seizing attaches without stopping the process. If it exits while traced, its parent can't
    // collect it until the tracer is gone.
    const char seized = ::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0 ? 'Y' : 'N';
    (void)!::write(report[1], &seized, 1);
    // Nothing is ever written to this pipe: the poll wakes when the test closes the writing end.
    // That works only because the helper has closed its own copy of that end.
    pollfd released{release[0], POLLIN, 0};
    const auto ends = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Rounded up, because rounding down would let go up to a millisecond early. An interrupted
      // poll goes round again with the time that is left.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(ends - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&released, 1, static_cast<int>(left.count())) > 0) break;
    }
    ::_exit(0);  // the tracer's end lets go of the process
  }
  ::close(report[1]);
  ::close(release[0]);
  release_fd_ = release[1];
  if (tracer_ < 0) {
    ::close(report[0]);
    return;
  }
  pollfd answer{report[0], POLLIN, 0};
  char seized = 0;
  // If the helper dies before reporting, the poll wakes too, since the test's copy of the writing
  // end is closed; the read then gets no byte and holding_ is false.
  holding_ = ::poll(&answer, 1, static_cast<int>(std::chrono::milliseconds(kEventLimit).count())) > 0 &&
             ::read(report[0], &seized, 1) == 1 && seized == 'Y';
  ::close(report[0]);
}

ExitHolder::~ExitHolder() { let_go(); }

void ExitHolder::let_go() {
  // Closing comes before reaping, or the helper would keep running until its own limit. The
  // exchanges make a second call harmless, as when the destructor follows an explicit release.
  if (release_fd_ >= 0) ::close(std::exchange(release_fd_, -1));
  if (tracer_ > 0) {
    int status = 0;
    reap_within(std::exchange(tracer_, -1), status);
  }
  holding_ = false;
}

// A zombie keeps its /proc entry until it is reaped, so this waits for longer than process_runs
// reports true. Running out of time only returns false.
bool collected_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::filesystem::exists("/proc/" + std::to_string(pid))) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

}  // namespace mirval::test
