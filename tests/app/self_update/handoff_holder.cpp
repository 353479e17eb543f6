// Holds a prepared update the way the launcher does and then exits without releasing it:
// runs the hand-over for the launcher named by its argument, starts a long-lived child,
// prints "prepared <that child's id>" and exits once its own input ends.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "app/self_update/self_update_worker.h"

int main(int argc, char** argv) {
  using namespace mirval;
  ::signal(SIGPIPE, SIG_IGN);
  if (argc != 2) return 2;
  app::SelfUpdateSettings settings;
  settings.feed_url = "https://updates.test/launcher-updates/latest.yml";
  settings.public_key = "a2V5";
  settings.version = "0.1.5";
  auto command = app::start_updater(settings, argv[1]);
  if (!command) return 3;
  auto outcome = app::run_update_handoff(*command, std::make_shared<std::atomic<bool>>(false),
                                         std::chrono::seconds(180), {});
  if (!outcome || !std::holds_alternative<app::PreparedUpdate>(*outcome)) return 4;
  auto sleeper = platform::spawn_process({"/bin/sh", {"-c", "exec sleep 600"}, {}});
  if (!sleeper) return 5;
  std::printf("prepared %u\n", sleeper->id());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  ::_exit(0);  // no destructor runs: the process's end alone closes the updater's input
}
