#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/kill_point.h"
#include "updater/replace_launcher.h"
#include "updater/updater_main.h"

namespace {

#ifdef MIRVAL_TEST_HOOKS
// Test builds only: crash tests name a kill point, and the rejection tests shorten the
// wait for the new launcher's acknowledgement.
void apply_test_hooks(mirval::updater::ReplaceLauncherInputs& inputs) {
  if (const char* limit = std::getenv("MIRVAL_TEST_ACK_LIMIT_MS")) {
    inputs.acknowledgement_limit = std::chrono::milliseconds(std::atol(limit));
  }
  if (const char* limit = std::getenv("MIRVAL_TEST_BUSY_LIMIT_MS")) {
    inputs.busy_limit = std::chrono::milliseconds(std::atol(limit));
  }
}
#else
void apply_test_hooks(mirval::updater::ReplaceLauncherInputs&) {}
#endif

}  // namespace

int main(int argc, char** argv) {
  // The final status line may be written after the launcher has gone; that write must fail
  // with an error, not end the updater in the middle of its work.
  std::signal(SIGPIPE, SIG_IGN);
#ifdef MIRVAL_TEST_HOOKS
  if (const char* point = std::getenv("MIRVAL_KILL_POINT")) mirval::platform::fault::arm_kill_point(point);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  mirval::updater::UpdaterEnvironment environment;
  environment.make_http_client = []() -> mirval::updater::UpdaterResult<std::unique_ptr<mirval::updater::HttpClient>> {
    return mirval::updater::fail("no HTTPS client in this build");
  };
  environment.replace_launcher = [&environment](const mirval::updater::ReplacementRequest& request) {
    mirval::updater::ReplaceLauncherInputs inputs;
    inputs.launcher_exe = request.launcher_exe;
    inputs.package_path = request.package_path;
    inputs.expected_digest = request.package_sha256;
    inputs.acknowledgement_limit = request.acknowledgement_limit;
    inputs.busy_limit = request.launcher_busy_limit;
    inputs.stdio_handoff = request.options && request.options->stdio_handoff;
    inputs.version = request.feed ? request.feed->version : std::string();
    inputs.streams = environment.streams;
    apply_test_hooks(inputs);
    return mirval::updater::replace_launcher(inputs);
  };
  return mirval::updater::run_updater_main(args, environment);
}
