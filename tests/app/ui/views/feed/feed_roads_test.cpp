// Every road by which article bodies reach the real main window: the page opened after its
// entries arrived, opened while their bodies arrive, scrolled while a long body above is
// still being laid out, the window made narrower and wide again, a language switch, "show
// more" and a push refresh, at the window sizes a player uses. After each, every body the
// window shows is exactly as tall as its text at its width (or as the bound, scrolling over
// its whole text, for a body longer than that: several roads carry one) and its last
// character lies inside it. The same roads run again with the layout self-check on: a broken
// promise ends this program with 101 at the frame that breaks it. Three "show more" pages of
// the longest articles a page may hold keep the list within the toolkit's height limit, and
// the last line of each can be scrolled to and is drawn.
//
// The feed service is the launcher's test double sending the service's events; the bodies
// are rendered as the service renders them, the window, launcher and layout are the real ones.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpontaneKeyEvent>
#include <QTest>
#include <QWheelEvent>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app_start.h"
#include "app/model/fakes.h"
#include "app/model/launcher.h"
#include "app/model/update_body.h"
#include "app/qt_services.h"
#include "app/ui/layout_check/attach.h"
#include "app/ui/main_window.h"
#include "app/ui/resize_nesting.h"
#include "app/ui/ui_test_app.h"
#include "app/ui/views/feed/feed_cards.h"
#include "app/ui/views/feed/update_body_view.h"
#include "support/temp_dir.h"
#include "app/ui/views/feed/drawn_character.h"
#include "app/ui/views/feed/per_event.h"
#include "app/ui/views/feed/window_launcher.h"

