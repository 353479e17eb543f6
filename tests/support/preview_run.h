#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace mirval::test {

// How a preview run of a program ended.
struct PreviewEnd {
  int code = -1;
  std::string err;
  // The lines the program's preview script wrote: each step's name once its frame was
  // painted, then "done".
  std::vector<std::string> painted;
  // Why the run was killed, when it was: the script not done, or no end after SIGTERM, each
  // within the event limit. Empty otherwise.
  std::string stuck;
};

// Runs a program in a preview with the test seam's script (`steps`, see
// MIRVAL_TEST_PREVIEW_STEPS; empty for the first frame only) and `env` ("NAME=value"),
// waits until the script has painted its last frame, then ends it with SIGTERM, as the
// session would, and gives how it ended. A program that ends by itself before (a failed
// check, a step refused) is not signalled; one that never finishes its script, or does not
// end after SIGTERM, within the event limit is killed (`stuck` says which).
PreviewEnd run_preview_until_painted(const std::filesystem::path& program, const std::vector<std::string>& args,
                                     const std::vector<std::string>& env, const std::string& steps = "");

}  // namespace mirval::test
