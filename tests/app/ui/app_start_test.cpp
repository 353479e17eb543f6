/*
 * Runs the real application start and event loop under test, then checks the close rule, the tray
 * menu and the Qt timer and background services separately. The start tests share one QApplication
 * and find windows through its top-level list. The long run queues its steps before run_app
 * blocks, lets timers carry them out inside that event loop, and judges the result afterwards from
 * the names of finished steps. The close-rule test builds a launcher from headless and in-memory
 * parts instead, with no event loop at all.
 */
#include "app/app_start.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QAction>
#include <QDialog>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>
#include <thread>

#include "app/qt_services.h"
#include "app/tray/tray_popup_layout.h"
#include "app/ui/ui_test_app.h"
#include "app/ui/views/tray/tray_popup.h"
#include "support/event_limit.h"

namespace mirval::app {
namespace {

// Finds the window by object name without checking visibility, so it still works after a step has
// hidden the window to the tray. Returns null when no such window exists, which the failure test
// relies on.
QWidget* main_window() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == "main-window") return w;
  }
  return nullptr;
}

TEST(RunApp, EachRequiredStepThatFailsIsNamed) {
  test::ensure_ui_app();
  struct Case {
    // A pointer to member selects which optional in AppFaults to fill, so a single loop covers all
    // the steps in the table.
    std::optional<std::string> AppFaults::*step;
    std::string error;
  };
  const Case cases[] = {
      {&AppFaults::tray_menu, "tray menu: broken"},
      {&AppFaults::load_icon, "load MIRVAL icon: broken"},
      {&AppFaults::create_tray, "create tray: broken"},
      {&AppFaults::open_window, "open window: broken"},
  };
  for (const Case& c : cases) {
    // Fresh faults on each round, so that one broken step cannot leak into the next case.
    AppFaults faults;
    faults.*c.step = "broken";
    const auto ran = run_app(*qApp, StartupInputs{}, faults);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error(), c.error);
    // A failed start must leave no main window behind, even when opening the window is the step
    // that fails.
    EXPECT_EQ(main_window(), nullptr);
  }
}

// Steps run one after the other, each at least 60 ms after the one before, while the event
// loop runs; a step that ends the program leaves the later ones unrun.
class Steps : public QObject {
 public:
  void add(std::string name, std::function<void()> step) { steps_.emplace_back(std::move(name), std::move(step)); }
  void start() { QTimer::singleShot(60, this, [this] { next(); }); }
  std::vector<std::string> done;

 private:
  // The next timer is armed only after the current step returns, so steps do not overlap even when
  // one spins the event loop itself while waiting. The references point into steps_, so a step
  // must not add further steps: a reallocation would leave them dangling.
  void next() {
    if (index_ == steps_.size()) return;
    auto& [name, step] = steps_[index_++];
    step();
    // The name is recorded once the step returns. A failed ASSERT inside a step only leaves that
    // step's lambda, so the step still counts as done while the test is marked as failed.
    done.push_back(name);
    QTimer::singleShot(60, this, [this] { next(); });
  }
  std::vector<std::pair<std::string, std::function<void()>>> steps_;
  std::size_t index_ = 0;
};

// Returns the first visible match, and inherits() also accepts subclasses: a QFileDialog or
// QMessageBox would match "QDialog" too. Each step pair therefore has to close its window before
// the next lookup.
QWidget* shown_window_of_type(const char* class_name) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && w->inherits(class_name)) return w;
  }
  return nullptr;
}

