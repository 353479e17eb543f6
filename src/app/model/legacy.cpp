/*
 * Gives the launcher a choice of two stateless implementations behind one interface: one passes
 * removal and check on to core/retirement with arguments and results unchanged, the other answers
 * at once without touching the disk.
 */
#include "app/model/legacy.h"

#include "core/retirement/retirement.h"

namespace mirval::app {
namespace {

class NoLegacyRetirement final : public LegacyRetirement {
 public:
  std::expected<bool, std::string> retire_legacy_launcher(const std::filesystem::path&, bool) override {
    // False is a success value that means nothing was removed, so a caller sees no error here even
    // when `confirmed` is true.
    return false;
  }
  std::expected<bool, std::string> check_legacy_installation(const std::filesystem::path&) override { return false; }
};

class SystemLegacyRetirement final : public LegacyRetirement {
 public:
  std::expected<bool, std::string> retire_legacy_launcher(const std::filesystem::path& data_folder,
                                                          bool confirmed) override {
    return retirement::retire_legacy_launcher(data_folder, confirmed);
  }
  std::expected<bool, std::string> check_legacy_installation(const std::filesystem::path& data_folder) override {
    return retirement::check_legacy_retirement(data_folder);
  }
};

}  // namespace

std::shared_ptr<LegacyRetirement> legacy_retirement() { return std::make_shared<SystemLegacyRetirement>(); }

std::shared_ptr<LegacyRetirement> no_legacy_retirement() { return std::make_shared<NoLegacyRetirement>(); }

}  // namespace mirval::app
