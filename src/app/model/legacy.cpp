#include "app/model/legacy.h"

namespace mirval::app {
namespace {

class NoLegacyRetirement final : public LegacyRetirement {
 public:
  std::expected<bool, std::string> retire_legacy_launcher(const std::filesystem::path&, bool) override {
    return false;
  }
};

}  // namespace

std::shared_ptr<LegacyRetirement> no_legacy_retirement() { return std::make_shared<NoLegacyRetirement>(); }

}  // namespace mirval::app
