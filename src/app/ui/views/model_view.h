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

 protected:
  // The launcher, or null once it is gone.
  std::shared_ptr<app::Launcher> launcher() const { return launcher_.lock(); }
  // The weak reference, for the controls a view creates.
  const std::weak_ptr<app::Launcher>& weak_launcher() const { return launcher_; }

 private:
  std::weak_ptr<app::Launcher> launcher_;
};

}  // namespace mirval::ui
