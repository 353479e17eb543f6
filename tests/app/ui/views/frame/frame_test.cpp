// The frame of the main window: layout values, rail, header, unread badge and the toast.

#include "main_window_fixture.h"

#include "app/ui/kit/button_palette.h"
#include "app/ui/layout_check/attach.h"
#include "gallery_articles.h"
#include "app/ui/views/frame/main_layout.h"
#include "app/ui/views/frame/rail.h"
#include "app/ui/views/frame/toast.h"

namespace mirval::app::test {
namespace {

using ui::ButtonVariant;
using ui::tooltip_text;

TEST(MainLayoutTest, GutterHeroAndSettingsColumnsFollowTheWidth) {
  struct Case {
    int width, gutter, hero, column;
  };
  for (const Case& c : {Case{959, 32, 76, 407}, Case{960, 48, 96, 392}, Case{1050, 48, 96, 437}, Case{860, 32, 76, 358},
                        Case{848, 32, 76, 352}, Case{847, 32, 76, 719}, Case{100, 32, 76, 0}}) {
    const ui::MainLayout layout = ui::main_layout(c.width);
    EXPECT_EQ(layout.gutter, c.gutter) << c.width;
    EXPECT_EQ(layout.hero_title_size, c.hero) << c.width;
    EXPECT_EQ(layout.settings_column_width, c.column) << c.width;
  }
}

feed::Entry entry(std::uint64_t id, std::optional<std::string> version = std::nullopt) {
  feed::Entry e;
  e.id = id;
  e.version = std::move(version);
  e.published_at = UtcInstant{std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000 + static_cast<std::int64_t>(id))), 0};
  return e;
}

class FrameTest : public MainWindowTest {
 protected:
  // `count` entries of the subscribed feed, none of them read.
  void unread(std::size_t count) {
    launcher_->feed.entries.clear();
    for (std::size_t i = 1; i <= count; ++i) launcher_->feed.entries.push_back(entry(i));
    launcher_->feed.watermarks[feed::watermark_key(feed::kFeedServerThree, launcher_->language)] = {};
    refresh();
  }
  ui::Box* badge() const {
    auto* found = find<ui::Box>(QStringLiteral("unread-badge"));
    return found != nullptr && found->isVisible() ? found : nullptr;
  }
};

TEST_F(FrameTest, OneRoseItemAndTheHeaderLineOnEveryPage) {
  const ui::BoxStyle rose = ui::variant_style(ButtonVariant::Rose);
  for (const char* id : {"rail-settings", "rail-game-updates", "rail-accounts", "rail-home"}) {
    click(id);
    launcher_->feed.toast_deadline = std::chrono::steady_clock::now();
    launcher_->feed.toast_count = 2;
    refresh();
    int roses = 0;
    for (const ui::RailItem& item : ui::kRailItems) {
      const bool selected = box(item.id)->box_style().fill == rose.fill;
      roses += selected ? 1 : 0;
      EXPECT_EQ(selected, std::string(item.id) == id) << item.id << " after " << id;
    }
    EXPECT_EQ(roses, 1) << id;
    EXPECT_NE(box("rail-language")->box_style().fill, rose.fill);
    EXPECT_NE(box("rail-support")->box_style().fill, rose.fill);

    const bool home = std::string(id) == "rail-home";
    EXPECT_EQ(find(QStringLiteral("header"))->height(), home ? 64 : 48) << id;
    for (const char* element : {"window-title", "header-accounts", "minimize", "close"}) {
      const QRect r = in_window(find(QString::fromLatin1(element)));
      EXPECT_NEAR(r.top() + r.height() / 2.0, 32, 1) << element << " on " << id;
    }
    // The toast stands over every page.
    EXPECT_TRUE(find(QStringLiteral("feed-toast"))->isVisible()) << id;
  }
}

