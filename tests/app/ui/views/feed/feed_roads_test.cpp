// Every road by which article bodies reach the real main window: the page opened after its
// entries arrived, opened while their bodies arrive, scrolled while a long body above is
// still being laid out, the window made narrower and wide again, a language switch, "show
// more" and a push refresh, at the window sizes a player uses. After each, every body the
// window shows is exactly as tall as its text at its width and its last character lies
// inside it. The same roads run again with the layout self-check on: a broken promise ends
// this program with 101 at the frame that breaks it.
//
// The feed service is the launcher's test double sending the service's events; the bodies
// are rendered as the service renders them, the window, launcher and layout are the real ones.

#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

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
#include "app/ui/ui_test_app.h"
#include "app/ui/views/feed/update_body_view.h"
#include "support/temp_dir.h"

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

enum class Road { OpenAfterLoad, OpenWhileBodiesArrive, ScrollWhileLongBodySlices, ResizeNarrowerAndBack,
                  LanguageSwitch, ShowMore, PushRefresh };

const char* name_of(Road road) {
  switch (road) {
    case Road::OpenAfterLoad: return "open after load";
    case Road::OpenWhileBodiesArrive: return "open while bodies arrive";
    case Road::ScrollWhileLongBodySlices: return "scroll while a long body slices";
    case Road::ResizeNarrowerAndBack: return "resize narrower and back";
    case Road::LanguageSwitch: return "language switch";
    case Road::ShowMore: return "show more";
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
    LauncherStart start;
    start.data_folder = data_.path();
    start.tray_menu = *TrayMenu::build(std::make_shared<InMemoryMenu>());
    LauncherServices services;
    services.timers = std::make_shared<QtTimers>();
    services.executor = std::make_shared<QtExecutor>();
    services.window = binding_->window_services();
    services.feed = feed_;
    launcher_ = Launcher::create(std::move(start), std::move(services));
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

  // What is wrong with a body as shown: empty when it is as tall as its text and its last
  // character lies inside it.
  static std::string fault_of(const UpdateBodyView& body) {
    if (!body.laid_out()) return "not laid out";
    const int text = *body.text_height();
    if (body.height() != text) return fmt::format("{} px tall for {} px of text", body.height(), text);
    const std::optional<qreal> last = body.last_character_top();
    if (!last) return "no last character";
    if (*last + 15 > body.height()) return fmt::format("last character at {} of {} px", *last, body.height());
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
        service->send(feed::FirstPage{rendered(20, 8, ru), "c1", false});
        expect_whole("opened", 8);
        window_->resize(860, 600);
        expect_whole("narrower", 8);
        window_->resize(size);
        expect_whole("back", 8);
        break;
      case Road::LanguageSwitch:
        launcher_->open_game_updates();
        service->send(feed::FirstPage{rendered(20, 8, ru), "c1", false});
        expect_whole("Russian", 8);
        launcher_->set_language(Language::English);
        feed_->current().send(feed::FirstPage{rendered(20, 8, Language::English), "c1", false});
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
      case Road::PushRefresh:
        launcher_->open_game_updates();
        service->send(feed::FirstPage{rendered(20, 8, ru), "c1", false});
        expect_whole("opened", 8);
        service->send(feed::FirstPage{rendered(21, 9, ru), "c1", true});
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
                           Road::PushRefresh};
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

}  // namespace
}  // namespace mirval::app::test
