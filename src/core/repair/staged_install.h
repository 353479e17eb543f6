#pragma once

// Applies a pending install to the client folder file by file, and finishes one that an
// earlier run left unfinished. It only ever rolls forward: files already in place are
// recognised by a fresh check, staged copies that went missing are downloaded again, and
// the pending record stays until every file is in place.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/http_client.h"
#include "core/repair/check_events.h"
#include "core/repair/downloads/plan_scope.h"

namespace mirval {

enum class StagingRunMode { Recovery, Install };

// The most files installed together: their copies are made side by side and flushed
// together, then moved one after another.
inline constexpr std::size_t kInstallBatchFiles = 64;

// Nothing when no install is pending (or a damaged or stale record was set aside);
// otherwise the number of files installed by this call.
std::expected<std::optional<std::uint64_t>, std::string> run_staging_recovery(
    const std::filesystem::path& client_folder, std::string_view profile, const PlanScope& scope,
    const std::atomic<bool>& pause, std::atomic<bool>& cancel, CheckEventSender& events,
    const net::HttpClientFactory& client_factory, StagingRunMode mode);

}  // namespace mirval
