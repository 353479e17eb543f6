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
  // Takes the focus the next time it is shown, with the selection it has now (a redraw
  // moves the input into the new frame, and giving the focus up clears a selection). Of the
  // inputs of a window, only the one asked last waits so.
  void focus_when_shown();
  // Whether the input waits to take the focus once shown.
  bool focus_pending() const;
  // Takes the focus now if it waits for it and is shown.
  void take_pending_focus();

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
  // The selection to restore with the focus: its anchor and the caret.
  int kept_anchor_ = -1;
  int kept_caret_ = -1;
};

// Gives the focus to the line edit of `input` in `window`, at once or as soon as it is shown.
void focus_text_input(QWidget* window, const app::TextInput* input);
// No input of `window` takes the focus when it is shown next.
void drop_pending_focus(QWidget* window);
// The line edit inside `window` that shows `input`, or null.
QLineEdit* line_edit_of(QWidget* window, const app::TextInput* input);

}  // namespace mirval::ui
