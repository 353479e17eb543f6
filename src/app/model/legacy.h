#pragma once

// Removing the older Electron launcher once its data has moved (the start-up import is the
// entry's: see app/entry.h).

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace mirval::app {

class LegacyRetirement {
 public:
  virtual ~LegacyRetirement() = default;
  // Removes the verified older installation when confirmed: true when one was removed,
  // false when nothing was (not confirmed, or none found).
  virtual std::expected<bool, std::string> retire_legacy_launcher(const std::filesystem::path& data_folder,
                                                                  bool confirmed) = 0;
  // Whether a removal would succeed as far as it can be known without deleting: true when
  // the installation matches the verified build, false when there is none, or why it cannot.
  virtual std::expected<bool, std::string> check_legacy_installation(const std::filesystem::path& data_folder) = 0;
};

// Removes nothing.
std::shared_ptr<LegacyRetirement> no_legacy_retirement();

// Removes the verified older installation (see core/retirement), from the running program.
std::shared_ptr<LegacyRetirement> legacy_retirement();

}  // namespace mirval::app
