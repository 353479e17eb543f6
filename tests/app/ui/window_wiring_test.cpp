// The main window wired to a launcher model: its buttons, keys and close request reach the
// model's operations. The outside services that would block or reach the system (folder
// picker, check job) are the model's fakes.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <cstdlib>
#include <fstream>

#include "app/app_start.h"
#include "app/model/fakes.h"
#include "app/model/launcher.h"
#include "app/qt_services.h"
#include "app/ui/main_window.h"
#include "app/ui/views/frame/main_view.h"
#include "app/ui/ui_test_app.h"
#include "support/event_limit.h"
#include "support/temp_dir.h"

namespace mirval::app {
namespace {

// Builds the window, then the services that point to it, then the launcher from those services,
// and last the view over the launcher. Each step needs the one before it, so the order in SetUp
// matters.
class WindowWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    mirval::test::ensure_ui_app();
    // The settings file (the language the picker follows) is kept in the test's own folder.
    ::setenv("LOCALAPPDATA", (data_.path() / "local").c_str(), 1);
    window_ = std::make_unique<ui::MainWindow>(false);
    auto window_services = std::make_shared<QtWindowServices>([this] {
      // The services exist before the launcher and the view do, so a redraw asked for in between
      // must do nothing.
      if (launcher_ && view_) view_->render(*launcher_);
    });
    window_services->set_window(window_.get());
    LauncherStart start;
    start.ui_preview = true;  // nothing starts by itself
    start.data_folder = data_.path();
    start.tray_menu = *TrayMenu::build(std::make_shared<InMemoryMenu>());
    LauncherServices services;
    services.timers = idle_timers();
    services.executor = inline_executor();
    services.window = window_services;
    services.feed = no_feed();
    services.self_update = no_self_update();
    // The fixture keeps its own share of both fakes, so a test can see what the launcher asked for
    // and give the answer itself.
    services.prompts = prompts_;
    services.check_jobs = checks_;
    launcher_ = Launcher::create(std::move(start), std::move(services));
    wire_main_window(*window_, launcher_);
    view_ = new ui::MainView(launcher_);
    window_->set_root(view_);
    view_->render(*launcher_);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get(), mirval::test::kEventLimitMs));
  }
  void TearDown() override {
    // The window goes first, while the launcher that its view and handlers were given is still
    // there.
    window_.reset();
    launcher_.reset();
  }

  // Lets queued redraws run and the buttons they replaced go away, then clicks the current one.
  void click(const char* id) {
    settle();
    auto* button = window_->findChild<QAbstractButton*>(QString::fromLatin1(id));
    // The assertions leave only this helper; the calling test goes on after a button that is
    // missing or disabled.
    ASSERT_NE(button, nullptr) << id;
    ASSERT_TRUE(button->isEnabled()) << id;
    QTest::mouseClick(button, Qt::LeftButton);
    settle();
  }
  static void settle() {
    QCoreApplication::processEvents();
    // processEvents() alone does not delete objects released by deleteLater() when no event loop
    // is running. Without this line a replaced button could still be found under the same name and
    // take the click.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // A client folder that the launcher has taken on.
  void adopt_client_folder() {
    // Sets the model directly, with no picker and no redraw, so the tests render the view
    // themselves before they click.
    launcher_->client_folder = client_.path();
    launcher_->client_acknowledged = true;
  }

  mirval::test::TempDir data_;
  mirval::test::TempDir client_;
  std::shared_ptr<test::FakePrompts> prompts_ = std::make_shared<test::FakePrompts>();
  std::shared_ptr<test::FakeCheckJobs> checks_ = std::make_shared<test::FakeCheckJobs>();
  std::unique_ptr<ui::MainWindow> window_;
  // Not owned here: it becomes part of the window's widget tree, where click() looks for its
  // buttons, and goes with the window.
  ui::MainView* view_ = nullptr;
  std::shared_ptr<Launcher> launcher_;
};

TEST_F(WindowWiring, WithoutAFolderPlayUpdateAndFolderOpenTheFolderPicker) {
  for (const char* id : {"home-play", "home-update"}) {
    const std::size_t before = prompts_->pickers.size();
    click(id);
    EXPECT_EQ(prompts_->pickers.size(), before + 1) << id;
    // Cancelling closes the request and leaves no folder chosen, so the second button starts from
    // the same state as the first.
    prompts_->pickers.back()->answer(FolderChoice{FolderChoice::Kind::Cancelled, {}});
  }
  EXPECT_TRUE(checks_->started.empty());
}

