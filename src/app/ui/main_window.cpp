#include "app/ui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <cctype>
#include <utility>

#include "app/ui/chrome.h"
#include "app/ui/theme.h"
#include "app/ui/window_placement.h"
#include "platform/virtual_key.h"

namespace mirval::ui {

namespace {

// The name of every key the launcher has no name for; no key combination accepts it.
constexpr std::string_view kUnsupportedKey = "unsupported";

// Whether the key code is a letter outside the Latin script (the toolkit names such a key by
// the upper-case letter it types).
bool non_latin_letter(int key) {
  if (key <= 0 || key > 0x10FFFF) return false;
  const auto code = static_cast<char32_t>(key);
  return QChar::isLetter(code) && QChar::script(code) != QChar::Script_Latin;
}

PxRect px_rect(const QRect& rect) { return {rect.left(), rect.top(), rect.left() + rect.width(), rect.top() + rect.height()}; }

}  // namespace

std::string key_name(int key, Qt::KeyboardModifiers modifiers, std::uint32_t native_scan_code) {
  if (modifiers & Qt::KeypadModifier) {
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return "num" + std::to_string(key - Qt::Key_0);
  }
  // A key is named as Windows names it, by its virtual-key code: a key of the digit row by its
  // digit whatever it types (the "\"" of Shift+2 in the British layout, the German "{" of
  // AltGr+7, the French "&"), a key that types a letter of a non-Latin layout (Russian "а")
  // by the Latin letter at its place, and every other key by what it types. Punctuation is no
  // digit: the British "@" on Shift+' stays apart from Shift+2.
  const std::optional<char> place =
      (modifiers & Qt::KeypadModifier) ? std::nullopt : platform::virtual_key_letter(native_scan_code);
  if (place && std::isdigit(static_cast<unsigned char>(*place)) != 0) return std::string(1, *place);
  if (place && non_latin_letter(key)) return std::string(1, *place);
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return std::string(1, static_cast<char>('a' + key - Qt::Key_A));
  if (key >= Qt::Key_0 && key <= Qt::Key_9) {
    // A digit typed away from the digit row (its place known) would share that row's name.
    if (native_scan_code != 0) return std::string(kUnsupportedKey);
    return std::string(1, static_cast<char>('0' + key - Qt::Key_0));
  }
  // Without the key's place (a key made up by a program rather than typed), a digit typed with
  // Shift arrives as its US symbol.
  if (native_scan_code == 0 && (modifiers & Qt::ShiftModifier)) {
    static constexpr std::pair<int, char> kShiftedDigits[] = {
        {Qt::Key_Exclam, '1'},      {Qt::Key_At, '2'},       {Qt::Key_NumberSign, '3'}, {Qt::Key_Dollar, '4'},
        {Qt::Key_Percent, '5'},     {Qt::Key_AsciiCircum, '6'}, {Qt::Key_Ampersand, '7'}, {Qt::Key_Asterisk, '8'},
        {Qt::Key_ParenLeft, '9'},   {Qt::Key_ParenRight, '0'},
    };
    for (const auto& [symbol, digit] : kShiftedDigits) {
      if (key == symbol) return std::string(1, digit);
    }
  }
  if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return "f" + std::to_string(key - Qt::Key_F1 + 1);
  switch (key) {
    case Qt::Key_Up: return "up";
    case Qt::Key_Down: return "down";
    case Qt::Key_Left: return "left";
    case Qt::Key_Right: return "right";
    case Qt::Key_Home: return "home";
    case Qt::Key_End: return "end";
    case Qt::Key_Return:
    case Qt::Key_Enter: return "enter";
    case Qt::Key_Space: return "space";
    case Qt::Key_Escape: return "escape";
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return "tab";
    case Qt::Key_Backspace: return "backspace";
    case Qt::Key_Delete: return "delete";
    case Qt::Key_Insert: return "insert";
    case Qt::Key_PageUp: return "pageup";
    case Qt::Key_PageDown: return "pagedown";
    case Qt::Key_Control: return "control";
    // AltGr is Ctrl+Alt on Windows: pressed alone it is a modifier like Alt.
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Mode_switch: return "alt";
    case Qt::Key_Shift: return "shift";
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R: return "meta";
    // Every other key gets a name that no key combination accepts, so that a capture says
    // the key is not allowed.
    default: return std::string(kUnsupportedKey);
  }
}

KeyStroke key_stroke(const QKeyEvent& event) {
  const Qt::KeyboardModifiers m = event.modifiers();
  // AltGr (the group switch of X11) arrives on Windows as Ctrl+Alt, and is named so.
  const bool alt_gr = (m & Qt::GroupSwitchModifier) != 0;
  return KeyStroke{key_name(event.key(), m, event.nativeScanCode()), (m & Qt::ControlModifier) != 0 || alt_gr,
                   (m & Qt::AltModifier) != 0 || alt_gr, (m & Qt::ShiftModifier) != 0,
                   (m & Qt::MetaModifier) != 0, event.isAutoRepeat()};
}

MainWindow::MainWindow(bool compact, QWidget* parent) : QWidget(parent) {
  setWindowTitle(QStringLiteral("MIRVAL Game"));
  setObjectName(QStringLiteral("main-window"));
  chrome_ = new WindowChrome(this);
  setMinimumSize(kCompactWidth, kCompactHeight);
  resize(compact ? kCompactWidth : kWindowWidth, compact ? kCompactHeight : kWindowHeight);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const PxPoint at = opening_position(px_rect(geometry()), px_rect(screen->availableGeometry()));
    move(at.x, at.y);
  }
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
}

