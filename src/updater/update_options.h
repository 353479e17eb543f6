#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "updater/updater_error.h"

namespace mirval::updater {

// The parsed command line of the update mode.
struct UpdateOptions {
  std::string feed_url;
  std::filesystem::path launcher_exe;
  std::filesystem::path install_dir;
  std::string current_version;
  std::string public_key_blob;
  std::optional<std::filesystem::path> result_file;
  bool stdio_handoff = false;
};

// The usage line printed by the help mode.
inline constexpr std::string_view kUsageLine =
    "keelhaul --feed-url URL --launcher-exe PATH --install-dir DIR --current-version VER --public-key-blob BASE64 "
    "[--stdio-handoff] [--result-file PATH]";

// Parses the update-mode arguments (program path removed). Stops at the first fault with
// a plain message: "unknown argument", "duplicate handoff flag", "missing argument
// value", "duplicate argument", or "missing " and the first required option absent.
UpdaterResult<UpdateOptions> parse_update_options(std::span<const std::string> args);

}  // namespace mirval::updater