TEST_F(WindowWiring, EscapeDropsAFolderChosenInThePicker) {
  std::ofstream(client_.path() / "something.txt") << "x";  // not empty: waits for confirmation
  click("home-play");
  ASSERT_EQ(prompts_->pickers.size(), 1U);
  prompts_->pickers.back()->answer(FolderChoice{FolderChoice::Kind::Chosen, {client_.path()}});
  // The chosen folder is only held as pending, not taken on yet, which gives Escape something to
  // drop.
  ASSERT_EQ(launcher_->pending_folder, client_.path());
  settle();  // the folder prompt is shown

  QTest::keyClick(window_.get(), Qt::Key_Escape);
  EXPECT_FALSE(launcher_->pending_folder.has_value());
}

TEST_F(WindowWiring, UpdatePauseStopAndCloseDriveTheCheckJob) {
  adopt_client_folder();
  view_->render(*launcher_);
  click("home-update");
  ASSERT_EQ(checks_->started.size(), 1U);
  // The update button starts a job with repair set, rooted at the adopted folder.
  EXPECT_TRUE(checks_->started[0].repair);
  EXPECT_EQ(checks_->started[0].root, client_.path());
  ASSERT_TRUE(launcher_->job_running());

  click("home-pause");
  EXPECT_TRUE(launcher_->paused);
  // The job was handed a shared flag when it started, so the launcher's pause reaches it there
  // without another call.
  EXPECT_TRUE(checks_->started[0].pause->load());
  // The same button resumes, so it works as a toggle.
  click("home-pause");
  EXPECT_FALSE(launcher_->paused);

  // Closing while the job runs keeps the window and has the launcher exit after the stop.
  EXPECT_FALSE(window_->close());
  EXPECT_TRUE(window_->isVisible());
  EXPECT_TRUE(launcher_->exit_after_stop);
  EXPECT_TRUE(checks_->started[0].cancel->load());
}

TEST_F(WindowWiring, StopRaisesTheJobsCancelFlagAndAGameStartRefusesTheClose) {
  adopt_client_folder();
  view_->render(*launcher_);
  click("home-update");
  ASSERT_EQ(checks_->started.size(), 1U);
  click("home-stop");
  EXPECT_TRUE(checks_->started[0].cancel->load());
  // This is what sets a stop apart from a close: both raise the cancel flag, but only the close
  // also asks the launcher to exit.
  EXPECT_FALSE(launcher_->exit_after_stop);

  // The phase is set by hand so that no job counts as running, and the refusal below can come only
  // from the pending game start.
  launcher_->job_phase = JobPhase::Done;
  launcher_->game_start_pending = true;
  EXPECT_FALSE(window_->close());
  EXPECT_FALSE(launcher_->exit_after_stop);
  // Cleared so that teardown does not meet a game start still pending.
  launcher_->game_start_pending = false;
}

