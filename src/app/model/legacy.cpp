#include "app/model/legacy.h"

namespace mirval::app {
namespace {

class NoLegacyMigration final : public LegacyMigration {
 public:
  std::expected<std::optional<std::string>, std::string> run_startup_migration(const std::filesystem::path&) override {
    return std::nullopt;
  }
  std::expected<bool, std::string> probe_legacy_retirement(const std::filesystem::path&) override { return false; }
};

class NoLegacyRetirement final : public LegacyRetirement {
 public:
  std::expected<bool, std::string> retire_legacy_launcher(const std::filesystem::path&, bool) override {
    return false;
  }
};

}  // namespace

std::shared_ptr<LegacyMigration> no_legacy_migration() { return std::make_shared<NoLegacyMigration>(); }
std::shared_ptr<LegacyRetirement> no_legacy_retirement() { return std::make_shared<NoLegacyRetirement>(); }

}  // namespace mirval::app
