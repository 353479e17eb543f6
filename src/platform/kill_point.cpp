#include "platform/kill_point.h"

#ifdef MIRVAL_TEST_HOOKS

#include <csignal>
#include <mutex>

namespace mirval::platform::fault {
namespace {

std::mutex& armed_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& armed() {
  static std::string name;
  return name;
}

}  // namespace

void arm_kill_point(std::string name) {
  std::lock_guard lock(armed_mutex());
  armed() = std::move(name);
}

void disarm_kill_points() {
  std::lock_guard lock(armed_mutex());
  armed().clear();
}

void kill_point(std::string_view name) {
  {
    std::lock_guard lock(armed_mutex());
    if (armed().empty() || armed() != name) return;
  }
  ::raise(SIGKILL);
}

}  // namespace mirval::platform::fault

#endif