namespace mirval::app::test {
namespace {

using ui::UpdateBodyView;

// Bodies of the shapes patch notes take: a heading and a numbered list (the README demo's
// first card), paragraphs that wrap, a list of bullets under a heading; `lines` more short
// paragraphs make a long one.
std::string body_of(std::uint64_t id, Language language, int lines = 0) {
  const bool english = language == Language::English;
  std::string body;
  switch (id % 3) {
    case 0:
      body = english ? "## Fixes\n\n1. The chat keeps its messages\n2. The chat no longer loses messages"
                     : "## Исправления\n\n1. Сервер быстрее принимает вход\n2. Чат не теряет сообщения";
      break;
    case 1:
      for (int p = 0; p < 3; ++p) {
        body += fmt::format(
            "**{}** {} {}\n\n", english ? "Fixed" : "Исправлено", id,
            english ? "an issue where the skill of the class could be used during a siege without its cost"
                    : "умение класса больше не применяется во время осады без затрат маны и выносливости");
      }
      break;
    default:
      body = english ? "### Balance\n\n- Knights\n- Archers\n- Mages gain a shield" : "### Баланс\n\n- Рыцари\n- Лучники\n- Маги получают щит";
      break;
  }
  for (int n = 0; n < lines; ++n) body += fmt::format("\n\nСтрока {} списка изменений", n);
  return body;
}

feed::Entry article(std::uint64_t id, Language language, int lines = 0) {
  feed::Entry entry;
  entry.id = id;
  entry.server_id = 3;
  entry.version = fmt::format("2.{}", id);
  entry.title = fmt::format("{} {}", language == Language::English ? "Patch" : "Патч", id);
  entry.body = body_of(id, language, lines);
  entry.published_at.seconds = std::chrono::sys_seconds(std::chrono::seconds(1'740'000'000 + id * 60));
  entry.updated_at = entry.published_at;
  return entry;
}

// Entries newest first, from `newest` down, their bodies rendered as the service does.
std::vector<feed::Entry> rendered(std::uint64_t newest, std::uint64_t count, Language language, int long_lines = 0) {
  std::vector<feed::Entry> entries;
  for (std::uint64_t id = newest; id > newest - count; --id) {
    feed::Entry entry = article(id, language, id == newest ? long_lines : 0);
    entry.rendering = render_entry_body(entry);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The tallest a body stands in its card, whatever its text: the height the view promises.
constexpr int kTallestBody = 6'000;
// Short paragraphs that make a body twice as tall as the bound, shown scrolling in its card.
constexpr int kLongLines = 2 * kTallestBody / 30;

enum class Road { OpenAfterLoad, OpenWhileBodiesArrive, ScrollWhileLongBodySlices, ResizeNarrowerAndBack,
                  LanguageSwitch, ShowMore, ShowMoreNothingNew, PushRefresh };

const char* name_of(Road road) {
  switch (road) {
    case Road::OpenAfterLoad: return "open after load";
    case Road::OpenWhileBodiesArrive: return "open while bodies arrive";
    case Road::ScrollWhileLongBodySlices: return "scroll while a long body slices";
    case Road::ResizeNarrowerAndBack: return "resize narrower and back";
    case Road::LanguageSwitch: return "language switch";
    case Road::ShowMore: return "show more";
    case Road::ShowMoreNothingNew: return "show more bringing only ids listed";
    case Road::PushRefresh: return "push refresh";
  }
  return "";
}

class FeedRoadsTest : public ::testing::Test {
 public:
  void SetUp() override {
    mirval::test::ensure_ui_app();
    ::setenv("LOCALAPPDATA", (data_.path() / "local").c_str(), 1);
  }
  void TearDown() override { close(); }

  void open(QSize size, bool check_layout) {
    window_ = std::make_unique<ui::MainWindow>(false);
    binding_ = std::make_unique<MainViewBinding>(*window_);
    launcher_ = launcher_in_window(*binding_, data_.path(), feed_);
    launcher_->ui.check_layout = check_layout;
    binding_->attach(launcher_);
    window_->resize(size);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }
  void close() {
    launcher_.reset();
    binding_.reset();
    window_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  std::vector<UpdateBodyView*> bodies() const {
    std::vector<UpdateBodyView*> shown;
    for (UpdateBodyView* body : window_->findChildren<UpdateBodyView*>(QStringLiteral("game-update-body"))) {
      if (body->isVisible()) shown.push_back(body);
    }
    return shown;
  }
  QScrollBar* list_scroll() const {
    return window_->findChild<QScrollArea*>(QStringLiteral("game-update-entries"))->verticalScrollBar();
  }

  // What is wrong with a body as shown: empty when it is as tall as its text (or the bound,
  // scrolling over exactly its text) and its last character lies inside that text.
  static std::string fault_of(const UpdateBodyView& body) {
    if (!body.laid_out()) return "not laid out";
    const int text = *body.text_height();
    if (body.height() != UpdateBodyView::shown_height(text)) {
      return fmt::format("{} px tall for {} px of text", body.height(), text);
    }
    const int reach = body.height() + body.scroll_maximum();
    if (reach != text) return fmt::format("scrolls over {} of {} px of text", reach, text);
    const std::optional<qreal> last = body.last_character_top();
    if (!last) return "no last character";
    if (*last + 15 > reach) return fmt::format("last character at {} of {} px", *last, reach);
    return {};
  }

  // Lets the window run until every shown body is whole, then reports those that are not.
  void expect_whole(const std::string& when, std::size_t cards) {
    SCOPED_TRACE(when);
    const auto whole = [&] {
      const std::vector<UpdateBodyView*> shown = bodies();
      return shown.size() == cards && std::ranges::all_of(shown, [](auto* b) { return fault_of(*b).empty(); });
    };
    static_cast<void>(QTest::qWaitFor(whole, 20'000));  // judged below, body by body
    const std::vector<UpdateBodyView*> shown = bodies();
    EXPECT_EQ(shown.size(), cards);
    for (const UpdateBodyView* body : shown) {
      EXPECT_EQ(fault_of(*body), "") << body->parentWidget()->objectName().toStdString();
    }
    // The self-check judges each card once more as it stands (ending the program if broken).
    if (launcher_->ui.check_layout) {
      for (UpdateBodyView* body : shown) EXPECT_TRUE(ui::layout_check::run_layout_check(body->parentWidget()));
    }
  }

  void run(Road road, QSize size, bool check_layout) {
    open(size, check_layout);
    const Language ru = Language::Russian;
    FakeFeed::Service* service = &feed_->current();
    switch (road) {
      case Road::OpenAfterLoad:
        service->send(feed::FirstPage{rendered(20, 8, ru), "c1", false});
        launcher_->open_game_updates();
        expect_whole("opened", 8);
        break;
      case Road::OpenWhileBodiesArrive: {
        launcher_->open_game_updates();
        std::vector<feed::Entry> entries = rendered(20, 8, ru);
        std::vector<feed::Entry> waiting = entries;
        const auto placeholder = std::make_shared<const feed::EntryRendering>(feed::EntryRendering{{}, true});
        for (feed::Entry& entry : waiting) entry.rendering = placeholder;
        service->send(feed::FirstPage{waiting, "c1", false});
        QTest::qWait(0);
        for (const feed::Entry& entry : entries) {
          service->send(feed::BodyRendered{placeholder, entry.rendering});
          QTest::qWait(0);
        }
        expect_whole("every body arrived", 8);
        break;
      }
      case Road::ScrollWhileLongBodySlices:
        launcher_->open_game_updates();
        service->send(feed::FirstPage{rendered(20, 8, ru, 6000), "c1", false});
        QTest::qWait(0);
        // Down a screenful per turn while the long first body is still taken in.
        for (int turn = 0; turn < 200 && !bodies().empty() && !bodies().front()->laid_out(); ++turn) {
          list_scroll()->setValue(list_scroll()->value() + 600);
          QTest::qWait(0);
        }
        EXPECT_FALSE(bodies().empty());
        list_scroll()->setValue(list_scroll()->maximum());
        expect_whole("scrolled to the end", 8);
        break;
      case Road::ResizeNarrowerAndBack:
        launcher_->open_game_updates();
        service->send(feed::FirstPage{rendered(20, 8, ru, kLongLines), "c1", false});
        expect_whole("opened", 8);
        window_->resize(860, 600);
        expect_whole("narrower", 8);
        window_->resize(size);
        expect_whole("back", 8);
        break;
      case Road::LanguageSwitch:
        launcher_->open_game_updates();
        service->send(feed::FirstPage{rendered(20, 8, ru, kLongLines), "c1", false});
        expect_whole("Russian", 8);
        launcher_->set_language(Language::English);
        feed_->current().send(feed::FirstPage{rendered(20, 8, Language::English, kLongLines), "c1", false});
        expect_whole("English", 8);
        break;
      case Road::ShowMore:
        launcher_->open_game_updates();
        service->send(feed::FirstPage{rendered(60, 20, ru), "c1", false});
        expect_whole("first page", 20);
        for (int page = 1; page <= 2; ++page) {
          list_scroll()->setValue(list_scroll()->maximum());
          launcher_->request_feed_page(true);
          ASSERT_FALSE(service->commands.empty());
          service->send(feed::NextPage{rendered(60 - 20 * page, 20, ru), fmt::format("c{}", page + 1)});
          expect_whole(fmt::format("page {}", page + 1), 20 * (page + 1));
        }
        break;
      case Road::ShowMoreNothingNew: {
        // A server that answers with the ids it sent before (one paging by offset after new
        // articles came on top): nothing is added or doubled, and while a cursor is set the
        // button stays and its next page goes on.
        launcher_->open_game_updates();
        service->send(feed::FirstPage{rendered(60, 20, ru), "c1", false});
        expect_whole("first page", 20);
        list_scroll()->setValue(list_scroll()->maximum());
        launcher_->request_feed_page(true);
        ASSERT_EQ(service->commands.size(), 1u);
        service->send(feed::NextPage{rendered(50, 10, ru), "c2"});
        expect_whole("page of listed ids", 20);
        EXPECT_EQ(window_->findChild<QLabel*>(QStringLiteral("feed-more-none")), nullptr);
        QWidget* more = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (more = window_->findChild<QWidget*>(QStringLiteral("feed-more"))); },
                                    20'000));
        EXPECT_TRUE(more->isVisible());
        launcher_->request_feed_page(true);
        ASSERT_EQ(service->commands.size(), 2u);
        service->send(feed::NextPage{rendered(40, 20, ru), std::nullopt});
        expect_whole("the page beyond", 40);
        break;
      }
      case Road::PushRefresh:
        launcher_->open_game_updates();
        service->send(feed::FirstPage{rendered(20, 8, ru, kLongLines), "c1", false});
        expect_whole("opened", 8);
        service->send(feed::FirstPage{rendered(21, 9, ru, kLongLines), "c1", true});
        if (launcher_->feed.frozen) launcher_->mark_visible_feed_read();
        expect_whole("refreshed", 9);
        break;
    }
    close();
  }

  mirval::test::TempDir data_;
  std::shared_ptr<FakeFeed> feed_ = std::make_shared<FakeFeed>();
  std::unique_ptr<ui::MainWindow> window_;
  std::unique_ptr<MainViewBinding> binding_;
  std::shared_ptr<Launcher> launcher_;
};

constexpr Road kRoads[] = {Road::OpenAfterLoad,         Road::OpenWhileBodiesArrive, Road::ScrollWhileLongBodySlices,
                           Road::ResizeNarrowerAndBack, Road::LanguageSwitch,        Road::ShowMore,
                           Road::ShowMoreNothingNew,    Road::PushRefresh};
const QSize kSizes[] = {QSize(1050, 700), QSize(1300, 850), QSize(1600, 1000)};

TEST_F(FeedRoadsTest, EveryShownBodyIsAsTallAsItsTextOnEveryRoad) {
  for (const Road road : kRoads) {
    for (const QSize size : kSizes) {
      SCOPED_TRACE(fmt::format("{} at {}x{}", name_of(road), size.width(), size.height()));
      run(road, size, false);
      if (HasFailure()) return;  // one broken road tells it; the others would wait as long
    }
  }
}

TEST_F(FeedRoadsTest, TheLayoutSelfCheckHoldsOnEveryRoad) {
  for (const Road road : kRoads) {
    for (const QSize size : kSizes) {
      SCOPED_TRACE(fmt::format("{} at {}x{}", name_of(road), size.width(), size.height()));
      run(road, size, true);
      if (HasFailure()) return;
    }
  }
}

// Two cards about as tall as the page's view, at widths across the window's range: the
// window's height from a few pixels short of the list's fit to a few past it, a pixel at a
// time and 3 px back and forth, is answered in a pass or two, none nested in another, and the
// page's bar then reaches exactly the part of the list below the view, shown only for it.
TEST_F(FeedRoadsTest, AFewPixelsOfHeightEitherWaySettleWithoutNesting) {
  open(QSize(860, 700), false);
  launcher_->open_game_updates();
  std::vector<feed::Entry> entries;
  for (const std::uint64_t id : {5, 4}) {
    feed::Entry entry = article(id, Language::Russian, 2);
    entry.rendering = render_entry_body(entry);
    entries.push_back(std::move(entry));
  }
  feed_->current().send(feed::FirstPage{entries, "c1", false});
  expect_whole("opened", 2);
  auto* area = window_->findChild<QScrollArea*>(QStringLiteral("game-update-entries"));
  ASSERT_NE(area, nullptr);
  QWidget* content = area->widget();
  ui::test::ResizeNesting nesting({area->viewport(), content}, 8);
  int tried = 0;
  for (int width = 860; width <= 1300; width += 20) {
    window_->resize(width, 700);
    expect_whole(fmt::format("at {} px", width), 2);
    // The window's height at which the list just fits the view; from a few pixels shorter
    // (the bar shown) to a few past the fit, a pixel at a time, and 3 px back and forth.
    const int fit = 700 + content->height() - area->viewport()->height();
    if (fit < ui::kCompactHeight + 6 || fit > 1200) continue;
    ++tried;
    std::vector<int> heights;
    for (int height = fit - 6; height <= fit + 4; ++height) heights.push_back(height);
    for (const int height : {fit - 1, fit + 2, fit - 1, fit + 2}) heights.push_back(height);
    for (const int height : heights) {
      SCOPED_TRACE(fmt::format("{}x{}, the list fits from {}", width, height, fit));
      nesting.reset();
      window_->resize(width, height);
      QTest::qWait(0);
      // The viewport and the list's column inside it, the area's second look at the column's
      // height from inside the column's resize at most: no more than two passes of the two.
      EXPECT_LE(nesting.deepest(), 3);
      EXPECT_LE(nesting.resizes(), 4);
      const int below = content->height() - area->viewport()->height();
      EXPECT_EQ(area->verticalScrollBar()->maximum(), std::max(0, below));
      EXPECT_EQ(area->verticalScrollBar()->isVisible(), below > 0);
      EXPECT_EQ(content->width(), area->width());
      if (HasFailure()) return;
    }
  }
  EXPECT_GE(tried, 15) << "widths where the list fits the window";
}

// Three "show more" pages, each bringing one of the longest legal articles (620 KB of
// one-letter paragraphs of a page of at most 1 MiB: about 6 million pixels of text) and a
// short one. The list stays within the height a widget may have, every card is as tall as
// its layout asks, and the last line of each long article is reached as a player reaches it:
// the wheel over the body scrolls its text, at the text's end the wheel scrolls the page on,
// and with the body's bar at its end and the page scrolled to the card's bottom the last
// character is drawn inside the list's viewport. The short article stands whole, no bar.
TEST_F(FeedRoadsTest, TheLongestArticlesStayWithinTheToolkitAndReadToTheirEnd) {
  open(QSize(1050, 700), false);
  const Language ru = Language::Russian;
  FakeFeed::Service* service = &feed_->current();
  launcher_->open_game_updates();
  service->send(feed::FirstPage{rendered(100, 2, ru), "c1", false});
  expect_whole("first page", 2);
  std::string letters;
  while (letters.size() < 620 * 1024) letters += "a\n\n";
  letters += "zzzzzzzzzz";  // the last line: its last character stands where no "a" does
  for (int page = 1; page <= 3; ++page) {
    list_scroll()->setValue(list_scroll()->maximum());
    launcher_->request_feed_page(true);
    ASSERT_FALSE(service->commands.empty());
    std::vector<feed::Entry> entries = {article(90 - 2 * page, ru), article(89 - 2 * page, ru)};
    entries[0].body = letters;
    for (feed::Entry& entry : entries) entry.rendering = render_entry_body(entry);
    service->send(feed::NextPage{std::move(entries), fmt::format("c{}", page + 1)});
    QTest::qWait(0);
  }
  // Laid out a slice at a time, as the player's window does it: long under the sanitizers.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return bodies().size() == 8 && std::ranges::all_of(bodies(), [](auto* b) { return b->height_settled(); }); },
      400'000));
  QTest::qWait(0);
  for (const UpdateBodyView* body : bodies()) EXPECT_EQ(fault_of(*body), "") << body->parentWidget()->objectName().toStdString();

  auto* area = window_->findChild<QScrollArea*>(QStringLiteral("game-update-entries"));
  QWidget* list = area->widget();
  const int asked = list->layout()->totalHeightForWidth(list->width());
  EXPECT_LT(asked, QWIDGETSIZE_MAX) << "the list asks for more than a widget may have";
  EXPECT_EQ(list->height(), std::max(asked, area->viewport()->height())) << "the list got less than it asked for";
  for (const UpdateBodyView* body : bodies()) {
    const QWidget* card = body->parentWidget();
    EXPECT_EQ(card->height(), card->heightForWidth(card->width())) << card->objectName().toStdString();
  }

  QWidget* viewport = area->viewport();
  for (std::uint64_t id : {88, 86, 84, 87}) {
    SCOPED_TRACE(fmt::format("article {}", id));
    QWidget* card = window_->findChild<QWidget*>(QStringLiteral("game-update-%1").arg(id));
    ASSERT_NE(card, nullptr);
    auto* body = card->findChild<UpdateBodyView*>(QStringLiteral("game-update-body"));
    auto* bar = card->findChild<QScrollBar*>(QStringLiteral("game-update-body-bar"));
    ASSERT_NE(body, nullptr);
    const int text = *body->text_height();
    if (id % 2 == 1) {
      EXPECT_EQ(body->height(), text) << "a short article stands whole";
      EXPECT_EQ(body->scroll_maximum(), 0);
      EXPECT_TRUE(bar == nullptr || !bar->isVisible());
      continue;
    }
    EXPECT_GT(text, 5'000'000);
    EXPECT_EQ(body->height(), kTallestBody);
    ASSERT_TRUE(bar != nullptr && bar->isVisible());
    EXPECT_EQ(bar->maximum(), text - body->height());

    // The body's top in view, the pointer over its text: the wheel scrolls the text, not the page.
    const int body_top = body->mapTo(list, QPoint()).y();
    list_scroll()->setValue(body_top - 20);
    const QPoint at = viewport->mapTo(window_.get(), QPoint(100, 100));
    ASSERT_EQ(window_->childAt(at), body) << "the body is under the pointer";
    const auto wheel = [&] {
      const QPointF local = body->mapFrom(window_.get(), at);
      QWheelEvent event(local, body->mapToGlobal(local), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                        Qt::NoScrollPhase, false);
      QSpontaneKeyEvent::setSpontaneous(&event);  // as from the window system: unused, it goes to the page
      QApplication::instance()->notify(body, &event);
    };
    const int page_at = list_scroll()->value();
    wheel();
    EXPECT_GT(body->scroll_offset(), 0);
    EXPECT_EQ(list_scroll()->value(), page_at);
    // At the text's end the same wheel scrolls the page on.
    bar->setValue(bar->maximum());
    ASSERT_EQ(body->scroll_offset(), text - body->height());
    wheel();
    EXPECT_EQ(body->scroll_offset(), text - body->height());
    EXPECT_GT(list_scroll()->value(), page_at);

    // The card's bottom in view: the last character is drawn inside the viewport.
    list_scroll()->setValue(body_top + body->height() - viewport->height() + 40);
    const std::size_t last_block = body->block_count() - 1;
    ASSERT_EQ(body->block_text(last_block), QStringLiteral("zzzzzzzzzz"));
    const QPoint centre = body->mapTo(viewport, body->character_centre(last_block, 9));
    ASSERT_TRUE(viewport->rect().adjusted(0, 8, 0, -8).contains(centre))
        << centre.x() << "," << centre.y() << " in " << viewport->width() << "x" << viewport->height();
    // As the window draws it, on the window's own background.
    EXPECT_TRUE(character_drawn(window_->grab().toImage(), viewport->mapTo(window_.get(), centre)))
        << "the last character is drawn";
  }
  close();
}

// An article of 90,000 numbered paragraphs (about 620 KB, within a page of 1 MiB) among short
// ones, its body standing at the bound of 6,000 px: wherever the page stands over it, the
// player reads it to its last paragraph and back to its first by dragging its bar with the
// mouse, pressing where the handle is drawn and moving only within the list's view, in at
// most three drags each way; the paragraph reached is drawn in the view. When a drag ends
// with the text's end or start in the part of the body in sight, the page takes the rest of
// the way: the text stays where the player left it and the body's offset is within its range.
TEST_F(FeedRoadsTest, ALongArticleReadsToItsEndsByDraggingItsBarWithinTheView) {
  constexpr int kParagraphs = 90'000;
  constexpr int kBodyHeight = 6'000;  // the tallest a body stands, whatever its text
  std::string numbered;
  for (int n = 1; n <= kParagraphs; ++n) numbered += fmt::format("{}\n\n", n);
  ASSERT_LT(numbered.size(), 1024u * 1024u);
  // Where the page stands as the player takes the bar: the card's top in view, the body's
  // middle filling the view, and only the body's top 12 px at the view's bottom, less than a handle.
  enum class Start { CardTop, BodyMiddle, BodyTopAtViewBottom };
  const std::pair<Start, const char*> starts[] = {{Start::CardTop, "the card's top in view"},
                                                  {Start::BodyMiddle, "the body's middle filling the view"},
                                                  {Start::BodyTopAtViewBottom, "12 px of the body at the view's bottom"}};
  for (const QSize size : {QSize(1050, 700), QSize(1600, 1000)}) {
    SCOPED_TRACE(fmt::format("{}x{}", size.width(), size.height()));
    open(size, false);
    launcher_->open_game_updates();
    std::vector<feed::Entry> entries = rendered(30, 12, Language::Russian);
    entries[8].body = numbered;
    entries[8].rendering = render_entry_body(entries[8]);
    feed_->current().send(feed::FirstPage{std::move(entries), "c1", false});
    QWidget* card = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (card = window_->findChild<QWidget*>(QStringLiteral("game-update-22"))); }, 20'000));
    auto* body = card->findChild<UpdateBodyView*>(QStringLiteral("game-update-body"));
    ASSERT_NE(body, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return body->height_settled() && body->height() == kBodyHeight; }, 400'000));
    auto* bar = card->findChild<QScrollBar*>(QStringLiteral("game-update-body-bar"));
    ASSERT_NE(bar, nullptr);
    const std::size_t last = body->block_count() - 1;
    ASSERT_EQ(body->block_text(0), QStringLiteral("1"));
    ASSERT_EQ(body->block_text(last), QString::number(kParagraphs));

    auto* area = window_->findChild<QScrollArea*>(QStringLiteral("game-update-entries"));
    QWidget* viewport = area->viewport();
    QWindow* window = window_->windowHandle();
    QRect view(viewport->mapTo(window_.get(), QPoint()), viewport->size());
    const auto settle = [] {
      for (int turn = 0; turn < 4; ++turn) QTest::qWait(0);
    };
    // A paragraph's last character drawn inside the view, as the window draws it: ink there
    // on the card's background.
    const auto drawn_in_view = [&](std::size_t block) {
      const QString text = body->block_text(block);
      const QPoint centre = body->mapTo(window_.get(), body->character_centre(block, static_cast<int>(text.size()) - 1));
      if (!view.adjusted(0, 8, 0, -8).contains(centre)) return false;
      return character_drawn(window_->grab().toImage(), centre);
    };
    // The handle where the window draws it, in the view: the rows of the bar's middle column
    // in the handle's colour.
    const auto handle_seen = [&]() -> std::optional<QPoint> {
      if (!bar->isVisible()) return std::nullopt;
      const QRect drawn = QRect(bar->mapTo(window_.get(), QPoint()), bar->size()) & view;
      if (drawn.isEmpty()) return std::nullopt;
      const QImage shot = window_->grab().toImage();
      const int x = drawn.center().x();
      int first = -1;
      int end = -1;
      for (int y = drawn.top(); y <= drawn.bottom(); ++y) {
        const QColor colour = shot.pixelColor(x, y);
        if (std::abs(colour.red() - 0x3C) + std::abs(colour.green() - 0x3C) + std::abs(colour.blue() - 0x48) > 12) continue;
        if (first < 0) first = y;
        end = y + 1;
      }
      if (first < 0) return std::nullopt;
      return QPoint(x, (first + end) / 2);
    };
    // Presses on the handle and moves to `to_y` of the window (kept within the view) in steps,
    // as the player's mouse does; false when no handle is drawn in the view to press.
    const auto drag = [&](int to_y) {
      const std::optional<QPoint> handle = handle_seen();
      if (!handle) return false;
      to_y = std::clamp(to_y, view.top(), view.bottom());
      QTest::mousePress(window, Qt::LeftButton, {}, *handle);
      for (int step = 1; step <= 8; ++step) {
        QTest::mouseMove(window, QPoint(handle->x(), handle->y() + (to_y - handle->y()) * step / 8));
        QTest::qWait(0);
      }
      return true;
    };
    const auto release = [&](int to_y) {
      to_y = std::clamp(to_y, view.top(), view.bottom());
      const std::optional<QPoint> handle = handle_seen();
      QTest::mouseRelease(window, Qt::LeftButton, {}, QPoint(handle ? handle->x() : 0, to_y));
      settle();
    };
    for (const auto& [start, name] : starts) {
      SCOPED_TRACE(name);
      bar->setValue(0);
      settle();
      const int body_top = body->mapTo(area->widget(), QPoint()).y();
      const int card_top = card->mapTo(area->widget(), QPoint()).y();
      switch (start) {
        case Start::CardTop: list_scroll()->setValue(card_top); break;
        case Start::BodyMiddle: list_scroll()->setValue(body_top + kBodyHeight / 2 - viewport->height() / 2); break;
        case Start::BodyTopAtViewBottom: list_scroll()->setValue(body_top - viewport->height() + 12); break;
      }
      settle();
      ASSERT_FALSE(drawn_in_view(last)) << "the end is out of sight before the drags";
      // Down: each drag from the handle to the bottom of the view.
      int drags = 0;
      while (drags < 3 && !drawn_in_view(last)) {
        ++drags;
        ASSERT_TRUE(drag(view.bottom())) << "no handle in the view before drag " << drags;
        const QPoint before = body->mapTo(window_.get(), body->character_centre(last, 4));
        release(view.bottom());
        EXPECT_EQ(body->mapTo(window_.get(), body->character_centre(last, 4)), before) << "the text stays as the drag left it";
        EXPECT_GE(body->scroll_offset(), 0);
        EXPECT_LE(body->scroll_offset(), body->scroll_maximum());
      }
      EXPECT_TRUE(drawn_in_view(last)) << "the last paragraph after " << drags << " drags";
      // Up: each drag from the handle to the top of the view.
      drags = 0;
      while (drags < 3 && !drawn_in_view(0)) {
        ++drags;
        ASSERT_TRUE(drag(view.top())) << "no handle in the view before drag " << drags << " up";
        release(view.top());
        EXPECT_GE(body->scroll_offset(), 0);
        EXPECT_LE(body->scroll_offset(), body->scroll_maximum());
      }
      EXPECT_TRUE(drawn_in_view(0)) << "the first paragraph after " << drags << " drags up";
      if (HasFailure()) break;
    }
    // The window made smaller while the handle is held, the body at the top of the view: the
    // part in sight changes under the drag, which still ends with the last paragraph drawn
    // in the view and the offset within its range.
    if (!HasFailure()) {
      SCOPED_TRACE("the window resized during the drag");
      list_scroll()->setValue(body->mapTo(area->widget(), QPoint()).y());
      settle();
      ASSERT_TRUE(drag(view.center().y()));
      window_->resize(860, 600);
      settle();
      view = QRect(viewport->mapTo(window_.get(), QPoint()), viewport->size());
      const std::optional<QPoint> handle = handle_seen();
      ASSERT_TRUE(handle) << "the held handle in the smaller view";
      QTest::mouseMove(window, QPoint(handle->x(), view.bottom()));
      release(view.bottom());
      ASSERT_TRUE(QTest::qWaitFor([&] { return body->height_settled(); }, 60'000));
      settle();
      EXPECT_GE(body->scroll_offset(), 0);
      EXPECT_LE(body->scroll_offset(), body->scroll_maximum());
      EXPECT_TRUE(drawn_in_view(last));
    }
    close();
    if (HasFailure()) return;
  }
}


// Entries newest first whose bodies wrap onto more lines the narrower the window: a
// paragraph of a length that differs from card to card.
std::vector<feed::Entry> wrapping(std::uint64_t newest, std::uint64_t count) {
  std::vector<feed::Entry> entries;
  for (std::uint64_t id = newest; id > newest - count; --id) {
    feed::Entry entry = article(id, Language::Russian);
    entry.body.clear();
    for (std::uint64_t word = 0; word < 40 + id % 5 * 15; ++word) entry.body += fmt::format("изменение{} ", word);
    entry.rendering = render_entry_body(entry);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// What the toolkit walks when a widget is taken out of a window: every widget of the window,
// to take the leaving one's part out of the window's focus chain. For each widget taken out
// of `window` while this lives, the widgets the window held then.
class WindowLeavings : public QObject {
 public:
  explicit WindowLeavings(QWidget* window) : window_(window) { QCoreApplication::instance()->installEventFilter(this); }
  ~WindowLeavings() override { QCoreApplication::instance()->removeEventFilter(this); }
  std::uint64_t walked() const { return walked_; }

 protected:
  bool eventFilter(QObject* receiver, QEvent* event) override {
    auto* widget = qobject_cast<QWidget*>(receiver);
    if (widget == nullptr) return false;
    if (event->type() == QEvent::ParentAboutToChange) {
      leaving_ = widget->window() == window_ ? widget : nullptr;
    } else if (event->type() == QEvent::ParentChange && widget == leaving_) {
      if (widget->window() != window_) walked_ += static_cast<std::uint64_t>(window_->findChildren<QWidget*>().size());
      leaving_ = nullptr;
    }
    return false;
  }

 private:
  QWidget* window_;
  QWidget* leaving_ = nullptr;
  std::uint64_t walked_ = 0;
};

// The small freed blocks the C library (glibc) sets aside for a later tidy of its heap, its
// fast bins: the most more than at the start that any event of a span met. The tidy's time
// grows with them.
class HeldBlocks : public QObject {
 public:
  HeldBlocks() : start_(held()) { QCoreApplication::instance()->installEventFilter(this); }
  ~HeldBlocks() override { QCoreApplication::instance()->removeEventFilter(this); }
  std::uint64_t most() const { return most_ > start_ ? most_ - start_ : 0; }

 protected:
  bool eventFilter(QObject*, QEvent*) override {
    most_ = std::max(most_, held());
    return false;
  }

 private:
  static std::uint64_t held() { return static_cast<std::uint64_t>(mallinfo2().smblks); }
  std::uint64_t start_;
  std::uint64_t most_ = 0;
};

// A resize of the window with the list at 40 and at 800 cards, scrolled to its middle: the
// cards in and near the view are measured and placed at once, the others one idle slice of a
// few at a time, so that the most card work of one event at 800 cards is within twice that
// at 40 (a count; see below for why not 1.3 times) and no event moves a card twice. The card
// at the top of the view stays there, and once the slices are done every card stands at the
// new width and every body scrolled to is whole. A push refresh that drops all but 19 cards then takes down those the
// player could see at once and the others a slice at a time: its most card work in one event
// at 800 cards is within 1.3 times that at 40, the unread badge it brings walks no more of
// the window at 800 than at 40, and no event inherits the freed blocks of more than one
// slice.
TEST_F(FeedRoadsTest, AResizeAndAPushCostTheCardsNearTheViewAtAnyLength) {
  const QSize sizes[] = {QSize(1600, 1000), QSize(860, 600), QSize(1050, 700)};
  std::uint64_t largest[2] = {0, 0};
  std::uint64_t pushed_largest[2] = {0, 0};
  std::uint64_t most_moves[2] = {0, 0};
  std::uint64_t pushed_walked[2] = {0, 0};
  std::uint64_t pushed_held[2] = {0, 0};
  const std::uint64_t lengths[2] = {40, 800};
  for (int at = 0; at < 2; ++at) {
    const std::uint64_t count = lengths[at];
    SCOPED_TRACE(fmt::format("{} cards", count));
    open(QSize(1050, 700), false);
    FakeFeed::Service* service = &feed_->current();
    launcher_->open_game_updates();
    service->send(feed::FirstPage{wrapping(10'000, 20), "c1", false});
    for (std::uint64_t page = 1; page * 20 < count; ++page) {
      QTest::qWait(0);
      service->send(feed::NextPage{wrapping(10'000 - 20 * page, 20), fmt::format("c{}", page + 1)});
    }
    auto* list = dynamic_cast<ui::FeedCardList*>(window_->findChild<QWidget*>(QStringLiteral("game-update-cards")));
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->cards().size() == count && list->settled(); }, 60'000));
    auto* area = window_->findChild<QScrollArea*>(QStringLiteral("game-update-entries"));
    // The card under the view's top edge.
    auto top_card = [&]() -> QWidget* {
      const int y = list->mapFrom(area->viewport(), QPoint(0, 0)).y();
      for (QWidget* card : list->cards()) {
        if (card->y() <= y && card->y() + card->height() > y) return card;
      }
      return nullptr;
    };
    for (const QSize size : sizes) {
      SCOPED_TRACE(fmt::format("{}x{}", size.width(), size.height()));
      list_scroll()->setValue(list_scroll()->maximum() / 2);
      QTest::qWait(0);
      const QWidget* reading = top_card();
      ASSERT_NE(reading, nullptr);
      LargestPerEvent work([list] { return list->card_work(); }, list);
      MostMovesPerEvent moves(list);
      window_->resize(size);
      ASSERT_TRUE(QTest::qWaitFor([&] { return list->settled(); }, 60'000));
      largest[at] = std::max(largest[at], work.largest());
      most_moves[at] = std::max(most_moves[at], moves.most());
      const QWidget* now = top_card();
      EXPECT_EQ(now, reading) << "the card the player reads stays at the top of the view: "
                              << reading->objectName().toStdString() << " gave way to "
                              << (now != nullptr ? now->objectName().toStdString() : "none");
      for (QWidget* card : list->cards()) {
        ASSERT_EQ(card->width(), list->width()) << card->objectName().toStdString();
      }
    }
    expect_whole("resized", count);

    // A push brings one new article (newer than any of the data folder's read marks) on a
    // first page that is now the whole feed: the list the player reads is held back,
    // refreshed to the 19 articles of the first page still listed, and every other card goes.
    std::vector<feed::Entry> pushed = wrapping(20'000 + count, 1);
    std::ranges::move(wrapping(10'000, 19), std::back_inserter(pushed));
    {
      // Counted only while the list lives: it goes with the window below.
      LargestPerEvent work([list] { return list->card_work(); }, list);
      WindowLeavings leavings(window_.get());
      HeldBlocks blocks;
      service->send(feed::FirstPage{std::move(pushed), std::nullopt, true});
      ASSERT_TRUE(QTest::qWaitFor([&] { return list->cards().size() == 19 && list->settled(); }, 60'000))
          << list->cards().size() << " cards, held back " << launcher_->feed.frozen;
      pushed_largest[at] = work.largest();
      pushed_walked[at] = leavings.walked();
      pushed_held[at] = blocks.most();
    }
    EXPECT_NE(window_->findChild<QWidget*>(QStringLiteral("unread-badge")), nullptr) << "the push's news is told";
    EXPECT_TRUE(launcher_->feed.frozen);
    expect_whole("pushed", 19);
    close();
  }
  std::printf("most card work in one event: a resize %llu at 40 cards, %llu at 800; a push %llu and %llu\n",
              static_cast<unsigned long long>(largest[0]), static_cast<unsigned long long>(largest[1]),
              static_cast<unsigned long long>(pushed_largest[0]), static_cast<unsigned long long>(pushed_largest[1]));
  std::printf("most moves of one card in one event: %llu at 40 cards, %llu at 800\n",
              static_cast<unsigned long long>(most_moves[0]), static_cast<unsigned long long>(most_moves[1]));
  EXPECT_GT(largest[0], 0u);
  // Within twice: the cards near the view in the middle of 800 cards are not those in the
  // middle of 40, and on a loaded machine their number in one event varies (16 at 40 and 16
  // at 800 on a quiet machine, 14 and 19 or 16 and 20 beside 12 busy loops on three cores); a
  // resize that measures every card does twenty times the work.
  EXPECT_LE(largest[1], largest[0] * 2) << "the cards near the view, not the cards of the list";
  // An idle slice measures its few cards and then moves the cards near the view once: moved
  // after each card it measured, each of them moved four times in one slice, and the slice
  // was the largest event (28 at 40 cards, 29 at 800, and 42 against 28 at load 20).
  EXPECT_EQ(most_moves[0], 1u) << "one slice's work in one event";
  EXPECT_EQ(most_moves[1], 1u) << "one slice's work in one event";
  EXPECT_GT(pushed_largest[0], 0u);
  EXPECT_LE(pushed_largest[1] * 10, pushed_largest[0] * 13) << "the cards near the view, not the cards that go";
  std::printf("a push: widgets walked to take widgets out of the window %llu at 40 cards, %llu at 800; "
              "small freed blocks held aside %llu and %llu\n",
              static_cast<unsigned long long>(pushed_walked[0]), static_cast<unsigned long long>(pushed_walked[1]),
              static_cast<unsigned long long>(pushed_held[0]), static_cast<unsigned long long>(pushed_held[1]));
  // The unread badge that the push brings changes the rail's badge alone: taking the rail's
  // widgets out of the window to rebuild it walked every card's widgets (2,261 widgets at 40
  // cards, 34,181 at 800).
  EXPECT_LE(pushed_walked[1] * 10, pushed_walked[0] * 13) << "the rail's badge, not a walk over the window's widgets";
  // Within twice: one slice of eight cards taken down at 800 against the cards in sight taken
  // down at once at 40 (about 850 and 600); held until some later call wanted a large block,
  // the blocks of every slice before it were tidied in one event (75,589).
  EXPECT_LE(pushed_held[1], pushed_held[0] * 2) << "the blocks of one slice of cards taken down, not of all";
}


// Long articles, each with its own bar, 6 and then 24 of them: a scroll of the page has only
// the bodies in and near the view follow it with their bars, so the most bar placements of
// one scroll step with 24 such bodies are within 1.3 times those with 6.
TEST_F(FeedRoadsTest, APageScrollMovesTheBarsOfTheBodiesNearTheViewOnly) {
  std::uint64_t most[2] = {0, 0};
  const std::uint64_t lengths[2] = {6, 24};
  for (int at = 0; at < 2; ++at) {
    const std::uint64_t count = lengths[at];
    SCOPED_TRACE(fmt::format("{} long articles", count));
    open(QSize(1050, 700), false);
    launcher_->open_game_updates();
    std::vector<feed::Entry> entries;
    for (std::uint64_t id = 300; id > 300 - count; --id) {
      feed::Entry entry = article(id, Language::Russian, kLongLines);
      entry.rendering = render_entry_body(entry);
      entries.push_back(std::move(entry));
    }
    feed_->current().send(feed::FirstPage{std::move(entries), "c1", false});
    expect_whole("shown", count);
    const auto bars = [&] {
      return std::ranges::count_if(window_->findChildren<QWidget*>(QStringLiteral("game-update-body-bar")),
                                   [](const QWidget* bar) { return !bar->isHidden(); });
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return bars() == static_cast<std::ptrdiff_t>(count); }, 60'000));
    for (int step = 0; step < 40 && list_scroll()->value() < list_scroll()->maximum(); ++step) {
      const std::uint64_t before = UpdateBodyView::bar_placements();
      list_scroll()->setValue(list_scroll()->value() + 900);
      most[at] = std::max(most[at], UpdateBodyView::bar_placements() - before);
      QTest::qWait(0);
    }
    close();
  }
  std::printf("most bar placements in one scroll step: %llu with 6 long articles, %llu with 24\n",
              static_cast<unsigned long long>(most[0]), static_cast<unsigned long long>(most[1]));
  EXPECT_GT(most[0], 0u) << "the bars near the view follow the page";
  EXPECT_LE(most[1] * 10, most[0] * 13) << "the bodies near the view, not every body";
}

}  // namespace
}  // namespace mirval::app::test
