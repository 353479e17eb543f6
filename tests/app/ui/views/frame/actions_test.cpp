// The main window's actions and window updates, through clicks and keys on the window.

#include "main_window_fixture.h"

#include <QLineEdit>
#include <QResizeEvent>

#include <fstream>

#include "app/ui/views/frame/main_actions.h"
#include "support/event_limit.h"

namespace mirval::app::test {
namespace {

// The tests press widgets by object name and then read two places: the launcher's own fields, and
// the records in `prompts_`, `checks_` and `services_`, which list the pickers opened, the checks
// started and the quits asked for. Those records add up over a whole test, so a count that stays
// the same proves that a step did nothing. State written straight into `launcher_` reaches the
// widgets by `refresh()`.
class ActionsTest : public MainWindowTest {
 protected:
  // Writes the fields directly and opens no picker, so the picker counts of the calling test stay
  // as they were.
  void adopt_client_folder() {
    launcher_->client_folder = client_.path();
    launcher_->client_acknowledged = true;
    refresh();
  }
  // Whatever is under the window point as the pointer would find it.
  QWidget* under(const QWidget* widget) const {
    // `widgetAt` takes a screen point and gives the topmost widget there, or null when none of the
    // program's widgets lies under it, so the widget's centre has to be on the screen.
    return QApplication::widgetAt(widget->mapToGlobal(widget->rect().center()));
  }
  // The walk starts at the widget itself, so a widget bearing the name counts as inside. Null
  // gives false, which lets a result of `under` be passed in unchecked.
  static bool inside(const QWidget* widget, const QString& ancestor) {
    for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
      if (w->objectName() == ancestor) return true;
    }
    return false;
  }
};

// The picker count runs through the whole test: two clicks without a folder make it 2, and it must
// still be 2 after the game start, the job and the chosen folder.
TEST_F(ActionsTest, PlayAndUpdateGuardsAndThePicker) {
  // No folder: both open the picker, with the prompt text; a game start blocks both.
  click("home-play");
  click("home-update");
  ASSERT_EQ(prompts_->pickers.size(), 2U);
  EXPECT_EQ(prompts_->picker_prompts[0], "Выберите путь для проверки");
  launcher_->game_start_pending = true;
  click("home-play");
  click("home-update");
  EXPECT_EQ(prompts_->pickers.size(), 2U);
  // Cleared so that only the job can hold the actions back in the next step.
  launcher_->game_start_pending = false;
  // During a job: play is drawn disabled, and the action itself does nothing.
  set_job(10, false, false, false);
  refresh();
  EXPECT_FALSE(box("home-play")->isEnabled());
  // A disabled button gets no mouse clicks from Qt, so the actions are called directly to reach
  // their own guard.
  ui::home_play(*launcher_);
  ui::home_update(*launcher_);
  EXPECT_EQ(prompts_->pickers.size(), 2U);
  // Back to idle, or the running job would block the update below as well.
  launcher_->job_phase = JobPhase::Idle;

  // With a folder: update starts the check with repair, not the full verification.
  adopt_client_folder();
  click("home-update");
  ASSERT_EQ(checks_->started.size(), 1U);
  EXPECT_TRUE(checks_->started[0].repair);
  EXPECT_EQ(checks_->started[0].root, client_.path());
  EXPECT_TRUE(launcher_->job_running());
  EXPECT_EQ(prompts_->pickers.size(), 2U);
}

TEST_F(ActionsTest, PauseTwiceRestoresAndDoesNothingForTheSelfUpdate) {
  adopt_client_folder();
  click("home-update");
  ASSERT_EQ(checks_->started.size(), 1U);
  click("home-pause");
  EXPECT_TRUE(launcher_->paused);
  // The flag is read through the request the check was given, so the model's `paused` and what the
  // check sees must change together.
  EXPECT_TRUE(checks_->started[0].pause->load());
  click("home-pause");
  EXPECT_FALSE(launcher_->paused);
  EXPECT_FALSE(checks_->started[0].pause->load());

  // The last argument makes this job the self update. It has no pause button to click, so
  // `toggle_pause` is called on the model, and neither the field nor the flag may move.
  set_job(30, false, false, true);
  refresh();
  EXPECT_EQ(box("home-pause"), nullptr);
  launcher_->toggle_pause();
  EXPECT_FALSE(launcher_->paused);
  EXPECT_FALSE(launcher_->pause_flag->load());
}

TEST_F(ActionsTest, RailEndsACaptureExceptForAccountsAndHeaderKeepsIt) {
  launcher_->hotkey_capture = "acc-1";
  click("rail-accounts");
  EXPECT_EQ(launcher_->ui.page, LauncherPage::Accounts);
  EXPECT_EQ(launcher_->hotkey_capture, "acc-1");
  click("rail-settings");
  EXPECT_EQ(launcher_->ui.page, LauncherPage::Settings);
  EXPECT_FALSE(launcher_->hotkey_capture.has_value());

  // The settings click ended the first capture, so a second one is needed. The header is pressed
  // from Settings: the page really changes and the capture still survives.
  launcher_->hotkey_capture = "acc-2";
  click("header-accounts");
  EXPECT_EQ(launcher_->ui.page, LauncherPage::Accounts);
  EXPECT_EQ(launcher_->hotkey_capture, "acc-2");
  click("rail-home");
  EXPECT_EQ(launcher_->ui.page, LauncherPage::Home);
  EXPECT_FALSE(launcher_->hotkey_capture.has_value());
}

// A page installed into a slot: rendered once it is shown; leaving Accounts by the rail drops
// the keyboard focus, the header's accounts button keeps it.
TEST_F(ActionsTest, InstalledPageIsRenderedWhenShownAndTheRailDropsItsFocus) {
  struct Page : ui::ModelView {
    using ModelView::ModelView;
    // Counting the calls tells installing from showing: 0 after `install_page`, more than 0 once
    // the rail has opened the page.
    void render(const Launcher&) override { ++renders; }
    int renders = 0;
    QLineEdit* edit = new QLineEdit(this);
  };
  auto* page = new Page(launcher_);
  view_->install_page(LauncherPage::Accounts, page);
  EXPECT_EQ(view_->page(LauncherPage::Accounts), page);
  EXPECT_EQ(page->renders, 0);
  click("rail-accounts");
  EXPECT_GT(page->renders, 0);
  EXPECT_TRUE(page->isVisible());
  // A widget has the keyboard focus only in an active window, so the click into the field must
  // wait for the activation.
  window_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get(), mirval::test::kEventLimitMs));
  QTest::mouseClick(page->edit, Qt::LeftButton, Qt::NoModifier, page->edit->rect().center());
  ASSERT_TRUE(page->edit->hasFocus());
  // Accounts is already shown, so no page change can take the focus here, only the press on the
  // button itself.
  click("header-accounts");
  EXPECT_TRUE(page->edit->hasFocus());
  click("rail-home");
  EXPECT_FALSE(page->edit->hasFocus());
  EXPECT_FALSE(page->isVisible());
}

