#include "app/app_start.h"

#include <QApplication>
#include <QCloseEvent>
#include <QPointer>
#include <QSet>
#include <QSocketNotifier>

#include <cstdio>
#include <memory>

#include "app/model/headless.h"
#include "app/model/launcher.h"
#include "app/model/links.h"
#include "app/qt_services.h"
#include "app/termination.h"
#include "app/ui/chrome.h"
#include "app/ui/icons.h"
#include "app/ui/main_window.h"
#include "app/ui/native_menu.h"
#include "app/ui/provisional_view.h"
#include "app/ui/theme.h"
#include "app/ui/tray_icon.h"
#include "core/net/service_hosts.h"
#include "core/self_update/update_ack.h"

namespace mirval::app {
namespace {

// Ends the application when a window closes and no window remains open. A hidden window
// (the main window in the tray) still counts as open; only a close takes one away.
class LastWindowWatch : public QObject {
 public:
  explicit LastWindowWatch(QApplication& app) : QObject(&app), app_(app) {
    app.setQuitOnLastWindowClosed(false);
    app.installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget == nullptr || !widget->isWindow()) return false;
    const Qt::WindowType type = widget->windowType();
    if (type != Qt::Window && type != Qt::Dialog && type != Qt::Tool) return false;
    if (event->type() == QEvent::Show) {
      open_.insert(widget);
    } else if (event->type() == QEvent::Close) {
      // Whether the close was allowed is known once the window has handled it.
      QPointer<QWidget> closing(widget);
      QMetaObject::invokeMethod(
          this,
          [this, closing, key = static_cast<QObject*>(widget)] {
            if (closing && closing->isVisible()) return;
            open_.remove(key);
            if (open_.isEmpty()) app_.quit();
          },
          Qt::QueuedConnection);
    } else if (event->type() == QEvent::Destroy) {
      open_.remove(watched);
    }
    return false;
  }

 private:
  QApplication& app_;
  QSet<QObject*> open_;
};

void drop_qt_chatter(QtMsgType type, const QMessageLogContext&, const QString& message) {
  // brightgate has no console: the toolkit's notes and warnings are not the launcher's
  // messages; only its critical and fatal ones are kept.
  if (type == QtCriticalMsg || type == QtFatalMsg) {
    std::fprintf(stderr, "%s\n", qPrintable(message));
  }
}


QString phase_text(JobPhase phase, Language language) {
  const bool en = language == Language::English;
  switch (phase) {
    case JobPhase::Idle: return en ? QStringLiteral("Idle") : QStringLiteral("Ожидание");
    case JobPhase::Running: return en ? QStringLiteral("Running") : QStringLiteral("Выполняется");
    case JobPhase::Stopped: return en ? QStringLiteral("Stopped") : QStringLiteral("Остановлено");
    case JobPhase::Done: return en ? QStringLiteral("Done") : QStringLiteral("Готово");
  }
  return {};
}

ui::ProvisionalViewState view_state(const Launcher& launcher) {
  ui::ProvisionalViewState s;
  s.language = launcher.language == Language::English ? 1 : 0;
  s.status = QString::fromStdString(translate_log_line(launcher, launcher.status));
  s.phase = phase_text(launcher.job_phase, launcher.language);
  s.percent = launcher.job_percent;
  const std::vector<std::string> lines = translate_log_lines(launcher);
  const std::size_t first =
      lines.size() > ui::ProvisionalView::kLogLines ? lines.size() - ui::ProvisionalView::kLogLines : 0;
  for (std::size_t i = first; i < lines.size(); ++i) s.log.push_back(QString::fromStdString(lines[i]));
  s.job_running = launcher.job_running();
  s.paused = launcher.paused;
  s.has_client_folder = launcher.client_folder.has_value();
  s.game_start_pending = launcher.game_start_pending;
  return s;
}

}  // namespace

bool allow_window_close(const std::weak_ptr<Launcher>& weak) {
  const std::shared_ptr<Launcher> launcher = weak.lock();
  if (launcher == nullptr) return true;
  if (launcher->game_start_pending) return false;
  if (launcher->job_running()) {
    launcher->request_exit();
    return false;
  }
  return true;
}

void wire_main_window(ui::MainWindow& window, ui::ProvisionalView& view, std::weak_ptr<Launcher> weak) {
  window.set_close_handler([weak] { return allow_window_close(weak); });
  new ui::KeyObserver(&window, [weak](const ui::KeyStroke& stroke) {
    const std::shared_ptr<Launcher> launcher = weak.lock();
    if (launcher == nullptr || stroke.key.empty()) return false;
    return launcher->on_key_down(KeyPress{stroke.key, stroke.ctrl, stroke.alt, stroke.shift, stroke.meta});
  });
  view.set_action_handler([weak, w = &window](const QString& id) {
    const std::shared_ptr<Launcher> launcher = weak.lock();
    if (launcher == nullptr) return;
    if (id == QStringLiteral("home-play")) {
      if (launcher->client_folder) {
        launcher->play_account(std::nullopt);
      } else {
        launcher->pick_game_folder();
      }
    } else if (id == QStringLiteral("home-update")) {
      if (launcher->client_folder) {
        launcher->start_check_job(true, true,
                                  launcher->pick_check_mode(*launcher->client_folder).value_or(CheckMode{}));
      } else {
        launcher->pick_game_folder();
      }
    } else if (id == QStringLiteral("home-pause")) {
      launcher->toggle_pause();
    } else if (id == QStringLiteral("home-stop")) {
      launcher->stop_job();
    } else if (id == QStringLiteral("game-directory")) {
      launcher->pick_game_folder();
    } else if (id == QStringLiteral("minimize")) {
      if (auto hidden = ui::hide_main_window(w); !hidden) {
        launcher->status = "Не удалось свернуть лаунчер в трей: " + hidden.error();
        launcher->append_log(3, launcher->status);
        launcher->services().window->redraw();
      }
    } else if (id == QStringLiteral("close")) {
      w->close();
    }
  });
}

