#pragma once

// Carries on with a download plan that an interrupted run left behind: checks that it
// belongs to this client folder and profile and still fits the current file list, that
// its staging folder lies in the staging area, re-checks every staged file and downloads
// again the ones that are missing or wrong, one after the other.

#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/client_files/file_entry.h"
#include "core/net/http_client.h"
#include "core/repair/check_events.h"
#include "core/repair/downloads/plan_scope.h"

namespace mirval {

struct ResumedPlan {
  std::filesystem::path staging;  // canonical
  std::vector<FileEntry> files;   // the plan's files; "{i}.verified" holds file i, verified
};

// No value: nothing to resume (no plan, or a damaged or stale one that was set aside).
std::expected<std::optional<ResumedPlan>, std::string> resume_download_plan(
    const std::filesystem::path& client_folder, std::string_view profile, const PlanScope& scope,
    const std::atomic<bool>& pause, std::atomic<bool>& cancel, CheckEventSender& events,
    const net::HttpClientFactory& client_factory);

}  // namespace mirval