// The window starts with the home page only; every other page is built by the first render
// that shows it, and kept.
TEST_F(ActionsTest, OtherPagesAreBuiltWhenFirstShown) {
  const std::pair<const char*, LauncherPage> rail[] = {
      {"rail-settings", LauncherPage::Settings},
      {"rail-accounts", LauncherPage::Accounts},
      {"rail-game-updates", LauncherPage::GameUpdates}};
  // All three are checked before the first click, since a page stays null only until it is shown.
  for (const auto& [id, page] : rail) EXPECT_EQ(view_->page(page), nullptr) << id;
  for (const auto& [id, page] : rail) {
    click(id);
    ui::ModelView* built = view_->page(page);
    ASSERT_NE(built, nullptr) << id;
    EXPECT_TRUE(built->isVisible()) << id;
    click("rail-home");
    // The same pointer after leaving means the page was hidden and kept, not built again.
    EXPECT_EQ(view_->page(page), built) << id;
    EXPECT_FALSE(built->isVisible()) << id;
  }
}

TEST_F(ActionsTest, GameUpdatesFromTheRailMarksReadAndTheHeaderNever) {
  feed::Entry e;
  e.id = 7;
  e.published_at = UtcInstant{std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000)), 0};
  launcher_->feed.entries = {e};
  const std::string key = feed::watermark_key(feed::kFeedServerThree, Language::Russian);
  // Marks are kept by feed server and language, so the key must match the launcher's own. An empty
  // mark has no `read`, which leaves entry 7 unread.
  launcher_->feed.watermarks[key] = {};
  launcher_->feed.toast_deadline = std::chrono::steady_clock::now();
  launcher_->feed.toast_count = 1;
  refresh();
  click("header-accounts");
  EXPECT_FALSE(launcher_->feed.watermarks[key].read.has_value());
  click("rail-game-updates");
  EXPECT_EQ(launcher_->ui.page, LauncherPage::GameUpdates);
  ASSERT_TRUE(launcher_->feed.watermarks[key].read.has_value());
  EXPECT_EQ(launcher_->feed.watermarks[key].read->id, 7U);
  EXPECT_FALSE(launcher_->feed.toast_deadline.has_value());
  EXPECT_EQ(window_->findChild<ui::Box*>(QStringLiteral("unread-badge")), nullptr);
}

