// Runs the launcher replacement the way the updater's install step does, without the feed
// and the download, so that crash tests can stop it at any kill point:
//   replace_driver LAUNCHER PACKAGE SHA256
// Prints "ok" or the error text on standard output; exit code 0, 1, or 2 for a rejected
// candidate whose predecessor was restored. MIRVAL_KILL_POINT and MIRVAL_TEST_ACK_LIMIT_MS
// work as in the updater.

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "platform/kill_point.h"
#include "updater/replace_launcher.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 4) return 64;
  if (const char* point = std::getenv("MIRVAL_KILL_POINT")) mirval::platform::fault::arm_kill_point(point);
  mirval::updater::ReplaceLauncherInputs inputs;
  inputs.launcher_exe = argv[1];
  inputs.package_path = argv[2];
  inputs.expected_digest = argv[3];
  if (const char* limit = std::getenv("MIRVAL_TEST_ACK_LIMIT_MS")) {
    inputs.acknowledgement_limit = std::chrono::milliseconds(std::atol(limit));
  }
  auto result = mirval::updater::replace_launcher(inputs);
  if (result) {
    std::puts("ok");
    return 0;
  }
  std::puts(result.error().text().c_str());
  return result.error().has_candidate_rejected() ? 2 : 1;
}