// With the main window shown, and again hidden to the tray, a real dialog, the real folder
// picker, the real question box and the real tray popup open and close; the program goes on
// running until the main window itself closes.
TEST(RunApp, EndsWithTheMainWindowAndNotWithAnyOtherWindow) {
  test::ensure_ui_app();
  Steps steps;
  std::shared_ptr<QtPrompts> prompts;
  // Only queues steps; they run later, inside run_app. By then state is gone, so it goes into the
  // names here and no step body may use it, while prompts outlives the whole run and can be
  // captured by reference.
  auto open_and_close = [&](const std::string& state) {
    steps.add(state + ": dialog opened", [] {
      auto* dialog = new QDialog(main_window());
      dialog->setAttribute(Qt::WA_DeleteOnClose);
      dialog->show();
    });
    steps.add(state + ": dialog accepted", [] {
      auto* dialog = qobject_cast<QDialog*>(shown_window_of_type("QDialog"));
      ASSERT_NE(dialog, nullptr);
      dialog->accept();
    });
    steps.add(state + ": folder picker opened", [&] {
      // Kept in the outer variable because the question step of the same round uses this object
      // again.
      prompts = std::make_shared<QtPrompts>(main_window());
      prompts->pick_folder("Папка игры", Reply<FolderChoice>([](FolderChoice) {}, FolderChoice{}));
    });
    steps.add(state + ": folder picker escaped", [] {
      QWidget* picker = shown_window_of_type("QFileDialog");
      ASSERT_NE(picker, nullptr);
      QTest::keyClick(picker, Qt::Key_Escape);
    });
    steps.add(state + ": question asked", [&] {
      prompts->ask(Question{"Удалить?", "Подробности", "Отмена", "Удалить"},
                   Reply<std::optional<std::size_t>>([](std::optional<std::size_t>) {}, std::nullopt));
    });
    steps.add(state + ": question answered", [] {
      auto* box = qobject_cast<QMessageBox*>(shown_window_of_type("QMessageBox"));
      ASSERT_NE(box, nullptr);
      box->buttons().front()->click();
    });
    steps.add(state + ": tray popup opened", [] {
      auto popup = ui::open_tray_popup(tray_popup_content(Language::Russian, {}, {}), PhysicalPoint{400, 400},
                                       [](TrayAction) {});
      ASSERT_TRUE(popup.has_value()) << popup.error();
    });
    steps.add(state + ": tray popup escaped", [] {
      ui::TrayPopup* popup = nullptr;
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* found = dynamic_cast<ui::TrayPopup*>(w); found != nullptr && found->isVisible()) popup = found;
      }
      ASSERT_NE(popup, nullptr);
      QTest::keyClick(popup, Qt::Key_Escape);
    });
  };
  steps.add("shown", [] {
    QWidget* window = main_window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->size(), QSize(1050, 700));
    // The icon joins the window after its first frame.
    QTRY_VERIFY_WITH_TIMEOUT(!window->windowIcon().isNull(), mirval::test::kEventLimitMs);
    EXPECT_EQ(window->windowIcon().availableSizes(), QList<QSize>{QSize(256, 256)});
  });
  open_and_close("shown");
  steps.add("hidden to the tray", [] { main_window()->hide(); });
  open_and_close("hidden");
  steps.add("still running", [] { ASSERT_NE(main_window(), nullptr); });
  steps.add("main window closed", [] {
    // The window has been hidden since the second round began, so it is shown again to make this
    // the closing of a visible window.
    main_window()->show();
    main_window()->close();
  });
  // Expected not to run. If the event loop survived the close, this name would become the last one
  // in done and both final checks would fail.
  steps.add("ran on after the main window closed", [] {});
  steps.start();
  // A guard against a run that never ends; the verdict does not depend on it.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { qApp->exit(99); });
  // The steps spend little more than a second waiting (about 20 times 60 ms), so a minute leaves
  // ample room for slow windows.
  guard.start(60'000);
  const auto ran = run_app(*qApp, StartupInputs{});
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(*ran, 0);
  ASSERT_FALSE(steps.done.empty());
  EXPECT_EQ(steps.done.back(), "main window closed");
  // One step for "shown", eight for the first round, one for hiding, eight for the second round,
  // then "still running" and the close: 1 + 8 + 1 + 8 + 1 + 1 = 20. Adding or removing a step in
  // open_and_close changes this number by two.
  EXPECT_EQ(steps.done.size(), 20u);
}

}  // namespace
}  // namespace mirval::app

#include "app/model/headless.h"
#include "app/model/launcher.h"
#include "support/temp_dir.h"

namespace mirval::app {
namespace {

TEST(RunApp, TheWindowClosesOnlyWhenNoGameStartOrJobIsUnderWay) {
  test::TempDir data;
  LauncherStart start;
  start.ui_preview = true;  // nothing starts by itself
  start.data_folder = data.path();
  start.tray_menu = *TrayMenu::build(std::make_shared<InMemoryMenu>());
  LauncherServices services;
  services.timers = idle_timers();
  services.executor = inline_executor();
  services.window = headless_window();
  services.feed = no_feed();
  services.self_update = no_self_update();
  std::shared_ptr<Launcher> launcher = Launcher::create(std::move(start), std::move(services));
  const std::weak_ptr<Launcher> weak = launcher;

  EXPECT_TRUE(allow_window_close(weak));
  // The pending start and the running job are raised one at a time, which shows that either alone
  // blocks the close.
  launcher->game_start_pending = true;
  EXPECT_FALSE(allow_window_close(weak));
  launcher->game_start_pending = false;
  launcher->job_phase = JobPhase::Running;
  EXPECT_FALSE(allow_window_close(weak));
  launcher->job_phase = JobPhase::Done;
  EXPECT_TRUE(allow_window_close(weak));
  // The job is left in Running before the launcher is released, so the permission that follows
  // comes from the expired weak pointer and not from an idle state.
  launcher->job_phase = JobPhase::Running;
  launcher.reset();
  EXPECT_TRUE(allow_window_close(weak));
}

}  // namespace
}  // namespace mirval::app

