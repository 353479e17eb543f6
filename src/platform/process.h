#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.h"

namespace mirval::platform {

// Windows' ERROR_ELEVATION_REQUIRED: the program may only run elevated. POSIX never
// reports it; a caller that tests for it keeps the retry path for the Windows build.
inline constexpr int kErrorElevationRequired = 740;

// The Windows command line of a direct start: the executable in double quotes, then each
// argument after a blank, quoted only when it is empty or holds a blank or a tab.
// Splitting the result the way the C runtime and CommandLineToArgvW do gives the
// arguments back unchanged.
std::string windows_command_line(const std::filesystem::path& exe, const std::vector<std::string>& args);

// The parameter text of an elevated ("runas") start: every argument in double quotes,
// joined by single blanks; splits back into the same arguments.
std::string elevated_parameters(const std::vector<std::string>& args);

// A started child process, watched through a pidfd so that a reused process id can never
// be mistaken for it. Dropping it leaves the process running; its exit is still collected
// so that no zombie stays behind. Move-only.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Takes over a child of this process that nobody else waits for.
  static IoResult<Process> adopt(int pid);

  bool is_valid() const { return pidfd_ >= 0; }
  std::uint32_t id() const { return static_cast<std::uint32_t>(pid_); }
  // True while the process runs; never blocks. Collects the exit status once it ended, so
  // that a later wait() gives it at once.
  IoResult<bool> try_wait();
  // The exit status once ended (the code, or 128 + the signal), else nothing.
  std::optional<int> exit_status() const { return status_; }
  // Blocks until the process ends; gives its exit status.
  IoResult<int> wait();
  // Ends the process at once (SIGKILL, as TerminateProcess does); an ended process is no
  // failure. Does not wait.
  IoResult<void> terminate();
  // Ends the process and waits for its end; failures are ignored (the process is gone
  // or was never there). Gives the exit status when there is one.
  std::optional<int> terminate_and_wait();
  // The processor time the process has used so far (user and system), while it has not
  // been waited for.
  IoResult<std::chrono::nanoseconds> cpu_time() const;

 private:
  void release();

  int pidfd_ = -1;
  int pid_ = 0;
  std::optional<int> status_;
};

// Collects the end of a child of this process (by its process id) that was killed or is
// about to end, waiting until `deadline` at most. A child the system has not let go by then
// (killed inside a flush to a busy disk, or held by a tracer) is collected in the background
// once it does end: the caller is never held past the deadline and no zombie stays behind.
// True when the child was collected here (or there was nothing left to collect).
bool collect_child_by(int pid, std::chrono::steady_clock::time_point deadline);

// One end of a pipe to a child process, close-on-exec in this process. Move-only; closes
// on destruction.
class PipeEnd {
 public:
  PipeEnd() = default;
  explicit PipeEnd(int fd) : fd_(fd) {}
  ~PipeEnd() { close(); }
  PipeEnd(PipeEnd&& other) noexcept;
  PipeEnd& operator=(PipeEnd&& other) noexcept;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();
  // Reads what is there, up to `buffer.size()` bytes, blocking until something is; 0 at
  // the end of the stream. Interrupted reads are repeated.
  IoResult<std::size_t> read(std::span<char> buffer);
  // Waits up to `timeout` for something to read (or the end of the stream); false when
  // the time passed first.
  IoResult<bool> wait_readable(std::chrono::milliseconds timeout);
  // Writes every byte; interrupted writes are repeated. A reader that has gone is EPIPE,
  // never a SIGPIPE, whatever the program does with that signal.
  IoResult<void> write_all(std::string_view bytes);
  // Waits up to `timeout` for room to write (or a reader that has gone); false when the
  // time passed first.
  IoResult<bool> wait_writable(std::chrono::milliseconds timeout);
  // Writes what the pipe has room for now, without waiting, and gives how many bytes that
  // was (0 when it is full). The pipe end is made non-blocking for good. A reader that has
  // gone is EPIPE, never a SIGPIPE.
  IoResult<std::size_t> write_some(std::string_view bytes);

 private:
  int fd_ = -1;
};

// Where a standard stream of a child goes: this process's own, the null device, or a new
// pipe whose other end the caller gets.
enum class StreamMode { Inherit, Null, Pipe };

// A change of the child's environment: the variable set to `value`, or removed without one.
struct EnvironmentEdit {
  std::string name;
  std::optional<std::string> value;
};

struct SpawnOptions {
  std::filesystem::path program;
  std::vector<std::string> args;  // without the program itself
  std::filesystem::path working_dir;
};

// The child's standard streams and environment.
struct ChildSetup {
  ChildSetup(StreamMode input = StreamMode::Inherit, StreamMode output = StreamMode::Inherit,
             StreamMode error = StreamMode::Inherit)
      : input(input), output(output), error(error) {}
  StreamMode input;
  StreamMode output;
  StreamMode error;
  // Applied to this process's environment, in order; the rest is inherited.
  std::vector<EnvironmentEdit> environment;
};

// A started child with this process's ends of its piped streams (closed where the stream
// was not piped).
struct StartedProcess {
  Process process;
  PipeEnd input;   // the writing end of the child's standard input
  PipeEnd output;  // the reading end of its standard output
  PipeEnd error;   // the reading end of its standard error
};

// Starts `program` (an absolute or relative path; the search path is never used) with an
// argument vector (argv[0] is the program path), the working folder, the environment with
// the edits, the standard streams as asked, and no other open descriptors. Every
// descriptor made here is close-on-exec in this process, so that no later child inherits
// an end of these pipes. A failure to execute the program is reported as the start's error.
IoResult<StartedProcess> start_process(const SpawnOptions& options, const ChildSetup& setup);

// start_process for a child with this process's streams and environment.
IoResult<Process> spawn_process(const SpawnOptions& options);

}  // namespace mirval::platform
