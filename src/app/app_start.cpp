#include "app/app_start.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QPointer>
#include <QSet>
#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include "app/demo_routing.h"
#include "app/display_loss.h"
#include "app/model/headless.h"
#include "app/model/launcher.h"
#include "app/model/links.h"
#include "app/preview_test_script.h"
#include "app/qt_services.h"
#include "app/self_update/system_self_update.h"
#include "app/tray/qt_tray.h"
#include "app/tray/tray_pump.h"
#include "app/termination.h"
#include "app/ui/chrome.h"
#include "app/ui/icons.h"
#include "app/ui/main_window.h"
#include "app/ui/native_menu.h"
#include "app/ui/views/frame/focus_guard.h"
#include "app/ui/views/frame/main_view.h"
#include "app/ui/theme.h"
#include "app/ui/session_bus.h"
#include "app/ui/tray_icon.h"
#include "app/ui/views/tray/tray_popup.h"
#include "core/net/service_hosts.h"
#include "core/self_update/update_ack.h"

namespace mirval::app {
namespace {

// Ends the application when a window closes and no window remains open. The main window
// counts from the start and while it is hidden to the tray; only its close takes it away.
// Every other window (the tray popup, a dialog, the folder picker) counts while it is shown:
// its close or its hiding takes it away.
class LastWindowWatch : public QObject {
 public:
  LastWindowWatch(QApplication& app, QWidget& main_window)
      : QObject(&main_window), app_(app), main_window_(&main_window) {
    app.setQuitOnLastWindowClosed(false);
    open_.insert(&main_window);
    app.installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget == nullptr || !widget->isWindow()) return false;
    const Qt::WindowType type = widget->windowType();
    if (type != Qt::Window && type != Qt::Dialog && type != Qt::Tool) return false;
    switch (event->type()) {
      case QEvent::Show: open_.insert(widget); break;
      case QEvent::Close:
      case QEvent::Hide: {
        if (event->type() == QEvent::Hide && widget == main_window_) break;  // to the tray
        // Whether a close was allowed is known once the window has handled it.
        QPointer<QWidget> closing(widget);
        QMetaObject::invokeMethod(
            this,
            [this, closing, key = static_cast<QObject*>(widget)] {
              if (closing && closing->isVisible()) return;
              open_.remove(key);
              if (open_.isEmpty()) app_.quit();
            },
            Qt::QueuedConnection);
        break;
      }
      case QEvent::Destroy: open_.remove(watched); break;
      default: break;
    }
    return false;
  }