#include "app/qt_services.h"

namespace mirval::app {
namespace {

TEST(QtTrayMenu, ItemsFollowBuildRelabelAndRebuild) {
  test::ensure_ui_app();
  auto native = std::make_shared<QtNativeMenuAdapter>();
  auto menu = TrayMenu::build(native);
  ASSERT_TRUE(menu.has_value()) << menu.error();
  auto texts = [&] {
    std::vector<std::string> result;
    for (const auto& [id, text] : native->qt().items()) result.push_back(text);
    return result;
  };
  EXPECT_EQ(texts(), (std::vector<std::string>{"Открыть MIRVAL Game", "Выход"}));
  // Taken before the relabel and both rebuilds; the last check compares it with a click made
  // afterwards, so the exit item must keep its id throughout.
  const std::string exit_id = (*menu)->exit_item_id();

  (*menu)->relabel_tray_menu(Language::English);
  std::vector<accounts::StoredAccount> accounts{
      {.id = "a1", .login = "player", .server = "2", .comment = "main", .tab_id = "main", .password = "p",
       .favorite = true},
      {.id = "a2", .login = "other", .server = "1", .comment = "", .tab_id = "main", .password = "p",
       .favorite = true},
  };
  ASSERT_TRUE((*menu)->rebuild_tray_accounts(accounts).has_value());
  // Both accounts are favourites, yet only a1 gets an item. The item joins login, comment and the
  // server's display name, so login "player", comment "main" and server "2" give "player — main
  // (Sorrel)".
  EXPECT_EQ(texts(), (std::vector<std::string>{"Open MIRVAL Game", "Exit", "player — main (Sorrel)"}));
  const auto ids = (*menu)->account_item_ids()->snapshot();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].account_id, "a1");

  // A rebuild replaces the item with a new id; a click on the menu queues the item's id.
  ASSERT_TRUE((*menu)->rebuild_tray_accounts(accounts).has_value());
  const auto again = (*menu)->account_item_ids()->snapshot();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].item_id, ids[0].item_id);
  // The account item is last and the exit item is at index 1. They are triggered in that order and
  // must be taken in the same order, first in, first out.
  native->qt().menu()->actions().back()->trigger();
  native->qt().menu()->actions()[1]->trigger();
  EXPECT_EQ(native->qt().take_triggered(), again[0].item_id);
  EXPECT_EQ(native->qt().take_triggered(), exit_id);
}

TEST(QtServices, TimersAndBackgroundResultsRunOnTheInterfaceThread) {
  test::ensure_ui_app();
  QtTimers timers;
  std::vector<int> fired;
  timers.start(std::chrono::milliseconds(1), [&] { fired.push_back(1); });
  const auto cancelled = timers.start(std::chrono::milliseconds(1), [&] { fired.push_back(2); });
  timers.start(std::chrono::milliseconds(5), [&] { fired.push_back(3); });
  // Cancelled before the event loop has had a chance to run, so the callback cannot have fired
  // yet.
  timers.cancel(cancelled);
  QTRY_COMPARE_WITH_TIMEOUT(fired.size(), 2u, mirval::test::kEventLimitMs);
  // The cancelled timer was due before the 5 ms one, so a cancel without effect would be expected
  // to show up as a 2 here.
  EXPECT_EQ(fired, (std::vector<int>{1, 3}));

  QtExecutor executor;
  const auto ui_thread = std::this_thread::get_id();
  std::thread::id worker;
  bool applied_on_ui = false;
  // The work runs on a worker and returns a second function to be run on the interface thread. The
  // flag turns true only if that function really runs there; otherwise the wait below times out.
  // The worker id is read after that wait, when the work has finished.
  executor.spawn([&]() -> BackgroundExecutor::Then {
    worker = std::this_thread::get_id();
    return [&] { applied_on_ui = std::this_thread::get_id() == ui_thread; };
  });
  QTRY_VERIFY_WITH_TIMEOUT(applied_on_ui, mirval::test::kEventLimitMs);
  EXPECT_NE(worker, ui_thread);
}

}  // namespace
}  // namespace mirval::app
