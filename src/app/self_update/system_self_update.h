#pragma once

// The self-update client of the program: the fixed values of this build, the worker and
// the result file behind the launcher state's interface, and the periodic check.

#include <chrono>
#include <memory>
#include <string_view>

#include "app/model/self_update_client.h"
#include "app/self_update/self_update_worker.h"

namespace mirval::app {

class Launcher;

// The feed URL on the service's web host, the update-signing key (both build settings) and
// `version`, with the hand-over's 180 s limit and 50 ms passes. Test builds take the feed
// URL, the key and the limit from the environment when set there (MIRVAL_TEST_UPDATE_FEED_URL,
// MIRVAL_TEST_UPDATE_KEY, MIRVAL_TEST_UPDATE_LIMIT_MS).
SelfUpdateSettings self_update_settings(std::string_view version);

// The real client: `started_by_updater` is set at a start with a hand-over, which makes no
// notice from the result file.
std::shared_ptr<SelfUpdateClient> system_self_update_client(SelfUpdateSettings settings, bool started_by_updater);

// When the first periodic check comes after the start: 5 s (test builds may set it with
// MIRVAL_TEST_UPDATE_FIRST_CHECK_MS).
std::chrono::milliseconds first_self_update_check_delay();

// A launcher started by the updater, once its acknowledgement is written: logs that the
// launcher is now `version` (information level).
void log_update_completed(Launcher& launcher, std::string_view version);

// Test builds only (nothing otherwise): MIRVAL_TEST_UPDATE_RESTART ("now" or "later")
// answers the restart question when it opens; MIRVAL_TEST_OPERATION_LOG names a file that
// receives each new line of the operation log.
void attach_self_update_test_hooks(Launcher& launcher);
// Copies the log's last lines, those of the pass that ended the run.
void finish_self_update_test_hooks(const Launcher& launcher);

}  // namespace mirval::app
