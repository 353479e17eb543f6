/*
 * Drives the tray pump on fake time, with a fake tray and window on either side and the launcher
 * fixture behind. A test queues clicks or writes the activate marker, advances the clock by one
 * poll and reads what reached the window, the native menu or the launcher. Saved data the launcher
 * is to load, such as accounts, must be written before start() builds it. Point rounding, the
 * hourly update check and the dispatch of tray actions are called directly, without a pump.
 */
#include "app/tray/tray_pump.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <thread>

#include "../model/launcher_fixture.h"
#include "app/model/launcher.h"
#include "core/feed/read_state.h"
#include "core/migration/migration_files.h"
#include "tray_fakes.h"

namespace mirval::app::test {
namespace {

using namespace std::chrono_literals;

class TrayPumpTest : public LauncherTest {
 public:
  // Empty until start() or the test itself calls build().
  std::shared_ptr<Launcher> launcher_;

  // The launcher and a pump polled by the fake timers.
  std::shared_ptr<TrayEventPump> start(bool tray_menu_preview = false) {
    launcher_ = build();
    TrayPumpParts parts;
    parts.data_folder = data_;
    parts.platform = tray_;
    parts.tray_menu = LauncherTest::tray_;
    parts.window = window_side_;
    parts.launcher = launcher_;
    parts.open_popup_at_start = tray_menu_preview;
    auto pump = std::make_shared<TrayEventPump>(std::move(parts));
    // Scheduling also keeps the pump alive, so a test that has no use for the returned pointer may
    // drop it.
    start_tray_event_pump(time_, pump);
    return pump;
  }
  // Advances by exactly one interval, so one call makes one round of the pump.
  void poll() { time_->advance(TrayEventPump::kPollInterval); }
  // A failed ASSERT in a helper leaves the helper and not the test, so the test would run on with
  // its failure recorded.
  void write_activate() const { ASSERT_TRUE(write_activate_marker(data_)); }

