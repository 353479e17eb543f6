#pragma once

#include <QWidget>

#include <memory>

namespace mirval::app {
class Launcher;
}

namespace mirval::ui {

// A part of the main window drawn from the launcher model: built once, then brought up to
// date by render() whenever the model has changed (never on every paint). Its controls call
// the model's operations through the weak reference and then ask for a redraw through the
// model's window service, so a view never outlives or owns the launcher.
class ModelView : public QWidget {
 public:
  explicit ModelView(std::weak_ptr<app::Launcher> launcher, QWidget* parent = nullptr);

  virtual void render(const app::Launcher& launcher) = 0;

  // The page is no longer the one shown: whatever it drew over the window (dialogs, menus)
  // goes now, in the frame that shows the other page. Nothing to do for a view without any.
  virtual void leave() {}

  // The widget a page lays its dialogs and menus over: the window's root view when the page
  // sits in the main window (so that the window's own prompts can lie over them), else the
  // window that holds the page.
  void set_overlay_host(QWidget* host) { overlay_host_ = host; }
  QWidget* overlay_host() const { return overlay_host_ != nullptr ? overlay_host_ : window(); }

 protected:
  // The launcher, or null once it is gone.
  std::shared_ptr<app::Launcher> launcher() const { return launcher_.lock(); }
  // The weak reference, for the controls a view creates.
  const std::weak_ptr<app::Launcher>& weak_launcher() const { return launcher_; }

 private:
  std::weak_ptr<app::Launcher> launcher_;
  QWidget* overlay_host_ = nullptr;
};

}  // namespace mirval::ui
