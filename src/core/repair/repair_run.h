#pragma once

// The steps that repairing and installing add to a check run: before the check, the switch
// to a full check when records of another server are found, the finishing of a pending
// install and the resume of an interrupted download plan; after it, the repair run itself
// and the clean-up of the client folder.

#include <atomic>
#include <expected>
#include <filesystem>
#include <string>

#include "core/client_files/server_overlay.h"
#include "core/repair/check_events.h"

namespace mirval {

struct CheckRun;

// Sets aside a pending install or plan of another server; when it did, switches the run
// to a full check of every file.
std::expected<void, std::string> switch_to_full_check_if_needed(CheckRun& run);

// Installs what an earlier run staged and recorded as pending.
std::expected<void, std::string> finish_pending_install(CheckRun& run);

enum class ResumeOutcome { Continue, Ended };
// Downloads the rest of an interrupted plan; Ended when the run is over (files prepared
// but not installed).
std::expected<ResumeOutcome, std::string> resume_interrupted_plan(CheckRun& run);

// The second phase: download, stage, install and control the repair list.
std::expected<void, std::string> run_repair(CheckRun& run);

// Removes from the client folder what no manifest names; its outcome goes to the log only.
void run_client_cleanup(const std::filesystem::path& root, const EffectiveManifest& manifest,
                        const std::atomic<bool>& cancel, CheckEventSender& events);

}  // namespace mirval