  // Hides the fixture's member of the same name, which is the native tray menu. Tests that need
  // the menu's item ids have to write LauncherTest::tray_.
  std::shared_ptr<FakeTray> tray_ = std::make_shared<FakeTray>();
  // The window as the tray sees it, separate from the fixture's window_, which counts quits and
  // redraws.
  std::shared_ptr<FakeTrayWindow> window_side_ = std::make_shared<FakeTrayWindow>();
};

TEST_F(TrayPumpTest, IconClicksShowTheWindowOrOpenThePopup) {
  auto pump = start();
  tray_->click(TrayIconButton::Left);
  // The poll interval is 200 ms, so the click is still waiting in its queue at 199 ms.
  time_->advance(199ms);
  EXPECT_EQ(window_side_->fronts, 0);  // nothing before the poll
  time_->advance(1ms);
  EXPECT_EQ(window_side_->fronts, 1);

  tray_->click(TrayIconButton::Right, {1800.5, 1040});
  poll();
  ASSERT_EQ(window_side_->opened, (std::vector<PhysicalPoint>{{1800.5, 1040}}));
  // The first id the fake window hands out is 1.
  EXPECT_EQ(pump->open_popup(), 1u);

  // A second right click replaces the popup; the later of two clicks in one poll wins.
  tray_->click(TrayIconButton::Right, {10, 20});
  tray_->click(TrayIconButton::Right, {30, 40});
  poll();
  // Popup 1 is closed before its replacement counts as the open one; the click at {10, 20} never
  // opened a popup of its own.
  EXPECT_EQ(window_side_->closed, std::vector<TrayWindow::PopupId>{1});
  EXPECT_EQ(window_side_->opened.back(), (PhysicalPoint{30, 40}));

  // Left and right in one poll: the window only, and the open popup closes.
  tray_->click(TrayIconButton::Right, {50, 60});
  tray_->click(TrayIconButton::Left);
  poll();
  EXPECT_EQ(window_side_->fronts, 2);
  // Still two: the right click at {50, 60} was dropped in favour of the left one, whatever their
  // order in the queue.
  EXPECT_EQ(window_side_->opened.size(), 2u);
  EXPECT_EQ(window_side_->closed, (std::vector<TrayWindow::PopupId>{1, 2}));
  EXPECT_EQ(pump->open_popup(), std::nullopt);

  // Middle clicks, double clicks, presses, pointer moves and other icons count for nothing.
  tray_->click(TrayIconButton::Middle);
  tray_->click(TrayIconButton::Left, {}, TrayIconAction::DoubleClick);
  tray_->click(TrayIconButton::Right, {}, TrayIconAction::Press);
  tray_->click(TrayIconButton::Left, {}, TrayIconAction::Move);
  tray_->click(TrayIconButton::Left, {}, TrayIconAction::Release, FakeTray::kIcon + 1);
  poll();
  EXPECT_EQ(window_side_->fronts, 2);
  EXPECT_EQ(window_side_->opened.size(), 2u);
  // Ignored events are still taken off the queue, so they cannot pile up or be seen again by a
  // later poll.
  EXPECT_TRUE(tray_->icon_events.empty());
}

TEST_F(TrayPumpTest, NativeMenuClicks) {
  accounts::AccountsStore store = accounts::new_accounts_store();
  store.accounts.push_back(accounts::StoredAccount{.id = "acc-1", .login = "player", .server = "2", .comment = "",
                                                   .tab_id = "main", .password = "secret", .favorite = true});
  // Saved before start(), so that the launcher finds the favourite when it is built and the tray
  // menu gets an item for it.
  save_store(store);
  start();
  const std::vector<TrayAccountItem> items = LauncherTest::tray_->account_item_ids()->snapshot();
  ASSERT_EQ(items.size(), 1u);

  // An account item plays that account without raising the window; a stale id is ignored.
  tray_->menu_clicks = {items[0].item_id, "item-that-was-removed"};
  poll();
  // The fixture has no game folder, so the launch stops at this message. That is enough to show
  // that the click reached the account's launch.
  EXPECT_EQ(launcher_->status, "Сначала выберите папку игры");
  EXPECT_EQ(launcher_->ui.accounts_notice, launcher_->status);
  EXPECT_EQ(window_side_->fronts, 0);

  tray_->menu_clicks = {LauncherTest::tray_->open_item_id()};
  poll();
  EXPECT_EQ(window_side_->fronts, 1);

  tray_->menu_clicks = {LauncherTest::tray_->exit_item_id()};
  poll();
  EXPECT_EQ(window_->quits, 1);
}

TEST_F(TrayPumpTest, ActivateFromASecondStart) {
  start();
  // Both files lie in the data folder: the activate marker asks for the window, and the pending
  // file changes what the launcher then reports.
  const std::filesystem::path activate = activate_marker_path(data_);
  const std::filesystem::path pending = data_ / std::string(migration::kMigrationPendingName);
  mirval::test::write_file(pending, "bundle");

  // "migration.pending" alone is not noticed.
  poll();
  EXPECT_EQ(window_side_->fronts, 0);
  EXPECT_NE(launcher_->status, "Данные Electron защищены и готовы. Перезапустите Korund для переноса");

  write_activate();
  poll();
  EXPECT_EQ(window_side_->fronts, 1);
  EXPECT_FALSE(std::filesystem::exists(activate));
  EXPECT_EQ(launcher_->status, "Данные Electron защищены и готовы. Перезапустите Korund для переноса");
  EXPECT_EQ(launcher_->operation_log.back().level, 0);

  // An "activate" that cannot be deleted raises the window again at the next poll.
  std::filesystem::remove(pending);
  write_activate();
  // Makes one unlink of the activate marker fail with EACCES. The first poll raises the window and
  // leaves the file, the second raises it again and deletes it, and the third finds nothing, so
  // the count goes 2, 3, 3.
  platform::fault::inject(platform::fault::Op::Unlink, EACCES, 1, "activate");
  poll();
  EXPECT_EQ(window_side_->fronts, 2);
  EXPECT_TRUE(std::filesystem::exists(activate));
  poll();
  EXPECT_EQ(window_side_->fronts, 3);
  EXPECT_FALSE(std::filesystem::exists(activate));
  poll();
  EXPECT_EQ(window_side_->fronts, 3);
}

TEST_F(TrayPumpTest, APopupThatCannotOpenFallsBackToTheNativeMenu) {
  start();
  window_side_->popup_error = "no screen at the point";
  tray_->click(TrayIconButton::Right, {1799.5, -20.5});
  // Capturing has to begin before the poll, since the message is written during it.
  testing::internal::CaptureStderr();
  poll();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Tray popup: no screen at the point\n");
  // The native menu takes whole pixels, and halves go away from zero: 1799.5 becomes 1800 and
  // -20.5 becomes -21.
  EXPECT_EQ(tray_->native_menus, (std::vector<IntPoint>{{1800, -21}}));

  // A main window that is gone takes nothing more.
  window_side_->exists = false;
  tray_->click(TrayIconButton::Right, {1, 1});
  tray_->click(TrayIconButton::Left);
  write_activate();
  poll();
  EXPECT_EQ(tray_->native_menus.size(), 1u);
  EXPECT_EQ(window_side_->fronts, 0);
}

TEST(NativeMenuPointTest, RoundsHalvesAwayFromZeroAndSaturates) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr int kMax = std::numeric_limits<int>::max();
  constexpr int kMin = std::numeric_limits<int>::min();
  struct Case {
    PhysicalPoint in;
    IntPoint out;
  };
  // Covers halves on both sides of zero, values just below and just past a half, and what an int
  // cannot hold: too large or infinite values stop at the int limits, and NaN becomes 0.
  for (const Case& c : {Case{{0.5, -0.5}, {1, -1}}, Case{{2.4999, -2.5001}, {2, -3}},
                        Case{{1e12, -1e12}, {kMax, kMin}}, Case{{kNaN, 3.5}, {0, 4}},
                        Case{{std::numeric_limits<double>::infinity(), -0.0}, {kMax, 0}}}) {
    EXPECT_EQ(native_menu_point(c.in), c.out) << c.in.x << ", " << c.in.y;
  }
}

TEST_F(TrayPumpTest, TheTrayMenuPreviewOpensThePopupAtTheAnchorOnTheFirstPoll) {
  start(true);
  poll();
  EXPECT_EQ(window_side_->opened, (std::vector<PhysicalPoint>{{525, 620}}));
  // The request for a popup at the start is used up by the first poll, so later polls do not open
  // another.
  poll();
  EXPECT_EQ(window_side_->opened.size(), 1u);

  // An anchor that cannot be read opens nothing.
  auto other = std::make_shared<FakeTrayWindow>();
  other->anchor = std::unexpected(std::string("Нет дескриптора окна"));
  // Replaced before the second start(), which hands the current window_side_ to the new pump.
  window_side_ = other;
  start(true);
  poll();
  EXPECT_TRUE(other->opened.empty());
}

TEST_F(TrayPumpTest, HourlySelfUpdateCheck) {
  launcher_ = build();
  start_hourly_self_update_check(time_, launcher_);
  // The first check is due 5 seconds after the start, so nothing may have run 1 ms earlier. Each
  // check that begins adds one cancel flag, which is how the test counts them.
  time_->advance(4999ms);
  EXPECT_TRUE(self_update_->cancel_flags.empty());
  time_->advance(1ms);
  ASSERT_EQ(self_update_->cancel_flags.size(), 1u);
  EXPECT_TRUE(launcher_->self_update_running);

  // While the job runs the round does nothing, and the next comes an hour after it.
  time_->advance(3600s);
  EXPECT_EQ(self_update_->cancel_flags.size(), 1u);
  (void)self_update_->senders.back().send(SelfUpdateEvent{SelfUpdateEvent::UpToDate{}});
  // Gives the launcher time to take the result and end its job; otherwise the next round would
  // again find it running.
  time_->advance(100ms);
  ASSERT_FALSE(launcher_->job_running());
  // Rounds fall at 5 s, 3605 s and 7205 s. The clock stands at 3605.1 s here, so taking off the
  // 100 ms and one more stops it at 7204.999 s, just before the third round.
  time_->advance(3600s - 100ms - 1ms);
  EXPECT_EQ(self_update_->cancel_flags.size(), 1u);
  time_->advance(1ms);
  EXPECT_EQ(self_update_->cancel_flags.size(), 2u);

  // With the launcher gone the check ends.
  self_update_->senders.clear();
  // Drops the test's own reference. The check must not keep the launcher alive, and the long
  // advance lets its timer fire, find the launcher gone and not schedule itself again.
  launcher_.reset();
  time_->advance(7200s);
  EXPECT_EQ(time_->pending_timers(), 0u);
}

TEST_F(TrayPumpTest, DispatchTrayAction) {
  launcher_ = build();
  FakeTrayWindow& window = *window_side_;
  // Set by hand as if a hotkey were being recorded for this account: going to the accounts page
  // keeps the recording, while going to the other pages ends it.
  launcher_->hotkey_capture = "acc-1";

  dispatch_tray_action(TrayAction{TrayAction::ShowPage{LauncherPage::Accounts}}, window, launcher_);
  EXPECT_EQ(window.fronts, 1);
  EXPECT_EQ(launcher_->ui.page, LauncherPage::Accounts);
  EXPECT_EQ(launcher_->hotkey_capture, "acc-1");

  for (LauncherPage page : {LauncherPage::Settings, LauncherPage::GameUpdates, LauncherPage::Home}) {
    // Set again each time, because the page before has cleared it.
    launcher_->hotkey_capture = "acc-1";
    const int redraws = window_->redraws;
    dispatch_tray_action(TrayAction{TrayAction::ShowPage{page}}, window, launcher_);
    EXPECT_EQ(launcher_->ui.page, page);
    EXPECT_EQ(launcher_->hotkey_capture, std::nullopt);
    EXPECT_GT(window_->redraws, redraws);
  }

  dispatch_tray_action(TrayAction{TrayAction::Open{}}, window, launcher_);
  // One for the accounts page, three for the pages in the loop and one for Open. Launching an
  // account adds none.
  EXPECT_EQ(window.fronts, 5);
  dispatch_tray_action(TrayAction{TrayAction::LaunchAccount{"acc-1"}}, window, launcher_);
  EXPECT_EQ(window.fronts, 5);
  EXPECT_EQ(launcher_->status, "Сначала выберите папку игры");
  dispatch_tray_action(TrayAction{TrayAction::Exit{}}, window, launcher_);
  EXPECT_EQ(window_->quits, 0);
}

feed::Entry feed_article(std::uint64_t id) {
  feed::Entry entry;
  entry.id = id;
  entry.server_id = 3;
  entry.body = "Body";
  // Each id is published a minute after the one before it, so a higher id is also the newer
  // article.
  entry.published_at.seconds = std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000 + id * 60));
  entry.updated_at = entry.published_at;
  return entry;
}