TEST_F(FrameTest, LanguageButtonNamesTheOtherLanguage) {
  EXPECT_EQ(box("rail-language")->findChild<ui::BoxLabel*>()->text(), QStringLiteral("EN"));
  EXPECT_EQ(tooltip_text(box("rail-language")), QStringLiteral("Switch to English"));
  EXPECT_EQ(tooltip_text(box("rail-home")), QStringLiteral("Главная"));
  click("rail-language");
  EXPECT_EQ(launcher_->language, Language::English);
  EXPECT_EQ(box("rail-language")->findChild<ui::BoxLabel*>()->text(), QStringLiteral("RU"));
  EXPECT_EQ(tooltip_text(box("rail-language")), QStringLiteral("Переключить на русский"));
  EXPECT_EQ(tooltip_text(box("minimize")), QStringLiteral("Minimize to tray"));
  EXPECT_EQ(tooltip_text(box("rail-logo")), QStringLiteral("MIRVAL website"));
}

TEST_F(FrameTest, UnreadBadgeCountsTooltipAndPlace) {
  struct Case {
    std::size_t unread;
    Language language;
    const char* badge;  // nullptr: none
    const char* tooltip;
  };
  for (const Case& c : {Case{0, Language::Russian, nullptr, "Обновления игры"},
                        Case{3, Language::Russian, "3", "Обновления игры · Непрочитано: 3"},
                        Case{99, Language::English, "99", "Game updates · Unread: 99"},
                        Case{150, Language::English, "99+", "Game updates · Unread: 150"}}) {
    launcher_->set_language(c.language);
    unread(c.unread);
    EXPECT_EQ(tooltip_text(box("rail-game-updates")), QString::fromUtf8(c.tooltip)) << c.unread;
    ui::Box* shown = badge();
    if (c.badge == nullptr) {
      EXPECT_EQ(shown, nullptr);
      continue;
    }
    ASSERT_NE(shown, nullptr) << c.unread;
    EXPECT_EQ(shown->findChild<ui::BoxLabel*>()->text(), QString::fromUtf8(c.badge));
    const QRect item = in_window(box("rail-game-updates"));
    const QRect placed = in_window(shown);
    EXPECT_EQ(placed.top(), item.top() - 13);
    EXPECT_EQ(placed.left() + placed.width(), item.left() + item.width() + 12);
  }
  // Without a subscription there is nothing to count.
  launcher_->feed.subscribed_server.reset();
  refresh();
  EXPECT_EQ(badge(), nullptr);
}

class CheckLayoutFrameTest : public FrameTest {
 protected:
  void SetUp() override {
    check_layout_ = true;
    FrameTest::SetUp();
  }
};

TEST_F(CheckLayoutFrameTest, ShowsAHundredUnread) {
  ASSERT_NE(badge(), nullptr);
  EXPECT_EQ(badge()->findChild<ui::BoxLabel*>()->text(), QStringLiteral("99+"));
  EXPECT_EQ(tooltip_text(box("rail-game-updates")), QStringLiteral("Обновления игры · Непрочитано: 100"));
}

