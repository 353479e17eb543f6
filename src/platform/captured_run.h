#pragma once

// Runs a program to its end with standard input on the null device and standard output
// and error captured, as a Windows caller does with CREATE_NO_WINDOW and pipes. Both
// streams are drained together until the program closes them, so a chatty program never
// blocks on a full pipe; at most `cap` + 1 bytes of each are kept, the rest is discarded.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/io_error.h"
#include "platform/process.h"

namespace mirval::platform {

struct CapturedRun {
  int exit_status = -1;  // the code, or 128 + the signal
  std::string output;    // at most cap + 1 bytes
  std::string error;     // at most cap + 1 bytes
};

// Starts `program` (an absolute path; the search path is never used) with `args` (without
// the program itself) in this process's working folder and environment with the edits
// applied. A program that cannot be started is the start's error.
IoResult<CapturedRun> run_captured(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   std::size_t cap, const std::vector<EnvironmentEdit>& environment = {});

}  // namespace mirval::platform
