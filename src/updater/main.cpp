#include <csignal>
#include <string>
#include <vector>

#include "updater/updater_http.h"
#include "updater/updater_main.h"

int main(int argc, char** argv) {
  // The final status line may be written after the launcher has gone; that write must fail
  // with an error, not end the updater in the middle of its work.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  mirval::updater::UpdaterEnvironment environment;
  environment.make_http_client = mirval::updater::updater_http_client_factory();
  return mirval::updater::run_updater_main(args, environment);
}
