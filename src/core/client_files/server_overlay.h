#pragma once

// The server overlay "servers.xml" and the merge that gives one server profile its file
// list. Both servers run on one client; the overlay says how the client of the server that
// the manifest does not describe differs: server files removed, replaced or added.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/client_files/client_manifest.h"
#include "core/client_files/file_entry.h"

namespace mirval {

struct Overlay {
  std::vector<FileEntry> files;       // document order; server files only
  std::vector<std::string> removals;  // safe client paths, document order; server files only
  // The lower-cased paths of `files` and `removals`, computed once for the merge.
  std::vector<std::string> lower_file_paths;
  std::vector<std::string> lower_removals;
};

struct ServerOverlays {
  std::string baseline;                   // the server key the base manifest describes: "1" or "2"
  std::map<std::string, Overlay> overlays;  // by server key; never one for the baseline
};

// No overlay given (nullopt), or the parsed "servers.xml".
using OverlayState = std::optional<ServerOverlays>;

struct EffectiveManifest {
  std::vector<FileEntry> files;
  std::vector<std::string> known_paths;  // every file path of the manifest and of any overlay, as written
  bool missing_game_exe = false;         // the applied overlay left no "system/l2.exe"
  bool complete = true;                  // always !missing_game_exe
};

// The server key a profile selects: "1" and "26" share the client of "1", anything else is "2".
std::string_view server_key_for_profile(std::string_view profile);

// Reads "servers.xml" with its safety rules.
std::expected<ServerOverlays, std::string> parse_server_overlays(std::string_view document);

// The file list of `profile`: the base list with the overlay of the profile's key applied.
std::expected<EffectiveManifest, std::string> merge_profile_manifest(const BaseManifest& base,
                                                                     const OverlayState& overlay,
                                                                     std::string_view profile);
// The same, giving up the base: its list, when used unchanged, is moved rather than copied.
std::expected<EffectiveManifest, std::string> merge_profile_manifest(BaseManifest&& base, const OverlayState& overlay,
                                                                     std::string_view profile);

}  // namespace mirval
