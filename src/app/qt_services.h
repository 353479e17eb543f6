#pragma once

// The launcher's outside services on Qt: timers and results of background work run on the
// user-interface thread, the tray menu is a Qt menu, and the window services reach the main
// window.

#include <QPointer>
#include <QThreadPool>

#include <functional>
#include <map>
#include <memory>

#include "app/model/prompts.h"
#include "app/model/services.h"
#include "app/model/tray_menu.h"
#include "app/ui/native_menu.h"

class QTimer;
class QWidget;



namespace mirval::app {

class QtTimers : public Timers {
 public:
  ~QtTimers() override;
  Id start(std::chrono::milliseconds delay, Task task) override;
  void cancel(Id id) override;

 private:
  struct Pending {
    QTimer* timer;
    Task task;
  };
  Id next_ = 1;
  std::map<Id, Pending> pending_;
};

// Runs work on Qt's thread pool and hands its result to the user-interface thread; a result
// that arrives after the application is gone is dropped.
// Runs `task` on the user-interface thread; callable from any thread.
void post_to_ui_thread(std::function<void()> task);

class QtExecutor : public BackgroundExecutor {
 public:
  QtExecutor() = default;
  ~QtExecutor() override;
  // An executor with one thread of its own, for work that may wait long (the account store
  // waits seconds for its lock): it never takes a thread of Qt's shared pool, whose threads
  // the toolkit's own drawing may wait for.
  static std::shared_ptr<QtExecutor> own_thread();
  void spawn(Work work) override;

 private:
  std::unique_ptr<QThreadPool> pool_;
};

class QtNativeMenuAdapter : public NativeMenu {
 public:
  QtNativeMenuAdapter() = default;
  std::string create_item(std::string_view text) override { return menu_.create_item(text); }
  void set_text(const std::string& id, std::string_view text) override { menu_.set_text(id, text); }
  std::expected<void, std::string> append(const std::string& id) override { return menu_.append(id); }
  std::expected<void, std::string> remove(const std::string& id) override { return menu_.remove(id); }
  ui::QtNativeMenu& qt() { return menu_; }

 private:
  ui::QtNativeMenu menu_;
};

class QtWindowServices : public WindowServices {
 public:
  explicit QtWindowServices(std::function<void()> redraw) : redraw_(std::move(redraw)) {}
  void set_window(QWidget* window) { window_ = window; }
  void set_locale(std::string_view locale) override;
  void focus(const TextInput* input) override;
  bool text_input_focused() const override;
  void settle_focus() override;
  void redraw() override;
  void quit() override;
  void bring_to_front() override;

 private:
  std::function<void()> redraw_;
  QPointer<QWidget> window_;
  bool redraw_queued_ = false;
  // Queued redraws die with the services.
  std::unique_ptr<QObject> context_ = std::make_unique<QObject>();
};

// The application's clipboard, plain text only.
class QtClipboard : public Clipboard {
 public:
  bool write_text(std::string_view text) override;
  std::optional<std::string> read_text() override;
};

// The folder picker and the questions as window-modal dialogs of the main window. Both are
// shown without a nested event loop; the reply is answered when the dialog finishes, and a
// dialog that goes away unanswered (or a window that is gone) drops it.
class QtPrompts : public Prompts {
 public:
  explicit QtPrompts(QWidget* window) : window_(window) {}
  void pick_folder(std::string prompt, Reply<FolderChoice> reply) override;
  void ask(Question question, Reply<std::optional<std::size_t>> reply) override;

 private:
  QPointer<QWidget> window_;
};

}  // namespace mirval::app
