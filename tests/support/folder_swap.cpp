/*
 * Lists a folder tree as a map that tests can compare, and hooks a race point to swap a folder for
 * a link once.
 */
#include "support/folder_swap.h"

#include <gtest/gtest.h>

#include "platform/kill_point.h"
#include "support/temp_dir.h"

namespace mirval::test {

namespace fs = std::filesystem;

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), root).generic_string();
    // Asked first because is_directory() follows links and would list a link to a folder as a
    // folder.
    if (it->is_symlink()) {
      found[relative] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      found[relative + "/"] = "";
    } else {
      found[relative] = read_file(it->path());
    }
  }
  return found;
}

SwapAtRacePoint::SwapAtRacePoint(std::string point, fs::path folder, fs::path aside, fs::path outside)
    : folder_(folder) {
  platform::fault::set_race_hook([this, point = std::move(point), folder = std::move(folder), aside = std::move(aside),
                                  outside = std::move(outside)](std::string_view reached) {
    if (swapped_ || reached != point) return;
    // Set before the renames, so a later arrival at the point does nothing even if one of them
    // throws.
    swapped_ = true;
    fs::rename(folder, aside);
    fs::create_directory_symlink(outside, folder);
  });
}

// The hook holds `this`, so it is taken out before the object goes.
SwapAtRacePoint::~SwapAtRacePoint() { platform::fault::set_race_hook({}); }

void SwapAtRacePoint::remove_link() const {
  ASSERT_TRUE(fs::is_symlink(folder_));
  fs::remove(folder_);
}

}  // namespace mirval::test
