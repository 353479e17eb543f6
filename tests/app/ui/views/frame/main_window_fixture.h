#pragma once

// The launcher's main window offscreen over the real launcher model: the main view, the
// window's close handler and key observer, the Qt window services (queued redraws). Only
// what sits behind the model is faked: folder picker, check jobs, link opener, feed service
// and clipboard.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "app/app_start.h"
#include "app/model/fakes.h"
#include "app/model/launcher.h"
#include "app/qt_services.h"
#include "app/ui/kit/box.h"
#include "app/ui/main_window.h"
#include "app/ui/ui_test_app.h"
#include "app/ui/views/frame/main_view.h"
#include "app/ui/views/frame/text.h"
#include "app/ui/views/frame/tooltips.h"
#include "app/ui/views/frame/view_support.h"
#include "core/common/bounded_channel.h"
#include "support/event_limit.h"
#include "support/temp_dir.h"

namespace mirval::app::test {

// Records every link the launcher opens; the opening never ends.
class RecordingOpener final : public LinkOpener {
 public:
  std::expected<ChannelReceiver<LinkResult>, std::string> open(std::string link) override {
    opened.push_back(std::move(link));
    auto [sender, receiver] = make_channel<LinkResult>(1);
    senders.push_back(std::move(sender));
    return std::move(receiver);
  }
  std::vector<std::string> opened;
  std::vector<ChannelSender<LinkResult>> senders;
};

// A window service that counts the quits and otherwise is Qt's.
class CountingWindowServices final : public QtWindowServices {
 public:
  using QtWindowServices::QtWindowServices;
  void quit() override { ++quits; }
  int quits = 0;
};

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mirval::test::ensure_ui_app();
    ::setenv("LOCALAPPDATA", (data_.path() / "local").c_str(), 1);
    window_ = std::make_unique<ui::MainWindow>(compact_);
    services_ = std::make_shared<CountingWindowServices>([this] {
      if (launcher_ && view_) view_->render(*launcher_);
    });
    services_->set_window(window_.get());
    LauncherStart start;
    start.ui_preview = true;  // nothing starts by itself
    start.preview.check_layout = check_layout_;
    start.data_folder = data_.path();
    start.tray_menu = *TrayMenu::build(std::make_shared<InMemoryMenu>());
    LauncherServices services;
    services.timers = idle_timers();
    services.executor = inline_executor();
    services.window = services_;
    services.feed = feed_;
    services.self_update = no_self_update();
    services.prompts = prompts_;
    services.check_jobs = checks_;
    services.links = opener_;
    launcher_ = Launcher::create(std::move(start), std::move(services));
    wire_main_window(*window_, launcher_);
    view_ = new ui::MainView(launcher_);
    window_->set_root(view_);
    view_->render(*launcher_);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get(), mirval::test::kEventLimitMs));
    settle();
  }
  void TearDown() override {
    window_.reset();
    launcher_.reset();
  }

  // Lets the queued redraws, the shows of new elements and the layouts they ask for run.
  static void settle() {
    for (int pass = 0; pass < 3; ++pass) {
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
  // After the test changed the model by hand: the window shows it.
  void refresh() {
    launcher_->services().window->redraw();
    settle();
  }

  // The element named `id` (kit elements and the views' own text widgets alike).
  template <class T = QWidget>
  T* find(const QString& id) const {
    return dynamic_cast<T*>(window_->findChild<QWidget*>(id));
  }
  ui::Box* box(const char* id) const { return find<ui::Box>(QString::fromLatin1(id)); }
  QString line(const char* id) const {
    auto* text = find<ui::TextLine>(QString::fromLatin1(id));
    return text == nullptr ? QStringLiteral("<none>") : text->text();
  }

  // Clicks the element as it is now shown; it must be there and enabled.
  void click(const char* id) {
    settle();
    auto* button = find<QAbstractButton>(QString::fromLatin1(id));
    ASSERT_NE(button, nullptr) << id;
    ASSERT_TRUE(button->isVisible()) << id;
    ASSERT_TRUE(button->isEnabled()) << id;
    QTest::mouseClick(button, Qt::LeftButton);
    settle();
  }

  // The element's rectangle in window coordinates.
  QRect in_window(const QWidget* widget) const {
    return QRect(widget->mapTo(window_.get(), QPoint(0, 0)), widget->size());
  }

  void set_job(std::uint8_t percent, bool paused, bool stopping, bool self_update) {
    launcher_->job_phase = JobPhase::Running;
    launcher_->job_percent = percent;
    launcher_->paused = paused;
    launcher_->pause_flag = Launcher::new_flag();
    launcher_->pause_flag->store(paused);
    launcher_->cancel_flag = Launcher::new_flag();
    launcher_->cancel_flag->store(stopping);
    launcher_->self_update_running = self_update;
  }

  bool compact_ = false;
  bool check_layout_ = false;
  mirval::test::TempDir data_;
  mirval::test::TempDir client_;
  std::shared_ptr<FakePrompts> prompts_ = std::make_shared<FakePrompts>();
  std::shared_ptr<FakeCheckJobs> checks_ = std::make_shared<FakeCheckJobs>();
  std::shared_ptr<FakeFeed> feed_ = std::make_shared<FakeFeed>();
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  std::shared_ptr<CountingWindowServices> services_;
  std::unique_ptr<ui::MainWindow> window_;
  ui::MainView* view_ = nullptr;
  std::shared_ptr<Launcher> launcher_;
};

}  // namespace mirval::app::test
