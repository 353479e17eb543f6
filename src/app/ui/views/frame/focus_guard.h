#pragma once

#include <QObject>

#include <memory>

class QWidget;

namespace mirval::app {
class Launcher;
}

namespace mirval::ui {

// The one place that decides whether a text input of the main window may take the keyboard
// focus. An input has the keys only where the player put them: a click in it, Tab, or the
// launcher's own choice (Ctrl+F, a dialog that opens with its input), which the launcher
// holds. Whatever the toolkit does on its own when the window changes (its activation, a
// restore from the tray or from minimised, a page or a dialog that goes, a widget rebuilt)
// and that would land the focus in an input the launcher did not choose, sends it to the
// window itself instead, where the bound keys work. Where the player's act took the keys
// out of an input, or its page or dialog went, the launcher hears so.
class FocusGuard : public QObject {
 public:
  FocusGuard(QWidget* window, std::weak_ptr<app::Launcher> launcher);
  ~FocusGuard() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Gives the input the launcher chose the focus, where it is shown and free.
  void realise_choice();

  QWidget* window_;
  std::weak_ptr<app::Launcher> launcher_;
  // The Tab key press being delivered now: the focus moves it makes are the player's.
  const QEvent* tab_key_ = nullptr;
};

}  // namespace mirval::ui
