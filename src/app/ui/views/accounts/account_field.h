#pragma once

// The text inputs of the accounts page: one persistent line edit per input of the model,
// bound both ways (text, placeholder, focus), found again through the input it shows.

#include <QLineEdit>

#include <functional>

namespace mirval::app {
class TextInput;
}

namespace mirval::ui {

// A borderless input of the account dialogs: 32 px high whatever its column, with the
// focus background 0x393943 (0x282830 without focus). The password input is masked.
class AccountField : public QLineEdit {
 public:
  // `changed` runs after each edit of the text by the player; `enter` on Enter without Ctrl.
  AccountField(app::TextInput& input, std::function<void()> changed, std::function<void()> enter,
               bool dialog_look = true);

  const app::TextInput& input() const { return input_; }
  // Brings text and placeholder up to date with the model, keeping the caret where it can.
  void sync();
  bool focused_look() const { return focused_look_; }
  // Whether the window waits to give this input the focus (a request made before the input
  // was shown).
  bool focus_pending() const;
  // Takes the focus now if the window waits to give it to this input and it is shown.
  void take_pending_focus();
  // The input has the focus and its widget is about to be moved into the next frame: it lets
  // the focus go now and takes it back, with the selection it has, from `restore_focus`.
  void keep_focus_over_redraw();
  // Takes the focus back after a redraw where it kept it, if it is shown, no other input
  // took the focus meanwhile and no dialog lies over it.
  void restore_focus();

 protected:
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void apply_look();

  app::TextInput& input_;
  std::function<void()> changed_;
  std::function<void()> enter_;
  bool dialog_look_;
  bool focused_look_ = false;
  bool refocus_ = false;
  // The selection to restore with the focus: its anchor and the caret.
  int kept_anchor_ = -1;
  int kept_caret_ = -1;
};

// While one lives, the focus moves are the launcher's own, realised by the view (a request
// shown, an input keeping its focus over a redraw): the main window's focus guard lets them be.
class LauncherFocusMove {
 public:
  LauncherFocusMove() { ++depth_; }
  ~LauncherFocusMove() { --depth_; }
  LauncherFocusMove(const LauncherFocusMove&) = delete;
  LauncherFocusMove& operator=(const LauncherFocusMove&) = delete;
  static bool active() { return depth_ > 0; }

 private:
  static inline int depth_ = 0;
};

// The model's input that `widget` shows, or null for any other widget.
const app::TextInput* text_input_of(const QWidget* widget);

// Gives the focus to the line edit of `input` in `window`: at once when it is shown, else as
// soon as it is (the page or dialog that holds it is drawn by the next render). Until then
// no other input of the window holds the focus, and the request counts as a focused input.
void focus_text_input(QWidget* window, const app::TextInput* input);
// The window no longer waits to give the focus to an input.
void drop_pending_focus(QWidget* window);
// Whether `window` waits to give the focus to an input that is not shown yet.
bool focus_request_waits(const QWidget* window);
// The line edit inside `window` that shows `input`, or null.
QLineEdit* line_edit_of(QWidget* window, const app::TextInput* input);

}  // namespace mirval::ui
