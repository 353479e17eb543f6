#pragma once

#include <QStringList>
#include <QWidget>

#include <functional>

class QLabel;
class QHBoxLayout;
class QProgressBar;

namespace mirval::ui {

class Box;

// What the provisional main view shows of the launcher.
struct ProvisionalViewState {
  int language = 0;  // 0 Russian, 1 English
  QString status;
  QString phase;
  int percent = 0;
  QStringList log;  // oldest first; the newest lines are shown
  bool job_running = false;
  bool paused = false;
  bool has_client_folder = false;
  bool game_start_pending = false;
};

// The main window's content until its own pages exist: a header that moves the window, with
// the minimise and close buttons, then status, phase, percent, the newest log lines and the
// home actions. Every render rebuilds the buttons from the state; a click hands the element id
// of an enabled button to the action handler.
class ProvisionalView : public QWidget {
  Q_OBJECT

 public:
  explicit ProvisionalView(QWidget* parent = nullptr);

  void set_action_handler(std::function<void(const QString& id)> handler) {
    action_ = std::move(handler);
  }
  void render(const ProvisionalViewState& state);

  static constexpr int kLogLines = 8;

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void add_action(QHBoxLayout* row, Box* button);

  std::function<void(const QString&)> action_;
  QWidget* header_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* phase_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* log_ = nullptr;
  QWidget* actions_ = nullptr;
  QWidget* header_buttons_ = nullptr;
};

}  // namespace mirval::ui
