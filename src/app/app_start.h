#pragma once

// The launcher's start-up on the user-interface thread: the look, the tray menu and icon,
// the main window, the end of the program with its last window, and the answer to the
// updater's hand-shake. Runs the application until it quits.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/entry.h"

class QApplication;

namespace mirval::ui {
class MainView;
class MainWindow;
}  // namespace mirval::ui

namespace mirval::app {

// Failures of the required steps put in by tests: each text becomes that step's cause.
struct AppFaults {
  std::optional<std::string> tray_menu;
  std::optional<std::string> load_icon;
  std::optional<std::string> create_tray;
  std::optional<std::string> open_window;
};

class Launcher;

// The main window's close request: refused while a game start is under way; while a job
// runs it is refused too and the launcher stops the job and exits once it has stopped;
// allowed otherwise and once the launcher is gone.
bool allow_window_close(const std::weak_ptr<Launcher>& launcher);

// Connects the main window to the launcher: its close request and its key observer (every
// key of the window goes to the launcher first). The main view's controls reach the
// launcher themselves.
void wire_main_window(ui::MainWindow& window, std::weak_ptr<Launcher> launcher);

class QtWindowServices;

// The launcher's redraws in the main window: window services whose redraw renders the main
// view once it is in the window (before that, and once the launcher is gone, a redraw draws
// nothing), and the step that puts the view there.
class MainViewBinding {
 public:
  explicit MainViewBinding(ui::MainWindow& window);
  // The launcher's window services.
  const std::shared_ptr<QtWindowServices>& window_services() const { return services_; }
  // Wires the window to the launcher, puts the main view in it and draws it once.
  ui::MainView& attach(const std::shared_ptr<Launcher>& launcher);

 private:
  struct Target {
    ui::MainView* view = nullptr;
    std::weak_ptr<Launcher> launcher;
  };
  ui::MainWindow& window_;
  std::shared_ptr<Target> target_ = std::make_shared<Target>();
  std::shared_ptr<QtWindowServices> services_;
};

// Keeps the toolkit's notes and warnings off standard error (the launcher has no console);
// call before the application object exists, whose construction already reports some.
void quiet_toolkit_messages();

// While the toolkit opens its platform (the application's construction): a display it cannot
// open after all (one that refuses it where the start's own question was let through, one
// that drops its connection, a Wayland display that is gone) or whose server vanishes under
// it ends the start with `words`, as a failed start does (its error line on standard error,
// exit code 1), where the toolkit would abort the process or crash (display_loss.h).
// `held_connection`: the start's own accepted connection to the X display the toolkit
// opens, or -1.
class DisplayOpening {
 public:
  DisplayOpening(std::string_view words, int held_connection);
  ~DisplayOpening();
  DisplayOpening(const DisplayOpening&) = delete;
  DisplayOpening& operator=(const DisplayOpening&) = delete;
};

// How the run ended: the exit code of an orderly end (0, or 1 after a failed start-up
// acknowledgement), or a failed required step as "<step>: <cause>". `launcher_version` is
// the version this launcher reports to its updater (a build setting).
std::expected<int, std::string> run_app(QApplication& app, StartupInputs inputs,
                                        const AppFaults& faults = {},
                                        std::string_view launcher_version = MIRVAL_LAUNCHER_VERSION);

}  // namespace mirval::app