 private:
  QApplication& app_;
  QPointer<QWidget> main_window_;
  QSet<QObject*> open_;
};

void drop_qt_chatter(QtMsgType type, const QMessageLogContext&, const QString& message) {
  // The toolkit's X connection broke: it says so, and would exit the process next.
  if (type == QtWarningMsg && display_loss::reports_broken_connection(message.toStdString())) display_loss::end();
  // The toolkit that cannot open the display it chose ends the process with a fatal message
  // and an abort (a core, its own words in English): the start ends as any failed start does.
  // Nothing of the launcher runs yet; the instance lock goes with the process.
  if (type == QtFatalMsg && display_loss::toolkit_opening()) display_loss::end();
  // brightgate has no console: the toolkit's notes and warnings are not the launcher's
  // messages; only its critical and fatal ones are kept.
  if (type == QtCriticalMsg || type == QtFatalMsg) {
    std::fprintf(stderr, "%s\n", qPrintable(message));
  }
}

// What a signalled end leaves the last change of the account store that already holds the store
// to finish its write, and the refusals to be told, before the bound ends the process.
constexpr std::chrono::milliseconds kStoreEndMargin{600};

// The display is gone with the window up: the run loop cannot turn again (each turn meets the
// broken connection first), so the account changes still waiting are carried here, on the
// interface thread, within the end's bound as a signal's end has it: their work goes on on the
// store's worker, each outcome it hands back is installed here, and the wait for the store is
// given up in time for what did not land to be named.
void drain_store_without_display(QCoreApplication& app, const std::weak_ptr<Launcher>& weak) {
  const std::shared_ptr<Launcher> launcher = weak.lock();
  if (launcher == nullptr) return;
  const auto give_up_at = end_asked_at() + (kEndBound - kExitAllowance - kStoreEndMargin);
  // This runs inside the toolkit's report of the loss, where a further message of the toolkit
  // would reach standard error in its own words: it has nothing more to say.
  QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
  launcher->end_store_changes(false);
  bool given_up = false;
  while (launcher->store_change_pending()) {
    if (!given_up && std::chrono::steady_clock::now() >= give_up_at) {
      launcher->end_store_changes(true);
      given_up = true;
      continue;
    }
    // Only what was handed to the application object: the worker's outcomes among them.
    QCoreApplication::sendPostedEvents(&app, QEvent::MetaCall);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void end_on_termination(QCoreApplication& app, const std::weak_ptr<Launcher>& weak) {
  const std::shared_ptr<Launcher> launcher = weak.lock();
  if (launcher == nullptr) {
    app.quit();
  } else if (launcher->game_start_pending) {
    // The exit is refused while the game starts; the signal is not, so it is asked again
    // once the start is over.
    QTimer::singleShot(100, &app, [&app, weak] { end_on_termination(app, weak); });
  } else {
    // The end keeps its bound: the player's account changes land within it where they can, and
    // the wait for a store another process holds is given up in time for the rest to be named.
    launcher->request_exit_within(kEndBound - kExitAllowance - kStoreEndMargin);
  }
}

// The start-up worker: it opens the tray icon's bus connection and then decodes the icon,
// while the look is set up. In that order: starting a missing bus forks, and the fork should
// not meet the decoding half-way (a child forked while another thread allocates can be left
// stuck under the sanitizers' allocator). A bus that accepts and never answers holds the
// worker for ever (the start asked the bus first, but it may fall silent since): the start
// waits for the bus only up to its limit, then decodes the icon itself and goes on without a
// tray icon, as in a session without a tray host.
class StartupWorker {
 public:
  explicit StartupWorker(std::chrono::milliseconds bus_limit)
      : bus_deadline_(std::chrono::steady_clock::now() + bus_limit) {
    auto bus = std::make_shared<std::promise<void>>();
    auto icon = std::make_shared<std::promise<QImage>>();
    bus_ = bus->get_future();
    icon_ = icon->get_future();
    // Detached: it is joined through the futures, and never when the bus hangs.
    std::thread([bus, icon] {
      ui::TrayIcon::open_session_bus();
      bus->set_value();
      icon->set_value(ui::launcher_icon_image());
    }).detach();
  }
  // Whatever road the start takes, the worker does not outlive it unless the bus hangs.
  ~StartupWorker() {
    if (icon_.valid() && bus_answered()) icon_.wait();
  }
  StartupWorker(const StartupWorker&) = delete;
  StartupWorker& operator=(const StartupWorker&) = delete;

  // Whether the bus connection is open, waiting for it up to its deadline.
  bool bus_answered() { return bus_.wait_until(bus_deadline_) == std::future_status::ready; }

  QImage icon_image() { return bus_answered() ? icon_.get() : ui::launcher_icon_image(); }

 private:
  std::chrono::steady_clock::time_point bus_deadline_;
  std::future<void> bus_;
  std::future<QImage> icon_;
};

}  // namespace

bool allow_window_close(const std::weak_ptr<Launcher>& weak) {
  const std::shared_ptr<Launcher> launcher = weak.lock();
  if (launcher != nullptr && launcher->game_start_pending) return false;
  // Changes of the account store still on their way are the player's: the window stays, saying
  // so, until each has landed or been refused (the store's own wait bounds that), and the end
  // that follows has its bound.
  if (launcher != nullptr && !launcher->job_running() && launcher->store_change_pending()) {
    launcher->request_exit();
    return false;
  }
  // The end is asked for: it comes in order, and within its bound whatever holds it.
  bound_the_end();
  if (launcher == nullptr) return true;
  if (launcher->job_running()) {
    launcher->request_exit();
    return false;
  }
  return true;
}

void wire_main_window(ui::MainWindow& window, std::weak_ptr<Launcher> weak) {
  window.set_close_handler([weak] { return allow_window_close(weak); });
  new ui::KeyObserver(&window, [weak](const ui::KeyStroke& stroke) {
    const std::shared_ptr<Launcher> launcher = weak.lock();
    if (launcher == nullptr || stroke.key.empty()) return false;
    return launcher->on_key_down(KeyPress{stroke.key, stroke.ctrl, stroke.alt, stroke.shift, stroke.meta, stroke.repeat});
  });
  new ui::FocusGuard(&window, weak);
}

MainViewBinding::MainViewBinding(ui::MainWindow& window)
    : window_(window), services_(std::make_shared<QtWindowServices>([target = target_] {
        if (auto launcher = target->launcher.lock(); launcher != nullptr && target->view != nullptr) {
          target->view->render(*launcher);
        }
      })) {
  services_->set_window(&window);
}

ui::MainView& MainViewBinding::attach(const std::shared_ptr<Launcher>& launcher) {
  target_->launcher = launcher;
  wire_main_window(window_, launcher);
  target_->view = new ui::MainView(launcher);
  window_.set_root(target_->view);
  target_->view->render(*launcher);
  return *target_->view;
}

void quiet_toolkit_messages() { qInstallMessageHandler(drop_qt_chatter); }

DisplayOpening::DisplayOpening(std::string_view words, int held_connection) {
  quiet_toolkit_messages();
  display_loss::arm(error_line(words), held_connection);
}

DisplayOpening::~DisplayOpening() {
  void* xlib_display = nullptr;
  if (auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr) {
    xlib_display = x11->display();
  }
  display_loss::toolkit_opened(xlib_display);
}

std::expected<int, std::string> run_app(QApplication& app, StartupInputs inputs,
                                        const AppFaults& faults, std::string_view launcher_version) {
  quiet_toolkit_messages();
  StartupWorker worker(ui::session_bus_limit());

  // 1-3. The look: dark theme, typeface and theme values.
  ui::setup_ui_fonts(app, inputs.preview.check_layout);

  // 4. The tray menu.
  if (faults.tray_menu) return std::unexpected("tray menu: " + *faults.tray_menu);
  auto native_menu = std::make_shared<QtNativeMenuAdapter>();
  auto tray_menu = TrayMenu::build(native_menu);
  if (!tray_menu) return std::unexpected("tray menu: " + tray_menu.error());

  // 5. The notification-area icon; a session without a tray host is no failure, and nor is
  // one whose message bus does not answer (there is no asking it for a tray host).
  const QIcon icon = ui::launcher_icon(worker.icon_image());
  if (faults.load_icon || icon.isNull()) {
    return std::unexpected("load MIRVAL icon: " +
                           faults.load_icon.value_or("the icon resource cannot be drawn"));
  }
  if (faults.create_tray) return std::unexpected("create tray: " + *faults.create_tray);
  auto tray = worker.bus_answered() ? ui::TrayIcon::create(icon, QStringLiteral("MIRVAL Game"))
                                    : ui::TrayIcon::create_unshown();
  if (!tray) return std::unexpected("create tray: " + tray.error());

  // 6. The main window with the launcher inside it.
  if (faults.open_window) return std::unexpected("open window: " + *faults.open_window);
  auto window = std::make_unique<ui::MainWindow>(inputs.preview.compact);
  // Turning the 256-pixel icon into the window's icon property is work the first frame need
  // not wait for.
  window->after_first_frame([w = window.get(), icon] { w->setWindowIcon(icon); });
  MainViewBinding binding(*window);

  LauncherStart start;
  start.preview = inputs.preview;
  start.ui_preview = inputs.ui_preview;
  start.retirement_available = inputs.retirement_offered;
  start.data_folder = inputs.data_folder;
  start.tray_menu = *tray_menu;
  start.startup_notice = inputs.startup_notice;
  LauncherServices services;
  services.timers = std::make_shared<QtTimers>();
  services.executor = std::make_shared<QtExecutor>();
  services.store_worker = QtExecutor::own_thread();
  services.window = binding.window_services();
  // Every start follows the service's feed, the preview included.
  services.feed = game_feed_services(
      {std::string(net::service_web_host()), program_http_routing(inputs.data_folder), {}, post_to_ui_thread});
  services.self_update =
      system_self_update_client(self_update_settings(launcher_version), inputs.handshake.has_value());
  services.prompts = std::make_shared<QtPrompts>(window.get());
  services.links = system_link_opener();
  services.clipboard = std::make_shared<QtClipboard>();
  if (net::HttpRouting routing = program_http_routing(inputs.data_folder); !routing.connect_to.empty()) {
    services.check_jobs = system_check_jobs([routing] { return net::build_blocking_http_client(routing); });
  }
  services.retirement = legacy_retirement();
  // From here on a signal ends the launcher through its window, as a close does: the
  // launcher may start a job at once, which is stopped in order. Until here it ended the
  // process at once, whatever step the start was in.
  defer_termination_to_run_loop();
  const std::shared_ptr<Launcher> launcher = Launcher::create(std::move(start), std::move(services));
  const std::weak_ptr<Launcher> weak_launcher = launcher;

  // The frameless rounded chrome, re-applied by the window whenever its bounds change.
  if (auto chrome = window->chrome().apply(); !chrome) {
    std::fprintf(stderr, "Window rounding: %s\n", chrome.error().c_str());
  }
  binding.attach(launcher);
  window->show();
  if (window->windowHandle() == nullptr) {
    return std::unexpected(std::string("open window: the system gave the window no handle"));
  }
  // From here on a lost display ends the launcher as one that was up, its changes drained.
  display_loss::window_up([&app, weak_launcher] { drain_store_without_display(app, weak_launcher); });

  // 7. The tray and instance event pump (it holds the instance lock and the icon from now
  // on) and the hourly self-update check.
  auto pump_timers = std::make_shared<QtTimers>();
  TrayPumpParts pump;
  pump.data_folder = inputs.data_folder;
  pump.platform = std::make_shared<QtTrayPlatform>(std::move(*tray), native_menu, native_menu->qt());
  pump.instance_lock = std::move(inputs.instance_lock);
  pump.tray_menu = *tray_menu;
  pump.window = std::make_shared<QtTrayWindow>(
      window.get(), ui::tray_popup_opener(weak_launcher, window.get(), *tray_menu,
                                          [native_menu] { return native_menu->qt().items(); }));
  pump.launcher = weak_launcher;
  pump.open_popup_at_start = inputs.preview.tray_menu;
  start_tray_event_pump(pump_timers, std::make_shared<TrayEventPump>(std::move(pump)));
  // The preview shows self-update states without running the updater.
  if (!launcher->ui_preview) start_hourly_self_update_check(pump_timers, weak_launcher, first_self_update_check_delay());

  watch_demo_run(*window, weak_launcher);
  start_preview_test_script(*window, weak_launcher);

  // 8. The program ends with its last open window (the main window counts as open from its
  // creation on, shown or in the tray).
  new LastWindowWatch(app, *window);

  // 9. In front of other applications.
  ui::bring_window_to_front(window.get());

  attach_self_update_test_hooks(*launcher);

  // SIGTERM and SIGINT end the run as the window's close does: at once when idle, after the
  // running job has stopped otherwise. A signal that came earlier waits in the pipe. Should
  // this thread be held meanwhile, the end's bound ends the process (termination.h).
  std::unique_ptr<QSocketNotifier> termination;
  if (const int fd = termination_signal_fd(); fd >= 0) {
    termination = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(termination.get(), &QSocketNotifier::activated, &app, [&app, weak_launcher] {
      if (take_termination_signals()) end_on_termination(app, weak_launcher);
    });
  }

  // Whatever road ends the run (a close, the tray menu's exit, a signal), what follows it has
  // the same bound as a signal has.
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [] { bound_the_end(); });

  // 10. The updater waits for the acknowledgement of a launcher it installed.
  int exit_code = 0;
  if (inputs.handshake) {
    if (auto ack = write_update_ack(*inputs.handshake); !ack) {
      std::fprintf(stderr, "Startup acknowledgement failed: %s\n", ack.error().c_str());
      exit_code = 1;
      set_end_code(exit_code);
      QMetaObject::invokeMethod(&app, [&app] { app.exit(1); }, Qt::QueuedConnection);
    } else {
      log_update_completed(*launcher, launcher_version);
    }
  }
  const int ran = app.exec();
  // The window is taken down with no widget holding the keys: the toolkit's own record of
  // them, updated while a scroll area of the news page and the list inside it are torn down
  // with the list holding the keys, wrote into freed memory (a crash at the end, or later).
  if (QWidget* keys = QApplication::focusWidget()) keys->clearFocus();
  if (QWidget* keys = window->focusWidget()) keys->clearFocus();
  finish_self_update_test_hooks(*launcher);
  return exit_code != 0 ? exit_code : ran;
}

}  // namespace mirval::app
