#pragma once

// The stand-in for a Windows job object with "kill on job close", used to supervise a
// freshly installed launcher. Before the child is started a small guard process is forked
// and connected to this process by a pipe; the child runs in a process group of its own,
// and it is allowed to run its program only once the guard knows that group. When this
// process ends before releasing the job, even by SIGKILL, the guard reads the end of the
// pipe and kills the whole group. Releasing tells the guard to leave the group alone and
// go; terminating kills the group at once. Every descriptor involved is close-on-exec and
// the guard keeps no descriptor but its pipe, so it holds no lock or stream of ours.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/io_error.h"

namespace mirval::platform {

struct JobStart {
  std::filesystem::path program;
  std::vector<std::string> args;  // without the program itself
  std::filesystem::path working_dir;
};

// How long closing a job waits for the processes it ended (the child, the guard) to be
// collected. A killed process normally goes within milliseconds; one the system holds longer
// (killed inside a flush to a busy disk) is collected in the background once it ends, so that
// closing never holds its caller (an updater rolling back) for as long as the system does.
inline constexpr std::chrono::milliseconds kJobCollectLimit{2000};

// A child process inside its job. Move-only. Dropping it without `release` or
// `terminate` closes the job, which kills the child and its group at once and collects the
// child within `kJobCollectLimit`, or later in the background.
class JobProcess {
 public:
  JobProcess() = default;
  ~JobProcess();
  JobProcess(JobProcess&& other) noexcept;
  JobProcess& operator=(JobProcess&& other) noexcept;
  JobProcess(const JobProcess&) = delete;
  JobProcess& operator=(const JobProcess&) = delete;

  // Starts the guard, then the child inside the job: standard streams on the null device,
  // this process's environment, no other descriptor of ours. The child never runs outside
  // the job: should this process die while starting it, it ends without running.
  static IoResult<JobProcess> start(const JobStart& start);

  bool is_valid() const { return pid_ > 0; }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

  // The child's exit status without waiting: nothing while it runs, else its exit code
  // (128 + the signal number for a child killed by a signal).
  IoResult<std::optional<int>> poll_exit();
  // Waits up to `limit` for the child to end; gives its status, or nothing on time-out.
  IoResult<std::optional<int>> wait_exit(std::chrono::milliseconds limit);

  // Lifts kill-on-close: the child lives on by itself, also after this process ends.
  // The object is empty afterwards, whatever the outcome; should telling the guard fail,
  // the guard sees the job closed and the child ends.
  IoResult<void> release();
  // Kills the child's whole group now. The child is still to be collected (`wait_exit`).
  IoResult<void> terminate();

 private:
  void close_job();

  int pid_ = -1;         // the child, also its process group
  int guard_pid_ = -1;
  int guard_fd_ = -1;    // write end of the guard's pipe
  std::optional<int> status_;
};

// Starts `program` with `args` in `working_dir`, not waited for, with this process's
// environment and standard streams and no other descriptor of ours. The process is not
// collected: for a program that is about to exit itself.
IoResult<void> spawn_detached(const JobStart& start);

}  // namespace mirval::platform
