// Runs the updater's COMMIT wait on its own standard streams, as keelhaul does, so that a
// test can play the launcher: `commit_probe VERSION TIMEOUT_MS`. Prints "ok" or the error
// text on standard error; exit code 0 or 1.
#include <csignal>
#include <cstdio>
#include <string>

#include "updater/handoff.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 3) return 2;
  auto result = mirval::updater::wait_for_parent_commit({0, 1}, argv[1], std::chrono::milliseconds(std::stol(argv[2])));
  std::fprintf(stderr, "%s", result ? "ok" : result.error().text().c_str());
  return result ? 0 : 1;
}
