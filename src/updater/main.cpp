#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef MIRVAL_DEMO_ROUTING
#include "app/demo_routing.h"
#include "platform/file.h"
#endif
#include "platform/kill_point.h"
#include "updater/replace_launcher.h"
#include "updater/updater_http.h"
#include "updater/updater_main.h"

namespace {

// Test builds only: crash tests name a kill point, and the rejection tests shorten the
// waits of the replacement.
mirval::updater::ReplacementLimits test_hooks() {
  mirval::updater::ReplacementLimits limits;
#ifdef MIRVAL_TEST_HOOKS
  if (const char* point = std::getenv("MIRVAL_KILL_POINT")) mirval::platform::fault::arm_kill_point(point);
  if (const char* limit = std::getenv("MIRVAL_TEST_ACK_LIMIT_MS")) {
    limits.acknowledgement = std::chrono::milliseconds(std::atol(limit));
  }
  if (const char* limit = std::getenv("MIRVAL_TEST_BUSY_LIMIT_MS")) {
    limits.launcher_busy = std::chrono::milliseconds(std::atol(limit));
  }
#endif
  return limits;
}

#ifdef MIRVAL_DEMO_ROUTING
// The demo's build only: the update feed is fetched from the demo host that the routing file
// named by MIRVAL_DEMO_ROUTING_FILE routes the service's host name to (the launcher's own
// "demo-routing.json"). Without it, or with a file that cannot be used, the product's routing.
mirval::net::HttpRouting demo_routing() {
  const char* file = std::getenv("MIRVAL_DEMO_ROUTING_FILE");
  if (file == nullptr || *file == '\0') return {};
  auto text = mirval::platform::read_file_limited(file, 65'536, "the routing file is too large");
  if (!text) return {};
  return mirval::app::parse_demo_routing(*text).value_or(mirval::net::HttpRouting{});
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // The final status line may be written after the launcher has gone; that write must fail
  // with an error, not end the updater in the middle of its work.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  mirval::updater::UpdaterEnvironment environment;
#ifdef MIRVAL_DEMO_ROUTING
  environment.make_http_client = mirval::updater::updater_http_client_factory(demo_routing());
#else
  environment.make_http_client = mirval::updater::updater_http_client_factory();
#endif
  environment.replace_launcher = mirval::updater::make_launcher_replacer(environment.streams, test_hooks());
  return mirval::updater::run_updater_main(args, environment);
}
