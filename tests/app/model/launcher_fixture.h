#pragma once

// A launcher built with fakes of its outside services over real files: the data folder in a
// temporary LOCALAPPDATA, the data-protection key in a temporary XDG_CONFIG_HOME, the local
// zone fixed at UTC+3 and the clock at 2026-12-14 06:05:07 UTC (09:05:07 local).

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/model/launcher.h"
#include "core/accounts/accounts_storage.h"
#include "core/common/data_folder.h"
#include "fakes.h"
#include "platform/fault_injection.h"
#include "support/temp_dir.h"

namespace mirval::app::test {

// Whether a text holds a Cyrillic letter (U+0400..U+04FF: UTF-8 lead bytes 0xD0..0xD3).
inline bool has_cyrillic(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0xD0 && byte <= 0xD3) return true;
  }
  return false;
}

// 2026-12-14 06:05:07 UTC.
inline constexpr std::uint64_t kStartUnixMs = 1'797'228'307'000;

class LauncherTest : public ::testing::Test {
 public:
  void SetUp() override {
    ::setenv("LOCALAPPDATA", (temp_ / "local").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (temp_ / "config").c_str(), 1);
    ::setenv("TZ", "MSK-3", 1);
    ::tzset();
    data_ = temp_ / "local" / std::string(kDataFolderName);
    auto built = TrayMenu::build(native_menu_);
    ASSERT_TRUE(built) << built.error();
    tray_ = *built;
  }
  void TearDown() override { platform::fault::clear(); }

  std::filesystem::path settings_path() const { return data_ / "settings.json"; }
  void write_settings_json(std::string_view json) const { mirval::test::write_file(settings_path(), json); }
  std::string settings_on_disk() const { return mirval::test::read_file(settings_path()); }

  // A client folder holding a runnable game program "system/l2.exe" (not a real program:
  // for the fake game starter).
  static void write_game_program(const std::filesystem::path& client) {
    mirval::test::write_file(client / "system" / "l2.exe", "game");
    std::filesystem::permissions(client / "system" / "l2.exe", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
  }

  void save_store(const accounts::AccountsStore& store) const {
    auto saved = accounts::save_accounts_store(data_ / "accounts", store);
    ASSERT_TRUE(saved) << saved.error();
  }

  LauncherServices services() {
    LauncherServices services;
    services.clock = time_;
    services.timers = time_;
    services.executor = executor_;
    services.store_worker = store_worker_;
    services.window = window_;
    services.feed = feed_;
    services.self_update = self_update_;
    services.check_jobs = check_jobs_;
    services.game = game_;
    services.prompts = prompts_;
    return services;
  }

  static LauncherStart start_with_notice(std::string notice) {
    LauncherStart start;
    start.startup_notice = std::move(notice);
    return start;
  }

  std::shared_ptr<Launcher> build(LauncherStart start = {}) {
    start.data_folder = data_;
    if (!start.tray_menu) start.tray_menu = tray_;
    auto launcher = Launcher::create(std::move(start), services());
    EXPECT_EQ(launcher->invariant_violations(), std::vector<std::string>{});
    return launcher;
  }

  mirval::test::TempDir temp_;
  std::filesystem::path data_;
  std::shared_ptr<FakeTime> time_ = std::make_shared<FakeTime>(kStartUnixMs);
  std::shared_ptr<FakeExecutor> executor_ = std::make_shared<FakeExecutor>();
  // The account store's worker: none runs the store's work inline, as it comes.
  std::shared_ptr<BackgroundExecutor> store_worker_;
  std::shared_ptr<WindowRecorder> window_ = std::make_shared<WindowRecorder>();
  std::shared_ptr<FakeFeed> feed_ = std::make_shared<FakeFeed>();
  std::shared_ptr<FakeSelfUpdate> self_update_ = std::make_shared<FakeSelfUpdate>();
  std::shared_ptr<FakeCheckJobs> check_jobs_ = std::make_shared<FakeCheckJobs>();
  std::shared_ptr<FakeGame> game_ = std::make_shared<FakeGame>();
  std::shared_ptr<FakePrompts> prompts_ = std::make_shared<FakePrompts>();
  std::shared_ptr<FakeNativeMenu> native_menu_ = std::make_shared<FakeNativeMenu>();
  std::shared_ptr<TrayMenu> tray_;
};

}  // namespace mirval::app::test
