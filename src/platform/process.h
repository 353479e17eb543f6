#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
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
  // True while the process runs; never blocks. Collects the exit status once it ended.
  IoResult<bool> try_wait();
  // The exit status once ended (the code, or 128 + the signal), else nothing.
  std::optional<int> exit_status() const { return status_; }
  // Blocks until the process ends; gives its exit status.
  IoResult<int> wait();
  // Ends the process at once (SIGKILL); its status is then collected by `wait`.
  IoResult<void> kill();

 private:
  void release();

  int pidfd_ = -1;
  int pid_ = 0;
  std::optional<int> status_;
};

struct SpawnOptions {
  std::filesystem::path program;
  std::vector<std::string> args;  // without the program itself
  std::filesystem::path working_dir;
  // Standard input, output and error on the null device instead of this process's.
  bool null_streams = false;
  // Variables left out of the child's environment (nothing is added).
  std::vector<std::string> removed_environment{};
};

// Starts `program` with an argument vector (argv[0] is the program path), the working
// folder, this process's environment and standard streams, and no other open
// descriptors. A failure to execute the program is reported as the start's error.
IoResult<Process> spawn_process(const SpawnOptions& options);

}  // namespace mirval::platform