TEST_F(ActionsTest, HideToTrayAndItsFailure) {
  const std::string before = launcher_->status;
  click("minimize");
  // Hidden and minimised both pass; only a window still standing open fails.
  EXPECT_FALSE(window_->isVisible() && !window_->isMinimized());
  EXPECT_EQ(launcher_->status, before);

  // Without a window the action has no handle to work with: the reason goes into the status line,
  // and the same text ends the newest log entry.
  ui::hide_to_tray(*launcher_, nullptr);
  EXPECT_EQ(launcher_->status, "Не удалось свернуть лаунчер в трей: Нет дескриптора окна");
  ASSERT_FALSE(launcher_->operation_log.empty());
  EXPECT_EQ(launcher_->operation_log.back().level, 3);
  EXPECT_TRUE(launcher_->operation_log.back().text.ends_with(launcher_->status));
}

TEST_F(ActionsTest, CloseRefusedDuringAGameStartAndStopsAJob) {
  launcher_->game_start_pending = true;
  // `close()` returns false when the window refuses. During a game start the wish is not
  // remembered either: no exit is planned and no quit asked for.
  EXPECT_FALSE(window_->close());
  EXPECT_FALSE(launcher_->exit_after_stop);
  EXPECT_EQ(services_->quits, 0);
  launcher_->game_start_pending = false;

  adopt_client_folder();
  click("home-update");
  // With a job the close is refused only for now: the check's cancel flag is raised and the exit
  // is noted for when the job has stopped.
  EXPECT_FALSE(window_->close());
  EXPECT_TRUE(launcher_->exit_after_stop);
  EXPECT_TRUE(checks_->started.at(0).cancel->load());
  // The header's close asks the same way: the job is already stopping.
  click("close");
  EXPECT_TRUE(window_->isVisible());
}

TEST_F(ActionsTest, CloseWithoutAJobQuits) {
  click("close");
  EXPECT_EQ(services_->quits, 1);
}

TEST_F(ActionsTest, AnchorIsHalfwayAcrossAndEightyAboveTheBottom) {
  // The odd width shows the rounding: 1051 / 2 is 525 in whole pixels, so x is 100 + 525 = 625,
  // and y is 100 + 700 - 80 = 720.
  window_->setGeometry(100, 100, 1051, 700);
  settle();
  const auto anchor = ui::read_main_window_rect(window_.get());
  ASSERT_TRUE(anchor) << anchor.error();
  EXPECT_EQ(*anchor, QPointF(625, 720));
  EXPECT_FALSE(ui::read_main_window_rect(nullptr));
}

TEST_F(ActionsTest, UnchangedBoundsLeaveTheChromeAlone) {
  // The rounding is the window's mask: taken away by hand, it only comes back on a change.
  window_->clearMask();
  QResizeEvent same(window_->size(), window_->size());
  // `sendEvent` delivers at once, so the mask can be checked without running the event loop.
  QCoreApplication::sendEvent(window_.get(), &same);
  EXPECT_TRUE(window_->mask().isEmpty());
  window_->resize(window_->width() + 10, window_->height());
  settle();
  EXPECT_FALSE(window_->mask().isEmpty());
}

TEST_F(ActionsTest, QtClipboardWritesAndReadsBackPlainText) {
  QtClipboard clipboard;
  // Cyrillic, a line break and tags must all come back unchanged, with the tags as plain
  // characters.
  const std::string text = "[09:05:07] Игра запущена\n<b>plain</b>";
  ASSERT_TRUE(clipboard.write_text(text));
  EXPECT_EQ(clipboard.read_text(), text);
}