// In the self-check mode each page's elements carry their checks, and the checks hold on
// the painted pages in both window sizes and languages, the home page in each job state (a
// broken promise would end the test with its message).
TEST_F(CheckLayoutFrameTest, EveryPageCarriesItsChecksAndTheyHold) {
  struct Page {
    const char* rail;
    std::vector<const char*> elements;
  };
  const std::vector<Page> pages = {
      {"rail-game-updates",
       {"header", "rail-game-updates", "game-updates-column", "game-update-column", "game-update-101", "game-update-102"}},
      {"rail-settings", {"header", "rail-game-updates", "settings-overview", "settings-switches"}},
      {"rail-home", {"header", "rail-game-updates", "home-background", "home-name-row", "client-actions", "home-update"}},
  };
  // Each frame is painted from the event loop, as the window paints: a layout that a body's
  // new height asked for is done before the next frame.
  const auto holds = [this](const char* element) {
    settle();
    window_->grab();
    QWidget* widget = find(QString::fromLatin1(element));
    ASSERT_NE(widget, nullptr) << element;
    EXPECT_TRUE(ui::layout_check::run_layout_check(widget)) << element;
  };
  // The gallery's articles on the game-updates page: each card and text block is checked
  // at every paint of the page.
  for (Language language : {Language::Russian, Language::English}) {
    for (const QSize size : {QSize(1050, 700), QSize(860, 600)}) {
      SCOPED_TRACE(size.width());
      launcher_->set_language(language);  // a new feed: the articles arrive anew
      launcher_->feed.entries = gallery::feed_articles();
      launcher_->feed.loaded = true;
      window_->resize(size);
      refresh();
      for (const Page& page : pages) {
        click(page.rail);
        for (const char* element : page.elements) holds(element);
      }
      click("rail-settings");
      click("settings-tab-log");
      holds("log-card");
      click("settings-tab-general");
      click("rail-home");
      // Running, paused, stopping: the progress block stands 300 px wide beside play.
      for (const auto& [paused, stopping] : {std::pair{false, false}, std::pair{true, false}, std::pair{true, true}}) {
        set_job(57, paused, stopping, false);
        refresh();
        holds("client-actions");
        holds("home-name-row");
      }
      launcher_->job_phase = JobPhase::Idle;
      refresh();
    }
  }
}

TEST_F(FrameTest, ToastTitlesPlaceAndButtons) {
  struct Case {
    std::uint64_t count;
    std::vector<feed::Entry> entries;
    Language language;
    const char* title;
  };
  const std::vector<Case> cases = {
      {3, {entry(1), entry(2), entry(3)}, Language::English, "New entries: 3"},
      {1, {entry(1, "0.9"), entry(5, " 2.9.1 "), entry(2, "1.0")}, Language::Russian, "Новое обновление 2.9.1"},
      {1, {entry(1, "0.9"), entry(5, " \t")}, Language::Russian, "Новое обновление игры"},
      {1, {entry(4)}, Language::English, "New game update"},
  };
  for (const Case& c : cases) {
    launcher_->set_language(c.language);
    launcher_->feed.entries = c.entries;
    launcher_->feed.toast_count = c.count;
    launcher_->feed.toast_deadline = std::chrono::steady_clock::now();
    refresh();
    EXPECT_EQ(line("feed-toast-title"), QString::fromUtf8(c.title));
  }
  // 58 px below the top and 16 px left of the main column's right edge.
  const QRect column = in_window(find(QStringLiteral("main-column")));
  const QRect toast = in_window(find(QStringLiteral("feed-toast")));
  EXPECT_EQ(toast.top() - column.top(), 58);
  EXPECT_EQ(column.left() + column.width() - (toast.left() + toast.width()), 16);

  // A long title is cut at the text column's 290 px.
  launcher_->feed.entries = {entry(1, std::string(120, '9'))};
  refresh();
  auto* title = find<ui::TextLine>(QStringLiteral("feed-toast-title"));
  EXPECT_LE(title->width(), 290);
  EXPECT_TRUE(title->shown_text().endsWith(QChar(0x2026))) << title->shown_text().toStdString();

  // Close hides it and keeps the count; View opens the page.
  EXPECT_EQ(tooltip_text(box("feed-toast-close")), QStringLiteral("Close"));
  click("feed-toast-close");
  EXPECT_FALSE(launcher_->feed.toast_deadline.has_value());
  EXPECT_EQ(launcher_->feed.toast_count, 1U);
  EXPECT_FALSE(find(QStringLiteral("feed-toast"))->isVisible());
  launcher_->feed.toast_deadline = std::chrono::steady_clock::now();
  refresh();
  click("feed-toast-open");
  EXPECT_EQ(launcher_->ui.page, LauncherPage::GameUpdates);
  EXPECT_FALSE(find(QStringLiteral("feed-toast"))->isVisible());
}

}  // namespace
}  // namespace mirval::app::test
