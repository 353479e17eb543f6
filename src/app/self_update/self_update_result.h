#pragma once

// The result file that the updater leaves in the data folder for the launcher's next start.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirval::app {

// The data folder + "self-update-result.json", or the data folder's error text.
std::expected<std::filesystem::path, std::string> self_update_result_path();

// The notice of the previous self-update for the operation log: "Лаунчер обновлён до "
// with the version of a completed update, "Предыдущее самообновление завершилось ошибкой: "
// with the message of a failed one. Nothing for a missing, unreadable, oversized (over 4096
// bytes) or invalid file, for another status, for a completed update to `own_version`
// (the start that the updater made reported it), and at a start with a hand-over, where
// the file still describes an earlier run. The file is never changed.
std::optional<std::string> read_self_update_result(std::string_view own_version, bool started_by_updater);

// The line a launcher started by the updater logs once its acknowledgement is written.
std::string updated_notice(std::string_view version);

}  // namespace mirval::app
