#include "support/preview_run.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/event_limit.h"

namespace mirval::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

PreviewEnd run_preview_until_painted(const std::filesystem::path& program, const std::vector<std::string>& args,
                                     const std::vector<std::string>& env, const std::string& steps) {
  TempDir folder;
  const std::filesystem::path painted = folder / "painted";
  std::vector<std::string> full_env = env;
  full_env.push_back("MIRVAL_TEST_PREVIEW_PAINTED=" + painted.string());
  full_env.push_back("MIRVAL_TEST_PREVIEW_STEPS=" + steps);
  ChildProcess child(program, args, full_env);
  child.close_input();
  const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
  bool finished = false;
  while (!child.ended() && std::chrono::steady_clock::now() < deadline) {
    const std::vector<std::string> lines = lines_of(painted);
    if (!lines.empty() && lines.back() == "done") {
      finished = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (finished) {
    child.signal(SIGTERM);
  } else if (!child.ended()) {
    child.signal(SIGKILL);
  }
  PreviewEnd end;
  end.code = child.wait();
  end.err = child.read_error();
  end.painted = lines_of(painted);
  return end;
}

}  // namespace mirval::test
