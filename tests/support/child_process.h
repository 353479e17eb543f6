#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mirval::test {

// A child process with its standard input, output and error on pipes (each end
// close-on-exec in this process). Killed and reaped on destruction if still running.
class ChildProcess {
 public:
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::vector<std::string>& extra_env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends a signal to the child.
  void signal(int number);

  void write_input(std::string_view bytes);
  void close_input();
  void close_output();  // the reading end of the child's standard output
  // Reads standard output up to and including the next "\n" (or to its end).
  std::string read_output_line();
  // Waits for the end; gives the exit code, or 128 + signal when a signal ended it.
  int wait();
  // Everything still unread on standard output / standard error (call after wait()).
  std::string read_remaining_output();
  std::string read_error();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  int status_ = -1;
};

}  // namespace mirval::test
