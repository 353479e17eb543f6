// libFuzzer target: the server overlay reader must give an answer for any input, and an
// overlay it accepts must merge into a consistent file list for every profile.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/client_files/client_manifest.h"
#include "core/client_files/safe_path.h"
#include "core/client_files/server_overlay.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// The list is parsed once, on the first call, and shared by every later input. The result is
// dereferenced without a check, so the text has to stay one that parse_base_manifest accepts.
const mirval::BaseManifest& base_manifest() {
  static const mirval::BaseManifest base = *mirval::parse_base_manifest(
      "<patch><files>"
      "<file><path>system/l2.exe</path></file>"
      "<file><path>System/Engine.dll</path></file>"
      "<file><path>system/a.dat</path></file>"
      "<file><path>data/b.dat</path></file>"
      "<file><path>system/user.ini</path></file>"
      "</files></patch>");
  return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  auto overlays = mirval::parse_server_overlays(document);
  if (!overlays) {
    require(!overlays.error().empty());
    return 0;
  }
  require(overlays->baseline == "1" || overlays->baseline == "2");
  // The baseline profile is the base list itself, so it may not have an overlay too: with baseline
  // "1", overlays may exist for "2" or "26" but not for "1".
  require(!overlays->overlays.contains(overlays->baseline));
  for (const auto& [key, overlay] : overlays->overlays) {
    for (const mirval::FileEntry& entry : overlay.files) require(mirval::is_server_file(entry.path));
    for (const std::string& removal : overlay.removals) require(mirval::is_server_file(removal));
  }
  const mirval::OverlayState state = std::move(*overlays);
  const mirval::BaseManifest& base = base_manifest();
  // "26" can never be the baseline, so it exercises a profile that depends on the overlay alone;
  // one of "1" and "2" is the baseline. An absent profile is the only refusal allowed here.
  for (std::string_view profile : {"1", "2", "26"}) {
    auto merged = mirval::merge_profile_manifest(base, state, profile);
    if (!merged) {
      require(merged.error() == "Selected profile absent");
      continue;
    }
    require(merged->complete == !merged->missing_game_exe);
    // Paths that an overlay removes still count as known, so this set never gets smaller than the
    // base list.
    require(merged->known_paths.size() >= base.files.size());
    // Without the game's executable the merge must hand back the base list unchanged, not a
    // half-merged one.
    if (merged->missing_game_exe) require(merged->files == base.files);
  }
  return 0;
}
