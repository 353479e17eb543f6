#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "platform/process.h"
#include "support/event_limit.h"

namespace mirval::test {

// A child process with its standard input, output and error on pipes (each end
// close-on-exec in this process). Killed and reaped on destruction if still running.
class ChildProcess {
 public:
  // `extra_env` holds "NAME=value" entries that replace inherited ones.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::vector<std::string>& extra_env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::uint32_t pid() const { return started_.process.id(); }
  // Sends a signal while the child has not been waited for (so its id is still its own).
  void signal(int number) const;
  void write_input(std::string_view bytes);
  void close_input();
  void close_output();  // the reading end of the child's standard output
  // Reads standard output up to and including the next "\n" (or to its end).
  std::string read_output_line();
  // Reads `size` bytes of standard output, fewer where it ends first; a child that has
  // written neither by `limit` fails the test and gives what came.
  std::string read_output_bytes(std::size_t size, std::chrono::milliseconds limit = kEventLimit);
  // Whether the child has ended; never blocks (a later wait() gives its code at once).
  bool ended();
  // Waits up to `limit` for the end; gives the exit code, or 128 + signal when a signal ended
  // it. A child still running at the limit fails the test, is killed and gives kNeverEnded:
  // a child whose guard is gone makes the test fail, never hang.
  int wait(std::chrono::milliseconds limit = kEventLimit);
  // Everything still unread on standard output / standard error (call after wait()).
  std::string read_remaining_output();
  std::string read_error();

 private:
  platform::StartedProcess started_;
};

// What a bounded wait gives for a child that did not end within its limit (killed since), or
// that could not be waited for.
inline constexpr int kNeverEnded = -1;

// Waits up to `limit` for the end of a started process, as ChildProcess::wait does.
int wait_within(platform::Process& process, std::chrono::milliseconds limit = kEventLimit);

// Collects a child of this process (`waitpid`) within `limit`; true with its raw status in
// `status`. A child still running at the limit fails the test and is killed and collected.
bool reap_within(pid_t pid, int& status, std::chrono::milliseconds limit = kEventLimit);

// Whether the process runs: it exists and has not ended. An ended process stays until its
// parent collects it; the children of a killed process are collected by whichever process
// adopted them, in its own time.
bool process_runs(std::uint32_t pid);

// Holds back a process's end from its parent, as the system does for a process killed
// inside a flush to a busy disk: a forked tracer seizes the process (ptrace), and while a
// tracer is attached only the tracer sees its end, so the parent cannot collect it. The
// tracer lets go when told, after `limit`, or when this process ends. The process must not
// be sent signals but SIGKILL while held (the tracer does not pass them on).
class ExitHolder {
 public:
  ExitHolder(pid_t pid, std::chrono::milliseconds limit);
  ~ExitHolder();
  ExitHolder(const ExitHolder&) = delete;
  ExitHolder& operator=(const ExitHolder&) = delete;

  // Whether the tracer holds the process; a test that needs it fails without it.
  bool holding() const { return holding_; }
  // Lets the end go to the parent; returns once the tracer has left (within the event limit).
  void let_go();

 private:
  pid_t tracer_ = -1;
  int release_fd_ = -1;
  bool holding_ = false;
};

// Whether the process is gone altogether, its end collected, within `limit`.
bool collected_within(pid_t pid, std::chrono::milliseconds limit = kEventLimit);

}  // namespace mirval::test