// Entries keep the order given, and the tests list the newest first.
feed::FirstPage feed_page(std::initializer_list<std::uint64_t> ids) {
  feed::FirstPage page;
  for (std::uint64_t id : ids) page.entries.push_back(feed_article(id));
  return page;
}

// The popup's Game updates row does what opening the page from the rail does: the player
// now sees the feed.
TEST_F(TrayPumpTest, TheGameUpdatesRowMarksTheVisibleFeedRead) {
  launcher_ = build();
  feed_->current().send(feed_page({2, 1}));
  // Opening the page brings the list into view, which is what makes the next feed page be held
  // back.
  launcher_->set_page(LauncherPage::GameUpdates);
  feed_->current().send(feed_page({3, 2, 1}));  // held back while the list is in view
  ASSERT_TRUE(launcher_->feed.frozen);
  launcher_->set_page(LauncherPage::Home);
  feed_->current().send(feed_page({4, 3, 2, 1}));  // announced by the toast and the badge
  ASSERT_TRUE(launcher_->feed.toast_deadline);
  ASSERT_GT(launcher_->feed_unread_count(), 0u);
  // Remembered because the count only grows; opening the page has to add exactly one request to
  // scroll to the top.
  const std::uint64_t tops = launcher_->feed.scroll->top_requests();

  dispatch_tray_action(TrayAction{TrayAction::ShowPage{LauncherPage::GameUpdates}}, *window_side_, launcher_);
  EXPECT_EQ(launcher_->ui.page, LauncherPage::GameUpdates);
  EXPECT_FALSE(launcher_->feed.toast_deadline);
  EXPECT_FALSE(launcher_->feed.frozen);
  EXPECT_TRUE(launcher_->feed.frozen_entries.empty());
  EXPECT_EQ(launcher_->feed_unread_count(), 0u);
  EXPECT_EQ(launcher_->feed.scroll->top_requests(), tops + 1);
  // The read marks reach their file (written on the feed's writer thread).
  const auto end = std::chrono::steady_clock::now() + 60s;
  std::optional<std::uint64_t> saved;
  while (std::chrono::steady_clock::now() < end) {
    const feed::WatermarkMap marks = feed::load_feed_read_state(data_);
    // The key starts with the articles' server id, 3. A file or mark not yet written leaves the
    // value empty and the loop tries again.
    if (auto found = marks.find("3:ru"); found != marks.end() && found->second.read) saved = found->second.read->id;
    // Waits for article 4, the newest one; an older mark does not end the wait.
    if (saved == 4u) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(saved, 4u);
}

}  // namespace
}  // namespace mirval::app::test