void MainWindow::keep_reachable() {
  if ((windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) != 0) return;
  const QScreen* on = screen();
  if (on == nullptr) return;
  const QRect frame = frameGeometry();
  const PxPoint at = reachable_position(px_rect(frame), px_rect(on->availableGeometry()));
  if (at != PxPoint{frame.x(), frame.y()}) move(at.x, at.y);
}

void MainWindow::watch_screen(QScreen* screen) {
  for (const QMetaObject::Connection& connection : screen_watch_) disconnect(connection);
  screen_watch_.clear();
  if (screen == nullptr) return;
  screen_watch_.push_back(connect(screen, &QScreen::geometryChanged, this, [this] { keep_reachable(); }));
  screen_watch_.push_back(connect(screen, &QScreen::availableGeometryChanged, this, [this] { keep_reachable(); }));
}

void MainWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!screen_watched_ && windowHandle() != nullptr) {
    screen_watched_ = true;
    // A window the player drags onto another screen keeps its place; one whose screen went
    // away stands wherever it stood on it, outside the screen the toolkit gives it now.
    connect(windowHandle(), &QWindow::screenChanged, this, [this](QScreen* now) {
      watch_screen(now);
      if (now != nullptr && !frameGeometry().intersects(now->availableGeometry())) keep_reachable();
    });
    watch_screen(windowHandle()->screen());
  }
  keep_reachable();
}

void MainWindow::set_root(QWidget* root) {
  if (root_ != nullptr) root_->deleteLater();
  root_ = root;
  if (root_ != nullptr) layout()->addWidget(root_);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (close_handler_ && !close_handler_()) {
    event->ignore();
    return;
  }
  event->accept();
}

void MainWindow::paintEvent(QPaintEvent*) {
  // Queued: it runs once this frame has reached the screen.
  if (after_first_frame_) QTimer::singleShot(0, this, std::exchange(after_first_frame_, {}));
  // An opaque window has its colour already: the toolkit fills it from the palette before this
  // paint, and the mask cuts its corners.
  if (!testAttribute(Qt::WA_TranslucentBackground)) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(qcolor(color::kWindow));
  const bool square = (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) != 0;
  const qreal radius = square ? 0.0 : corner_ellipse(devicePixelRatioF()) / 2.0 / devicePixelRatioF();
  painter.drawRoundedRect(QRectF(rect()), radius, radius);
}

KeyObserver::KeyObserver(QWidget* window, std::function<bool(const KeyStroke&)> handler)
    : QObject(window), window_(window), handler_(std::move(handler)) {
  qApp->installEventFilter(this);
}

KeyObserver::~KeyObserver() {
  if (qApp != nullptr) qApp->removeEventFilter(this);
}

bool KeyObserver::eventFilter(QObject* watched, QEvent* event) {
  const bool override = event->type() == QEvent::ShortcutOverride;
  if (!override && event->type() != QEvent::KeyPress) return false;
  // A key goes first to the focused widget (to the window itself when nothing has focus) and
  // then up through its parents: only that first delivery counts, and only in this window.
  auto* widget = qobject_cast<QWidget*>(watched);
  if (widget == nullptr || widget->window() != window_ || !handler_) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  // A key the handler let through goes on to the parents; when the handler moved the focus
  // away (Escape does), a parent would look like the first delivery: it was decided already.
  if (delivered_ && delivered_->event == event && delivered_->type == event->type() &&
      delivered_->key == key->key() && delivered_->modifiers == key->modifiers()) {
    if (!delivered_->stop) return false;
    event->accept();
    return true;
  }
  const QWidget* focus = QApplication::focusWidget();
  if (widget != (focus != nullptr ? focus : window_)) return false;

  bool stop = false;
  if (override) {
    // Shortcuts are tried before the key press is delivered: the handler decides here, and a
    // key it stops is claimed so that no shortcut takes it and its press ends here too.
    stop = handler_(key_stroke(*key));
    pending_ = Pending{key->key(), key->modifiers(), stop};
  } else if (pending_ && pending_->key == key->key() && pending_->modifiers == key->modifiers()) {
    stop = pending_->stop;
    pending_.reset();
  } else {
    pending_.reset();
    stop = handler_(key_stroke(*key));
    // The handler gave a waiting input its focus (the input was drawn for it): the key it let
    // through is typed there rather than into the widget the toolkit picked before.
    QWidget* now = QApplication::focusWidget();
    if (!stop && now != nullptr && now != widget && now->window() == window_) {
      QKeyEvent moved(key->type(), key->key(), key->modifiers(), key->nativeScanCode(), key->nativeVirtualKey(),
                      key->nativeModifiers(), key->text(), key->isAutoRepeat(), key->count());
      delivered_ = Delivered{&moved, moved.type(), moved.key(), moved.modifiers(), false};
      QCoreApplication::sendEvent(now, &moved);
      delivered_.reset();
      event->accept();
      return true;
    }
  }
  delivered_ = Delivered{event, event->type(), key->key(), key->modifiers(), stop};
  // Forgotten once this delivery is over, so that a later key at the same address is new.
  QMetaObject::invokeMethod(this, [this] { delivered_.reset(); }, Qt::QueuedConnection);
  if (!stop) return false;
  event->accept();
  return true;
}

}  // namespace mirval::ui
