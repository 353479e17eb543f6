/*
 * Runs a program as a child and follows it through a file named in its environment, polling until
 * that file ends in "done" or the child has ended. A finished script is answered with SIGTERM; an
 * unfinished one, or a child that outlives SIGTERM, with SIGKILL. The status, error text and
 * painted lines are collected only after that.
 */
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

// Polls until `done` holds, within the event limit; whether it held.
template <class Done>
bool wait_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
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
  PreviewEnd end;
  const auto script_done = [&] {
    const std::vector<std::string> lines = lines_of(painted);
    return !lines.empty() && lines.back() == "done";
  };
  wait_until([&] { return child.ended() || script_done(); });
  if (!child.ended()) {
    // Asked again, since the wait above also ends when its time has run out, and a script that
    // finishes just then still counts.
    if (script_done()) {
      child.signal(SIGTERM);
      // A run that does not end on SIGTERM would hold the test until its harness gives up.
      if (!wait_until([&] { return child.ended(); })) end.stuck = "still running after SIGTERM";
    } else {
      end.stuck = "the script did not finish";
    }
    // Without the kill, the wait below could block for as long as the child lives.
    if (!end.stuck.empty()) child.signal(SIGKILL);
  }
  end.code = child.wait();
  end.err = end.stuck.empty() ? child.read_error() : end.stuck + "\n" + child.read_error();
  end.painted = lines_of(painted);
  return end;
}

}  // namespace mirval::test
