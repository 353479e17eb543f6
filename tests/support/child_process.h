#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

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
  // Whether the child has ended; never blocks (a later wait() gives its code at once).
  bool ended();
  // Waits for the end; gives the exit code, or 128 + signal when a signal ended it.
  int wait();
  // Everything still unread on standard output / standard error (call after wait()).
  std::string read_remaining_output();
  std::string read_error();

 private:
  platform::StartedProcess started_;
};

// Whether the process runs: it exists and has not ended. An ended process stays until its
// parent collects it; the children of a killed process are collected by whichever process
// adopted them, in its own time.
bool process_runs(std::uint32_t pid);

}  // namespace mirval::test
