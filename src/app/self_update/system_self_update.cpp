/*
 * Connects the launcher state's self-update interface to the worker and the result file. The
 * settings start from build values, and in builds with MIRVAL_TEST_HOOKS environment variables may
 * replace some of them. The client keeps its own copy, passes it to each check it spawns, and uses
 * the version in it to read the result. In those test builds a 20 ms timer also copies new
 * operation log lines to a file and can answer the restart question.
 */
#include "app/self_update/system_self_update.h"

#include <cstdlib>
#include <fstream>

#include "app/model/launcher.h"
#include "app/self_update/self_update_result.h"
#include "core/net/service_hosts.h"

namespace mirval::app {
namespace {

using namespace std::chrono_literals;

#ifdef MIRVAL_TEST_HOOKS
// An empty variable counts as unset, so setting one to "" leaves the built-in value in force.
std::optional<std::string> test_setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Parsing stops at the first character that is not a digit: "250" and "250ms" both give 250 ms.
// Set text without a leading number gives 0 ms, not an absent value.
std::optional<std::chrono::milliseconds> test_duration(const char* name) {
  auto text = test_setting(name);
  if (!text) return std::nullopt;
  return std::chrono::milliseconds(std::strtoll(text->c_str(), nullptr, 10));
}
#endif

#ifdef MIRVAL_TEST_HOOKS
// Appends the operation log's new lines to the file MIRVAL_TEST_OPERATION_LOG names. Test
// runs stay far below the log's 500 entries, so its length tells the new lines.
void copy_operation_log(const Launcher& launcher) {
  // Shared by the first copy, the timer's copies and the final one, so each continues where the
  // last stopped.
  static std::size_t copied = 0;
  auto log_file = test_setting("MIRVAL_TEST_OPERATION_LOG");
  if (!log_file) return;
  // Opened in append mode and closed again on return, so a reader of the file sees the lines after
  // each pass.
  std::ofstream out(*log_file, std::ios::app | std::ios::binary);
  // With 7 lines copied and only 2 in the log now, copying restarts at 0 and writes both.
  if (launcher.operation_log.size() < copied) copied = 0;  // cleared
  for (std::size_t n = copied; n < launcher.operation_log.size(); ++n) out << launcher.operation_log[n].text << '\n';
  copied = launcher.operation_log.size();
}
#endif

class SystemSelfUpdate final : public SelfUpdateClient {
 public:
  SystemSelfUpdate(SelfUpdateSettings settings, bool started_by_updater)
      : settings_(std::move(settings)), started_by_updater_(started_by_updater) {}

  SelfUpdateReceiver spawn_self_update_worker(SharedFlag cancel) override {
    // The `app::` is needed: the bare name would find this member, which hides the free function.
    return app::spawn_self_update_worker(std::move(cancel), settings_);
  }
  std::optional<std::string> read_self_update_result() override {
    return app::read_self_update_result(settings_.version, started_by_updater_);
  }

 private:
  SelfUpdateSettings settings_;
  bool started_by_updater_;
};

}  // namespace

SelfUpdateSettings self_update_settings(std::string_view version) {
  SelfUpdateSettings settings;
  settings.feed_url = "https://" + std::string(net::service_web_host()) + "/launcher-updates/latest.yml";
  settings.public_key = MIRVAL_UPDATE_SIGNING_KEY;
  settings.version = std::string(version);
#ifdef MIRVAL_TEST_HOOKS
  // The overrides come after the build values so that they win, each one independently of the
  // others.
  if (auto url = test_setting("MIRVAL_TEST_UPDATE_FEED_URL")) settings.feed_url = *url;
  if (auto key = test_setting("MIRVAL_TEST_UPDATE_KEY")) settings.public_key = *key;
  if (auto limit = test_duration("MIRVAL_TEST_UPDATE_LIMIT_MS")) settings.limit = *limit;
#endif
  return settings;
}

std::shared_ptr<SelfUpdateClient> system_self_update_client(SelfUpdateSettings settings, bool started_by_updater) {
  return std::make_shared<SystemSelfUpdate>(std::move(settings), started_by_updater);
}

std::chrono::milliseconds first_self_update_check_delay() {
#ifdef MIRVAL_TEST_HOOKS
  if (auto delay = test_duration("MIRVAL_TEST_UPDATE_FIRST_CHECK_MS")) return *delay;
#endif
  return 5s;
}

void log_update_completed(Launcher& launcher, std::string_view version) {
  launcher.append_log(0, updated_notice(version));
  launcher.services().window->redraw();
}

void attach_self_update_test_hooks([[maybe_unused]] Launcher& launcher) {
#ifdef MIRVAL_TEST_HOOKS
  auto restart = test_setting("MIRVAL_TEST_UPDATE_RESTART");
  // A restart answer alone is enough to need the timer; the copying then returns early for want of
  // a file name.
  if (!test_setting("MIRVAL_TEST_OPERATION_LOG") && !restart) return;
  copy_operation_log(launcher);
  launcher.every(20ms, [restart](Launcher& self) {
    copy_operation_log(self);
    if (restart && self.update_prompt_open) {
      // Only "now" accepts the restart; any other non-empty value answers like "later".
      self.answer_update_restart(*restart == "now");
      // Copies at once what the answer may have logged, without waiting for the next tick.
      copy_operation_log(self);
    }
    return true;
  });
#endif
}

void finish_self_update_test_hooks([[maybe_unused]] const Launcher& launcher) {
#ifdef MIRVAL_TEST_HOOKS
  copy_operation_log(launcher);
#endif
}

}  // namespace mirval::app