// Qt's own folder picker speaks the interface's language and follows a switch of it.
TEST_F(WindowWiring, FolderPickerButtonsFollowTheInterfaceLanguage) {
  struct Case {
    Language language;
    QString choose;
    QString cancel;
  };
  // Russian stands twice so that the last round checks a switch back, not just the first change.
  const Case cases[] = {{Language::Russian, QStringLiteral("Выбрать"), QStringLiteral("Отмена")},
                        {Language::English, QStringLiteral("Choose"), QStringLiteral("Cancel")},
                        {Language::Russian, QStringLiteral("Выбрать"), QStringLiteral("Отмена")}};
  // The real Qt prompts, built beside the fakes that the launcher itself uses.
  QtPrompts prompts(window_.get());
  for (const Case& c : cases) {
    launcher_->set_language(c.language);
    ASSERT_EQ(launcher_->language, c.language);
    prompts.pick_folder("x", Reply<FolderChoice>([](FolderChoice) {}, FolderChoice{}));
    auto* dialog = window_->findChild<QFileDialog*>();
    ASSERT_NE(dialog, nullptr);
    QStringList texts;
    for (const QDialogButtonBox* box : dialog->findChildren<QDialogButtonBox*>()) {
      // The ampersand marks a button's keyboard mnemonic and is not shown, so "&Choose" has to
      // compare as "Choose".
      for (const QAbstractButton* b : box->buttons()) texts << b->text().remove(QLatin1Char('&'));
    }
    EXPECT_TRUE(texts.contains(c.choose)) << texts.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(texts.contains(c.cancel)) << texts.join(QLatin1Char('|')).toStdString();
    dialog->reject();
    // The rejected dialog must be gone before the next round, or findChild could return it with
    // the previous language's buttons.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  launcher_->set_language(Language::English);
}

// The Qt prompts answer through their reply when the dialog finishes, without a nested loop.
TEST(QtPromptsTest, PickerAndQuestionAnswerWhenTheirDialogFinishes) {
  mirval::test::ensure_ui_app();
  mirval::test::TempDir folder;
  ui::MainWindow window(false);
  window.show();
  QtPrompts prompts(&window);

  std::vector<FolderChoice> choices;
  auto picker = [&] {
    prompts.pick_folder("Выберите путь для проверки",
                        Reply<FolderChoice>([&](FolderChoice c) { choices.push_back(std::move(c)); }, FolderChoice{}));
    auto* dialog = window.findChild<QFileDialog*>();
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a lambda that returns
    // a value. The caller asserts on the pointer it gets back.
    EXPECT_NE(dialog, nullptr);
    if (dialog != nullptr) {
      EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Выберите путь для проверки"));
    }
    return dialog;
  };
  QFileDialog* dialog = picker();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(choices.empty());  // the call returned with the dialog still open
  dialog->reject();
  // The reply has already run by the time reject() returns; no events are processed in between.
  ASSERT_EQ(choices.size(), 1U);
  EXPECT_EQ(choices[0].kind, FolderChoice::Kind::Cancelled);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  dialog = picker();
  ASSERT_NE(dialog, nullptr);
  // The dialog is opened on the parent and the folder is selected in it, so the folder itself is
  // the choice and not a place to browse.
  dialog->setDirectory(QString::fromStdString(folder.path().parent_path().string()));
  dialog->selectFile(QString::fromStdString(folder.path().string()));
  // accept() is protected in QFileDialog but public in QDialog. The call is virtual, so the file
  // dialog's own version still runs.
  static_cast<QDialog*>(dialog)->accept();
  ASSERT_EQ(choices.size(), 2U);
  EXPECT_EQ(choices[1].kind, FolderChoice::Kind::Chosen);
  ASSERT_EQ(choices[1].paths.size(), 1U);
  // Both sides are made canonical, since one folder can be spelled differently, for instance
  // through a symbolic link.
  EXPECT_EQ(std::filesystem::weakly_canonical(choices[1].paths[0]), std::filesystem::weakly_canonical(folder.path()));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  // The question: the cancel button is index 0, the confirming one 1, a close without a
  // button none.
  std::vector<std::optional<std::size_t>> answers;
  auto ask = [&] {
    prompts.ask(Question{"Удалить?", "Подробности", "Отмена", "Удалить"},
                Reply<std::optional<std::size_t>>([&](std::optional<std::size_t> a) { answers.push_back(a); },
                                                  std::nullopt));
    auto* box = window.findChild<QMessageBox*>();
    EXPECT_NE(box, nullptr);
    return box;
  };
  // The empty label stands for closing the box without pressing a button.
  for (const auto& [label, expected] :
       std::vector<std::pair<QString, std::optional<std::size_t>>>{{"Отмена", 0}, {"Удалить", 1}, {"", std::nullopt}}) {
    QMessageBox* box = ask();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    const std::size_t before = answers.size();
    if (label.isEmpty()) {
      box->done(QDialog::Rejected);
    } else {
      QPushButton* pressed = nullptr;
      for (QAbstractButton* b : box->buttons()) {
        // Found by its text because the order of the buttons in the box can vary with the
        // platform's style, while the index in the answer must not.
        if (b->text() == label) pressed = qobject_cast<QPushButton*>(b);
      }
      ASSERT_NE(pressed, nullptr) << label.toStdString();
      pressed->click();
    }
    // Exactly one answer for each question, even when no button was pressed.
    ASSERT_EQ(answers.size(), before + 1);
    EXPECT_EQ(answers.back(), expected) << label.toStdString();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // A dialog that goes away with its window drops the reply: the launcher is never left waiting.
  std::vector<FolderChoice> dropped;
  {
    // The window is destroyed at the end of this block with its picker still open, so no finish
    // ever answers the reply.
    auto gone = std::make_unique<ui::MainWindow>(false);
    QtPrompts short_lived(gone.get());
    short_lived.pick_folder("x", Reply<FolderChoice>([&](FolderChoice c) { dropped.push_back(std::move(c)); },
                                                      FolderChoice{}));
  }
  ASSERT_EQ(dropped.size(), 1U);
  // The value is the default FolderChoice handed to the reply as its fallback. Its kind is Failed,
  // so a lost dialog can be told from a cancelled one.
  EXPECT_EQ(dropped[0].kind, FolderChoice::Kind::Failed);
}

}  // namespace
}  // namespace mirval::app
