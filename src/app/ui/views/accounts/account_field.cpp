#include "app/ui/views/accounts/account_field.h"

#include <QApplication>
#include <QKeyEvent>

#include <utility>

#include "app/model/inputs.h"
#include "app/ui/theme.h"
#include "app/ui/views/prompts/modal.h"

namespace mirval::ui {
namespace {

constexpr char kInputProperty[] = "mirval_text_input";
// Set on the window while it waits to give the focus to an input that is not shown yet: the
// input's address. One request per window, the one made last.
constexpr char kFocusRequestProperty[] = "mirval_focus_request";

quintptr requested_input(const QWidget* window) {
  return window == nullptr ? 0 : window->property(kFocusRequestProperty).value<quintptr>();
}

void set_request(QWidget* window, const app::TextInput* input) {
  if (window != nullptr) window->setProperty(kFocusRequestProperty, QVariant::fromValue(reinterpret_cast<quintptr>(input)));
}

}  // namespace

AccountField::AccountField(app::TextInput& input, std::function<void()> changed, std::function<void()> enter,
                           bool dialog_look)
    : input_(input), changed_(std::move(changed)), enter_(std::move(enter)), dialog_look_(dialog_look) {
  setProperty(kInputProperty, QVariant::fromValue(reinterpret_cast<quintptr>(&input)));
  if (input.masked()) setEchoMode(QLineEdit::Password);
  setFrame(false);
  setFont(ui_font(15, 400));
  setFixedHeight(32);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  sync();
  QObject::connect(this, &QLineEdit::textEdited, this, [this](const QString& text) {
    input_.set_value(text.toStdString());
    if (changed_) changed_();
  });
  apply_look();
}

void AccountField::sync() {
  const QString value = QString::fromStdString(input_.value());
  if (text() != value) {
    const int caret = cursorPosition();
    setText(value);
    setCursorPosition(std::min(caret, static_cast<int>(value.size())));
  }
  const QString placeholder = QString::fromStdString(input_.placeholder());
  if (placeholderText() != placeholder) setPlaceholderText(placeholder);
  apply_look();
}

void AccountField::apply_look() {
  const bool focused = hasFocus();
  if (focused == focused_look_ && !styleSheet().isEmpty()) return;
  focused_look_ = focused;
  const char* fill = !dialog_look_ ? "#1B1B21" : focused ? "#393943" : "#282830";
  const char* border = dialog_look_ ? "none" : "1px solid #2E2E36";
  // A field that waits for its value to be saved shows its text muted: it takes no keys.
  setStyleSheet(QStringLiteral("QLineEdit { background: %1; border: %2; border-radius: 8px; color: #FAFAFA;"
                               " padding: 0 10px; selection-background-color: #3B222D; }"
                               " QLineEdit:read-only { color: #B7B7C2; }")
                    .arg(QLatin1String(fill), QLatin1String(border)));
}

void AccountField::focusInEvent(QFocusEvent* event) {
  QLineEdit::focusInEvent(event);
  // The focus is here now, whoever gave it: no other input is to take it when it is shown.
  set_request(window(), nullptr);
  apply_look();
}

void AccountField::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  apply_look();
}

bool AccountField::focus_pending() const { return requested_input(window()) == reinterpret_cast<quintptr>(&input_); }

void AccountField::take_pending_focus() {
  if (!focus_pending() || !isVisible()) return;
  set_request(window(), nullptr);
  const LauncherFocusMove move;
  setFocus();
  apply_look();
}

void AccountField::keep_focus_over_redraw() {
  refocus_ = true;
  kept_caret_ = cursorPosition();
  kept_anchor_ = !hasSelectedText()                  ? kept_caret_
                 : kept_caret_ == selectionStart() ? selectionEnd()
                                                   : selectionStart();
  const LauncherFocusMove move;
  clearFocus();
}

void AccountField::restore_focus() {
  if (!std::exchange(refocus_, false)) return;
  // Given up when anything of the window took the focus meanwhile, the window itself aside:
  // it holds the keys only while no input does.
  const QWidget* focused = QApplication::focusWidget();
  if (!isVisible() || (focused != nullptr && focused != window() && focused->window() == window()) ||
      requested_input(window()) != 0 || covered_by_backdrop(this)) {
    return;
  }
  const LauncherFocusMove move;
  setFocus();
  const int length = static_cast<int>(text().size());
  if (kept_anchor_ >= 0 && kept_anchor_ <= length && kept_caret_ >= 0 && kept_caret_ <= length) {
    if (kept_anchor_ == kept_caret_) {
      setCursorPosition(kept_caret_);
    } else {
      setSelection(kept_anchor_, kept_caret_ - kept_anchor_);
    }
  }
  kept_anchor_ = kept_caret_ = -1;
  apply_look();
}

void AccountField::showEvent(QShowEvent* event) {
  QLineEdit::showEvent(event);
  take_pending_focus();
  apply_look();
}

void AccountField::keyPressEvent(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (enter) {
    if (!(event->modifiers() & Qt::ControlModifier) && enter_) enter_();
    event->accept();
    return;
  }
  QLineEdit::keyPressEvent(event);
}

void focus_text_input(QWidget* window, const app::TextInput* input) {
  if (window == nullptr || input == nullptr) return;
  QLineEdit* edit = line_edit_of(window, input);
  if (edit != nullptr && edit->isVisible() && !covered_by_backdrop(edit)) {
    set_request(window, nullptr);
    const LauncherFocusMove move;
    edit->setFocus();
    return;
  }
  // The input's page or dialog is drawn next (or the input does not exist yet: its page is
  // built by the render that first shows it). Until then no other input takes the keys meant
  // for it (the search behind a new dialog would), and the input takes the focus once shown.
  set_request(window, input);
  const LauncherFocusMove move;
  if (QWidget* focused = QApplication::focusWidget(); focused != nullptr && focused->window() == window &&
                                                       qobject_cast<QLineEdit*>(focused) != nullptr) {
    focused->clearFocus();
  }
}

const app::TextInput* text_input_of(const QWidget* widget) {
  if (widget == nullptr) return nullptr;
  return reinterpret_cast<const app::TextInput*>(widget->property(kInputProperty).value<quintptr>());
}

void drop_pending_focus(QWidget* window) { set_request(window, nullptr); }

bool focus_request_waits(const QWidget* window) { return requested_input(window) != 0; }

QLineEdit* line_edit_of(QWidget* window, const app::TextInput* input) {
  if (window == nullptr || input == nullptr) return nullptr;
  const auto wanted = reinterpret_cast<quintptr>(input);
  for (QLineEdit* edit : window->findChildren<QLineEdit*>()) {
    if (edit->property(kInputProperty).value<quintptr>() == wanted) return edit;
  }
  return nullptr;
}

}  // namespace mirval::ui
