// The game-updates page in the real main window over the launcher with the real feed
// service on its own thread and the game-updates API on the loopback HTTPS server: what the
// interface thread goes through when a page arrives.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/app_start.h"
#include "app/model/headless.h"
#include "app/model/launcher.h"
#include "app/qt_services.h"
#include "app/ui/main_window.h"
#include "app/ui/ui_test_app.h"
#include "app/ui/views/feed/update_body_view.h"
#include "core/net/service_hosts.h"
#include "support/https_server/feed_api_fixture.h"
#include "support/https_server/https_test_server.h"
#include "support/temp_dir.h"

namespace mirval::app::test {
namespace {

using namespace std::chrono_literals;

// One article on the first page of feed 3 in Russian; `body` as a JSON string's content.
std::string page_of(std::string_view body) {
  return fmt::format(
      R"({{"server":{{"id":3}},"data":[{{"id":41,"server_id":3,"version":"2.41","title":"Patch 41","body":"{}",)"
      R"("published_at":"2025-03-01T12:00:00Z","updated_at":"2025-03-01T12:00:00Z"}}]}})",
      body);
}

// The window's text of an article body, its blocks one after the other.
QString shown_text(const ui::UpdateBodyView& body) {
  QString text;
  for (std::size_t i = 0; i < body.block_count(); ++i) text += body.block_text(i) + QLatin1Char('\n');
  return text;
}

// A body the Markdown parser takes seconds over (its cost grows with the square of the
// lines of such a paragraph) reaches the window already parsed: the interface thread never
// stops for long while the page arrives, and the article is shown whole in the end.
TEST(FeedWindow, AnArticleSlowToParseDoesNotBlockTheWindow) {
  mirval::test::ensure_ui_app();
  mirval::test::TempDir data;
  ::setenv("LOCALAPPDATA", (data.path() / "local").c_str(), 1);
  mirval::test::HttpsTestServer server;
  mirval::test::FeedApiFixture api{server};
  constexpr int kLines = 20'000;
  std::string body;
  for (int n = 0; n < kLines; ++n) body += fmt::format("**F** {0} [n{0}](https://x.example/{0})\\n", n);
  api.set_page("3", "ru", std::nullopt, page_of(body));

  auto window = std::make_unique<ui::MainWindow>(false);
  MainViewBinding binding(*window);
  LauncherStart start;
  start.data_folder = data.path();
  start.tray_menu = *TrayMenu::build(std::make_shared<InMemoryMenu>());
  LauncherServices services;
  services.timers = std::make_shared<QtTimers>();
  services.executor = std::make_shared<QtExecutor>();
  services.window = binding.window_services();
  services.feed = game_feed_services(
      {std::string(net::service_web_host()), server.routing(), {}, post_to_ui_thread});
  std::shared_ptr<Launcher> launcher = Launcher::create(std::move(start), std::move(services));
  binding.attach(launcher);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  launcher->open_game_updates();

  // How late a 5 ms timer on the interface thread fires, at worst, until the article is
  // shown and laid out.
  QElapsedTimer since_tick;
  qint64 longest_gap_ms = 0;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    longest_gap_ms = std::max(longest_gap_ms, since_tick.restart());
  });
  since_tick.start();
  tick.start(5);
  ui::UpdateBodyView* shown = nullptr;
  const bool arrived = QTest::qWaitFor(
      [&] {
        shown = window->findChild<ui::UpdateBodyView*>(QStringLiteral("game-update-body"));
        return shown != nullptr && shown->isVisible() && shown->laid_out();
      },
      600'000);
  tick.stop();
  ASSERT_TRUE(arrived);
  // Generous for a sanitizer build on a busy machine; parsing this body on the interface
  // thread stops it for seconds.
  EXPECT_LT(longest_gap_ms, 500);
  const QString text = shown_text(*shown);
  EXPECT_TRUE(text.contains(QStringLiteral("F 0 n0"))) << text.left(200).toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("F %1 n%1").arg(kLines - 1))) << text.right(200).toStdString();

  launcher.reset();
  window.reset();
  EXPECT_TRUE(feed::join_ended_feed_services(10s));
}

}  // namespace
}  // namespace mirval::app::test
