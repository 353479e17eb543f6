/*
 * Holds one armed crash-point name and one race hook, both guarded by the same mutex, for tests to
 * set and the code under test to consult. Nothing here is compiled without MIRVAL_TEST_HOOKS.
 */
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

std::function<void(std::string_view)>& race_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

}  // namespace

void arm_kill_point(std::string name) {
  std::lock_guard lock(armed_mutex());
  // Replaces whichever name was armed before, so one point at most is live.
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

void set_race_hook(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(armed_mutex());
  race_hook() = std::move(hook);
}

void race_point(std::string_view name) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(armed_mutex());
    // Copied so that the hook runs unlocked: one that calls set_race_hook or kill_point would
    // otherwise deadlock.
    hook = race_hook();
  }
  if (hook) hook(name);
}

}  // namespace mirval::platform::fault

#endif