void quiet_toolkit_messages() { qInstallMessageHandler(drop_qt_chatter); }

std::expected<int, std::string> run_app(QApplication& app, StartupInputs inputs,
                                        const AppFaults& faults) {
  quiet_toolkit_messages();
  // SIGTERM and SIGINT end the run as a quit.
  std::unique_ptr<QSocketNotifier> termination;
  if (const int fd = termination_signal_fd(); fd >= 0) {
    termination = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(termination.get(), &QSocketNotifier::activated, &app, [&app] { app.quit(); });
  }

  // 1-3. The look: dark theme, typeface and theme values.
  ui::setup_ui_fonts(app, inputs.preview.check_layout);

  // 4. The tray menu.
  if (faults.tray_menu) return std::unexpected("tray menu: " + *faults.tray_menu);
  auto native_menu = std::make_shared<QtNativeMenuAdapter>();
  auto tray_menu = TrayMenu::build(native_menu);
  if (!tray_menu) return std::unexpected("tray menu: " + tray_menu.error());

  // 5. The notification-area icon; a session without a tray host is no failure.
  const QIcon icon = ui::launcher_icon();
  if (faults.load_icon || icon.isNull()) {
    return std::unexpected("load MIRVAL icon: " +
                           faults.load_icon.value_or("the icon resource cannot be drawn"));
  }
  if (faults.create_tray) return std::unexpected("create tray: " + *faults.create_tray);
  auto tray = ui::TrayIcon::create(icon, QStringLiteral("MIRVAL Game"));
  if (!tray) return std::unexpected("create tray: " + tray.error());

  // 6. The main window with the launcher inside it.
  if (faults.open_window) return std::unexpected("open window: " + *faults.open_window);
  auto window = std::make_unique<ui::MainWindow>(inputs.preview.compact);
  window->setWindowIcon(icon);
  auto* view = new ui::ProvisionalView;
  std::weak_ptr<Launcher> weak_launcher;
  auto window_services = std::make_shared<QtWindowServices>([view, &weak_launcher] {
    if (auto launcher = weak_launcher.lock()) view->render(view_state(*launcher));
  });
  window_services->set_window(window.get());

  LauncherStart start;
  start.preview = inputs.preview;
  start.ui_preview = app.arguments().contains(QStringLiteral("--ui-preview"));
  start.retirement_available = inputs.retirement_offered;
  start.data_folder = inputs.data_folder;
  start.tray_menu = *tray_menu;
  start.startup_notice = inputs.startup_notice;
  LauncherServices services;
  services.timers = std::make_shared<QtTimers>();
  services.executor = std::make_shared<QtExecutor>();
  services.window = window_services;
  // The preview starts nothing; the product follows the service's feed.
  services.feed = start.ui_preview ? no_feed()
                                   : game_feed_services({std::string(net::service_web_host()), {}, {}, post_to_ui_thread});
  services.self_update = no_self_update();
  services.prompts = std::make_shared<QtPrompts>(window.get());
  services.links = system_link_opener();
  const std::shared_ptr<Launcher> launcher = Launcher::create(std::move(start), std::move(services));
  weak_launcher = launcher;

  // The frameless rounded chrome, re-applied by the window whenever its bounds change.
  if (auto chrome = window->chrome().apply(); !chrome) {
    std::fprintf(stderr, "Window rounding: %s\n", chrome.error().c_str());
  }
  wire_main_window(*window, *view, weak_launcher);
  window->set_root(view);
  view->render(view_state(*launcher));
  window->show();
  if (window->windowHandle() == nullptr) {
    return std::unexpected(std::string("open window: the system gave the window no handle"));
  }

  // 8. The program ends with its last open window.
  new LastWindowWatch(app);

  // 9. In front of other applications.
  ui::bring_window_to_front(window.get());

  // 10. The updater waits for the acknowledgement of a launcher it installed.
  int exit_code = 0;
  if (inputs.handshake) {
    if (auto ack = write_update_ack(*inputs.handshake); !ack) {
      std::fprintf(stderr, "Startup acknowledgement failed: %s\n", ack.error().c_str());
      exit_code = 1;
      QMetaObject::invokeMethod(&app, [&app] { app.exit(1); }, Qt::QueuedConnection);
    }
  }
  const int ran = app.exec();
  return exit_code != 0 ? exit_code : ran;
}

}  // namespace mirval::app
