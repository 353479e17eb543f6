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
#include <filesystem>
#include <fstream>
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
#include "support/hostile_markdown.h"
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

// The real window over the launcher and its feed service, the API on the loopback server.
class FeedWindowTest : public ::testing::Test {
 public:
  void SetUp() override {
    mirval::test::ensure_ui_app();
    ::setenv("LOCALAPPDATA", (data_.path() / "local").c_str(), 1);
  }

  void open() {
    window_ = std::make_unique<ui::MainWindow>(false);
    binding_ = std::make_unique<MainViewBinding>(*window_);
    LauncherStart start;
    start.data_folder = data_.path();
    start.tray_menu = *TrayMenu::build(std::make_shared<InMemoryMenu>());
    LauncherServices services;
    services.timers = std::make_shared<QtTimers>();
    services.executor = std::make_shared<QtExecutor>();
    services.window = binding_->window_services();
    GameFeedConfig feed{std::string(net::service_web_host()), server_.routing(), {}, post_to_ui_thread};
    feed.body_worker.program = MIRVAL_BODY_WORKER_PATH;
    services.feed = game_feed_services(std::move(feed));
    launcher_ = Launcher::create(std::move(start), std::move(services));
    binding_->attach(launcher_);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    launcher_->open_game_updates();
  }

  // Waits until the article is shown and laid out; false after `limit`. Meanwhile notes how
  // late a 5 ms timer on the interface thread fires, at worst.
  bool wait_shown(std::chrono::milliseconds limit) {
    QElapsedTimer since_tick;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
      longest_gap_ms_ = std::max(longest_gap_ms_, since_tick.restart());
    });
    since_tick.start();
    tick.start(5);
    const bool arrived = QTest::qWaitFor(
        [&] {
          shown_ = window_->findChild<ui::UpdateBodyView*>(QStringLiteral("game-update-body"));
          return shown_ != nullptr && shown_->isVisible() && shown_->laid_out();
        },
        static_cast<int>(limit.count()));
    tick.stop();
    return arrived;
  }

  void TearDown() override {
    launcher_.reset();
    binding_.reset();
    window_.reset();
    EXPECT_TRUE(feed::join_ended_feed_services(10s));
  }

  mirval::test::TempDir data_;
  mirval::test::HttpsTestServer server_;
  mirval::test::FeedApiFixture api_{server_};
  std::unique_ptr<ui::MainWindow> window_;
  std::unique_ptr<MainViewBinding> binding_;
  std::shared_ptr<Launcher> launcher_;
  ui::UpdateBodyView* shown_ = nullptr;
  qint64 longest_gap_ms_ = 0;
};

// The threads of this process that render a page's bodies for a feed service.
int body_workers() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "feed-prepare") ++count;
  }
  return count;
}

// A long body of many styled lines reaches the window already parsed: the interface thread
// never stops for long while the page arrives, and the article is shown whole in the end.
TEST_F(FeedWindowTest, ALongArticleDoesNotBlockTheWindow) {
  constexpr int kLines = 20'000;
  std::string body;
  for (int n = 0; n < kLines; ++n) body += fmt::format("**F** {0} [n{0}](https://x.example/{0})\\n", n);
  api_.set_page("3", "ru", std::nullopt, page_of(body));
  open();
  ASSERT_TRUE(wait_shown(600s));
  // Generous for a busy machine; parsing this body on the interface thread stops it for
  // seconds in the shipped build. The sanitizer build runs every step several times slower,
  // and on a busy machine its worker's rendering leaves the interface thread waiting for a
  // processor, so it gets room of its own there; the shipped build's suite keeps the bound.
#if defined(__SANITIZE_ADDRESS__)
  constexpr qint64 kLongestGapMs = 2500;
#else
  constexpr qint64 kLongestGapMs = 500;
#endif
  EXPECT_LT(longest_gap_ms_, kLongestGapMs);
  const QString text = shown_text(*shown_);
  EXPECT_TRUE(text.contains(QStringLiteral("F 0 n0"))) << text.left(200).toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("F %1 n%1").arg(kLines - 1))) << text.right(200).toStdString();
}

// Hostile bodies near the page limit: one paragraph of brackets (the window lays it out a
// piece at a time, never holding the interface thread for long), and a run of bare "www."
// addresses (quadratic for a parser that reads each address to the run's end). Each page
// arrives within seconds, and a language switch while the next page renders leaves no
// worker running behind the replaced service.
TEST_F(FeedWindowTest, HostileArticlesArriveWithinSecondsAndNeverHoldTheWindow) {
  std::string addresses;
  while (addresses.size() + 6 < (1 << 20) - 4096) addresses += "www.a_";
  const std::string brackets((1 << 20) - 4096, '[');
  api_.set_page("3", "ru", std::nullopt, page_of(addresses));
  api_.set_page("3", "en", std::nullopt, page_of(brackets));
  open();
  QElapsedTimer clock;
  clock.start();
  ASSERT_TRUE(wait_shown(120s));
  EXPECT_LT(clock.elapsed(), 15'000) << "a page within seconds";
  EXPECT_EQ(shown_->block_text(0), QString::fromStdString(addresses.substr(0, 2048)));

  launcher_->set_language(launch::Language::English);
  QTest::qWait(0);  // the Russian cards go
  clock.restart();
  longest_gap_ms_ = 0;
  ASSERT_TRUE(wait_shown(120s));
  EXPECT_LT(clock.elapsed(), 15'000) << "a page within seconds";
  EXPECT_EQ(shown_->block_text(0), QString(2048, QLatin1Char('[')));
  // The feed bench's figure is the one to judge by (below 100 ms); this bound holds for a
  // sanitizer build on a busy machine, and a window laying the paragraph out at once stops
  // for seconds.
  EXPECT_LT(longest_gap_ms_, 400);

  // Replaced while its worker renders a page that keeps the parser busy for minutes (when
  // the switch catches it there), the Russian service ends within the exit bound and leaves
  // no thread behind.
  const auto nested = std::ranges::find_if(mirval::test::kHostileMarkdown, [](const auto& shape) {
    return std::string_view(shape.name) == "[a]: b [ ]";
  });
  ASSERT_NE(nested, std::end(mirval::test::kHostileMarkdown));
  api_.set_page("3", "ru", std::nullopt, page_of(mirval::test::hostile_markdown(*nested, (1 << 20) - 4096)));
  launcher_->set_language(launch::Language::Russian);
  const bool caught = QTest::qWaitFor([] { return body_workers() > 0; }, 10'000);
  launcher_->set_language(launch::Language::English);
  EXPECT_TRUE(feed::join_ended_feed_services(2s)) << "caught rendering: " << caught;
  EXPECT_EQ(body_workers(), 0);
}

}  // namespace
}  // namespace mirval::app::test
