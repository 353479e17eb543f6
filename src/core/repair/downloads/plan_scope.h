#pragma once

// What a recorded plan may contain in the current run, and the test whether a plan still
// matches the current file list.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/client_files/file_entry.h"

namespace mirval {

struct PlanScope {
  std::vector<FileEntry> entries;  // the run's effective file list
  bool server_files_only = false;  // a server-files check rather than a full one
};

// True when every file of the plan is an entry of the scope, equal in every field; false
// when the plan is stale; an error when a server-files run meets a common file.
std::expected<bool, std::string> check_plan_scope(const PlanScope& scope, const std::vector<FileEntry>& files);

}  // namespace mirval