TEST_F(ActionsTest, PromptsCoverTheWindowAndEscapeClosesOnlyTheFolderPrompt) {
  std::ofstream(client_.path() / "something.txt") << "x";
  launcher_->update_prompt_open = true;
  launcher_->update_prompt_version = "0.1.6";
  launcher_->pending_folder = client_.path();
  refresh();
  // The offscreen screen (800 x 600) is narrower than the window, which stands with its right
  // end at the screen's right edge: its left part, with Play, is dragged onto the screen.
  window_->move(0, 0);
  // The folder prompt lies on top: the restart prompt's button and the page are out of reach.
  EXPECT_TRUE(inside(under(box("restart-now")), QStringLiteral("directory-warning")));
  QWidget* over_play = under(box("home-play"));
  ASSERT_NE(over_play, nullptr);
  EXPECT_TRUE(inside(over_play, QStringLiteral("directory-warning")));
  // QTest hands the event to the widget it is given, so a click on Play itself would go past the
  // cover. The point 5, 5 inside Play is therefore mapped into whatever lies above it.
  QTest::mouseClick(over_play, Qt::LeftButton, {}, over_play->mapFromGlobal(box("home-play")->mapToGlobal(QPoint(5, 5))));
  settle();
  EXPECT_TRUE(prompts_->pickers.empty());
  EXPECT_TRUE(launcher_->pending_folder.has_value());

  const LauncherPage page = launcher_->ui.page;
  QTest::keyClick(window_.get(), Qt::Key_Escape);
  settle();
  EXPECT_FALSE(launcher_->pending_folder.has_value());
  EXPECT_TRUE(launcher_->update_prompt_open);
  EXPECT_EQ(launcher_->ui.page, page);
  EXPECT_FALSE(find(QStringLiteral("folder-prompt"))->isVisible());
  // With the folder prompt gone, this Escape meets the restart prompt, which stays until one of
  // its buttons is pressed.
  QTest::keyClick(window_.get(), Qt::Key_Escape);
  settle();
  EXPECT_TRUE(find(QStringLiteral("restart-prompt"))->isVisible());

  click("restart-later");
  EXPECT_FALSE(launcher_->update_prompt_open);
  EXPECT_FALSE(find(QStringLiteral("restart-prompt"))->isVisible());
  EXPECT_EQ(launcher_->status, "Обновление будет установлено при следующем выходе из лаунчера");

  launcher_->update_prompt_open = true;
  refresh();
  click("restart-now");
  EXPECT_FALSE(launcher_->update_prompt_open);
  // The count covers the whole test, so 1 also shows that "later" asked for no quit. No job runs,
  // so the quit comes at once and `exit_after_stop` stays false.
  EXPECT_EQ(services_->quits, 1);
  EXPECT_FALSE(launcher_->exit_after_stop);
}

TEST_F(ActionsTest, PromptTextsAndWidths) {
  struct Case {
    Language language;
    std::optional<std::string> version;
    const char* subtitle;
  };
  // Without a version the sentence takes a wording of its own language in the version's place.
  for (const Case& c : {Case{Language::Russian, "0.1.6", "Проверена и готова к установке версия 0.1.6"},
                        Case{Language::English, "0.1.6", "Verified and ready to install version 0.1.6"},
                        Case{Language::Russian, std::nullopt, "Проверена и готова к установке версия новая версия"},
                        Case{Language::English, std::nullopt, "Verified and ready to install version new version"}}) {
    launcher_->set_language(c.language);
    launcher_->update_prompt_open = true;
    launcher_->update_prompt_version = c.version;
    refresh();
    auto* restart = find(QStringLiteral("restart-prompt"));
    // Searching from the prompt down keeps a line of the same name in another dialog from
    // matching.
    auto* subtitle = dynamic_cast<ui::TextBlock*>(restart->findChild<QWidget*>(QStringLiteral("dialog-subtitle")));
    ASSERT_NE(subtitle, nullptr);
    EXPECT_EQ(subtitle->text(), QString::fromUtf8(c.subtitle));
    EXPECT_EQ(restart->findChild<QWidget*>(QStringLiteral("restart-modal-container"))->width(), 420);
  }
  launcher_->update_prompt_open = false;

  // A 300-character path wraps inside the 560 px card.
  const std::filesystem::path long_path = "/" + std::string(299, 'p');
  for (Language language : {Language::Russian, Language::English}) {
    launcher_->set_language(language);
    launcher_->pending_folder = long_path;
    refresh();
    auto* card = find(QStringLiteral("directory-warning-container"));
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->width(), 560);
    // In whole pixels this needs a window at least 623 px wide: 623 * 9 / 10 is 560, while 622
    // gives 559.
    EXPECT_LE(card->width(), window_->width() * 9 / 10);
    auto* path = find<ui::TextBlock>(QStringLiteral("directory-path-text"));
    // The path has no space to break at, yet the block must hold all 300 characters, not a
    // shortened text.
    EXPECT_EQ(path->text().toStdString(), long_path.string());
    EXPECT_LT(path->width(), 560);
    auto* title = dynamic_cast<ui::TextBlock*>(card->findChild<QWidget*>(QStringLiteral("dialog-title")));
    EXPECT_EQ(title->text(), language == Language::Russian ? QStringLiteral("Папка не пуста")
                                                           : QStringLiteral("Folder is not empty"));
  }
  click("directory-cancel");
  EXPECT_FALSE(launcher_->pending_folder.has_value());
}

}  // namespace
}  // namespace mirval::app::test
