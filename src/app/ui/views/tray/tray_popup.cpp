/*
 * Builds, shows and places the popup that a click on the tray icon opens. The opener at the end
 * gathers content for each click, and open_tray_popup finds the screen, constructs the window,
 * then moves, shows and activates it. Inside the popup, content_.rows, rows_ and base_styles_
 * share one index, so highlight, pointer and keys all refer to a row by number. A click and the
 * Enter or Space key both end in activate_row, which closes the popup and leaves the action to a
 * later turn of the event loop.
 */
#include "app/ui/views/tray/tray_popup.h"

#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>
#include <limits>

#include "app/model/launcher.h"
#include "app/ui/chrome.h"
#include "app/ui/kit/box.h"
#include "app/ui/kit/kit.h"
#include "app/ui/theme.h"

namespace mirval::ui {
namespace {

// A full-width 9 px band with a 1 px line across its middle.
class Separator : public QWidget {
 public:
  Separator() { setFixedHeight(9); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // Row 4 of rows 0 to 8 leaves 4 px clear on either side.
    painter.fillRect(QRect(0, 4, width(), 1), qcolor(color::kBorder));
  }
};

// The arrow, Home and End names go on to tray_popup_selection as they are. A key without a name
// stays unhandled and goes to the base class.
std::optional<std::string> key_name(int key) {
  switch (key) {
    case Qt::Key_Up: return "up";
    case Qt::Key_Down: return "down";
    case Qt::Key_Home: return "home";
    case Qt::Key_End: return "end";
    case Qt::Key_Return:
    case Qt::Key_Enter: return "enter";
    case Qt::Key_Space: return "space";
    case Qt::Key_Escape: return "escape";
    default: return std::nullopt;
  }
}

bool is_exit(const app::TrayPopupRow& row) { return std::holds_alternative<app::TrayAction::Exit>(row.action.value); }
bool is_account(const app::TrayPopupRow& row) {
  return std::holds_alternative<app::TrayAction::LaunchAccount>(row.action.value);
}

}  // namespace

// The content is moved into content_, so the body must read the member and not the emptied
// parameter.
TrayPopup::TrayPopup(app::TrayPopupContent content, RunAction run_action)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      content_(std::move(content)),
      run_action_(std::move(run_action)) {
  // Closing also deletes the popup, so a pointer to it holds only until then.
  setAttribute(Qt::WA_DeleteOnClose);
  // show() leaves the active window alone; open_tray_popup activates the popup as a separate step
  // afterwards.
  setAttribute(Qt::WA_ShowWithoutActivating);
  setWindowTitle(QString::fromStdString(content_.title));
  setFocusPolicy(Qt::StrongFocus);
  setFixedSize(app::kTrayPopupWidth, content_.height);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  Box* card = inset_card();
  // Neither the card nor the rows take focus, so key presses arrive at the popup's own
  // keyPressEvent.
  card->setFocusPolicy(Qt::NoFocus);
  outer->addWidget(card);
  // The card's rounded corners: see-through where the desktop shows through windows;
  // elsewhere the popup is opaque in the card's colour and a mask cuts the corners off.
  if (translucency_shown()) {
    setAttribute(Qt::WA_TranslucentBackground);
  } else {
    QPalette fill = palette();
    fill.setColor(QPalette::Window, qcolor(card->box_style().fill));
    setPalette(fill);
    setAutoFillBackground(true);
    set_rounded_mask(this, card->box_style().radius);
  }
  card->row()->setContentsMargins(4, 4, 4, 4);
  auto* column_widget = new QWidget(card);
  card->row()->addWidget(column_widget);
  auto* column = new QVBoxLayout(column_widget);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  for (std::size_t i = 0; i < content_.rows.size(); ++i) {
    const app::TrayPopupRow& row = content_.rows[i];
    // True where a run of account rows begins; i == 0 is tested first so that rows[i - 1] is never
    // read out of range. With rows destination, account, account, exit, separators go before rows
    // 1 and 3, and the heading, if there is one, before row 1.
    const bool first_favourite = is_account(row) && (i == 0 || !is_account(content_.rows[i - 1]));
    if (is_exit(row) || first_favourite) column->addWidget(new Separator);
    if (first_favourite && content_.heading) {
      auto* heading = new QLabel(QString::fromStdString(*content_.heading));
      heading->setFixedHeight(24);
      heading->setContentsMargins(6, 0, 6, 0);
      heading->setFont(ui_font(12, 400));
      QPalette p = heading->palette();
      p.setColor(QPalette::WindowText, qcolor(color::kMutedText));
      heading->setPalette(p);
      column->addWidget(heading);
    }
    Box* item = menu_item(QStringLiteral("tray-row%1").arg(i), QString::fromStdString(row.label), is_exit(row));
    item->setFocusPolicy(Qt::NoFocus);
    // Taken before any highlight is applied, since select() returns rows to this style.
    base_styles_.push_back(item->box_style());
    item->row()->insertWidget(0, new BoxIcon(item, row.icon, 16), 0, Qt::AlignVCenter);
    item->installEventFilter(this);
    // The index is captured by value and stays right because the rows are not changed after
    // construction.
    connect(item, &QAbstractButton::clicked, this, [this, i] { activate_row(i); });
    column->addWidget(item);
    rows_.push_back(item);
  }
  column->addStretch(1);
}

void TrayPopup::select(std::optional<std::size_t> index) {
  if (index == selected_) return;
  selected_ = index;
  // Each row is restyled from its base, which clears the old highlight without a separate step.
  // Going from row 1 to row 2 gives row 1 its base fill back and row 2 the highlight. An empty
  // selection equals no index, so it clears them all.
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    BoxStyle style = base_styles_[i];
    if (selected_ == i) style.fill = is_exit(content_.rows[i]) ? color::kDanger : color::kMuted;
    rows_[i]->set_box_style(style);
  }
}

void TrayPopup::activate_row(std::size_t index) {
  if (index >= content_.rows.size()) return;
  // Both are copied out before close(), because the deferred call may run when the popup and its
  // members are already deleted. For the same reason the timer hangs on the application object:
  // with the popup as its context, the call would be dropped along with it.
  app::TrayAction action = content_.rows[index].action;
  RunAction run = run_action_;
  close();
  // The action runs once the popup is gone.
  QTimer::singleShot(0, qApp, [run = std::move(run), action = std::move(action)] {
    // Calling an empty std::function would throw.
    if (run) run(action);
  });
}

void TrayPopup::keyPressEvent(QKeyEvent* event) {
  const std::optional<std::string> key = key_name(event->key());
  if (!key) {
    QWidget::keyPressEvent(event);
    return;
  }
  event->accept();
  if (*key == "escape") {
    close();
  } else if (*key == "enter" || *key == "space") {
    // With nothing highlighted, Enter and Space choose the first row; in a popup without rows,
    // activate_row returns at its range check and the popup stays open.
    activate_row(selected_.value_or(0));
  } else {
    select(app::tray_popup_selection(*key, selected_, rows_.size()));
  }
}

// The popup is shown inactive, so losing activation counts only once was_active_ records that it
// had it. Without the flag, a change arriving before the first activation would close it at once.
void TrayPopup::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange) {
    if (isActiveWindow()) {
      was_active_ = true;
    } else if (was_active_) {
      close();
    }
  }
  QWidget::changeEvent(event);
}

bool TrayPopup::eventFilter(QObject* watched, QEvent* event) {
  // The pointer on a row takes over from the keyboard's highlight.
  if (event->type() == QEvent::Enter && selected_) select(std::nullopt);
  // The base filter returns false, so the row still receives the event.
  return QWidget::eventFilter(watched, event);
}

// Measures the distance from the point to each screen's rectangle in physical pixels, zero inside
// it, and keeps the smallest. On a tie the earlier screen stays, as the comparison is strict.
std::expected<PopupScreen, std::string> popup_screen_at(app::PhysicalPoint click) {
  const app::IntPoint at = app::native_menu_point(click);
  const QScreen* nearest = nullptr;
  double nearest_distance = std::numeric_limits<double>::infinity();
  for (const QScreen* screen : QGuiApplication::screens()) {
    const double scale = screen->devicePixelRatio();
    const QRect g = screen->geometry();
    const double left = g.left() * scale;
    const double top = g.top() * scale;
    const double right = left + g.width() * scale;
    const double bottom = top + g.height() * scale;
    // The right and bottom edges are exclusive. For a screen from 0 to 1920, x = 1919 gives 0 and
    // x = 1920 gives 1, so a point on a shared edge belongs to the neighbour alone.
    const double dx = at.x < left ? left - at.x : (at.x >= right ? at.x - right + 1 : 0);
    const double dy = at.y < top ? top - at.y : (at.y >= bottom ? at.y - bottom + 1 : 0);
    const double distance = std::hypot(dx, dy);
    if (distance < nearest_distance) {
      nearest = screen;
      nearest_distance = distance;
    }
  }
  if (nearest == nullptr) return std::unexpected(std::string("no screen shows the notification area"));
  const double scale = nearest->devicePixelRatio();
  // The work area leaves out space reserved by the system, such as a taskbar, while the search
  // above used the full geometry so that a click on the taskbar still finds its screen.
  const QRect work = nearest->availableGeometry();
  return PopupScreen{app::ScreenRect{static_cast<int>(std::lround(work.left() * scale)),
                                     static_cast<int>(std::lround(work.top() * scale)),
                                     static_cast<int>(std::lround(work.width() * scale)),
                                     static_cast<int>(std::lround(work.height() * scale))},
                     scale};
}

std::expected<TrayPopup*, std::string> open_tray_popup(app::TrayPopupContent content, app::PhysicalPoint click,
                                                       TrayPopup::RunAction run_action, const ScreenLookup& screens) {
  std::expected<PopupScreen, std::string> screen = screens(click);
  if (!screen) return std::unexpected(screen.error());
  // The height must be read here, before the next statement moves the content away.
  const app::LogicalPoint at = app::place_tray_popup(click, screen->work, screen->scale, content.height);
  auto* popup = new TrayPopup(std::move(content), std::move(run_action));
  popup->move(static_cast<int>(std::lround(at.x)), static_cast<int>(std::lround(at.y)));
  popup->show();
  // A failure is only reported; the popup is already shown and goes on without it.
  if (auto topmost = set_popup_topmost(popup); !topmost) {
    std::fprintf(stderr, "Tray popup position: %s\n", topmost.error().c_str());
  }
  popup->activateWindow();
  popup->setFocus();
  return popup;
}

app::QtTrayWindow::PopupOpener tray_popup_opener(std::weak_ptr<app::Launcher> launcher, QWidget* main_window,
                                                std::shared_ptr<app::TrayMenu> tray_menu, MenuItems menu_items,
                                                ScreenLookup screens) {
  // The opener may outlive the main window: QPointer turns null when the widget is destroyed, and
  // the weak pointer keeps the launcher from being held alive.
  QPointer<QWidget> window(main_window);
  return [launcher, window, tray_menu, menu_items, screens](app::PhysicalPoint at) -> std::expected<QWidget*, std::string> {
    const std::shared_ptr<app::Launcher> self = launcher.lock();
    if (self == nullptr || window == nullptr) return std::unexpected(std::string("the launcher is gone"));
    // Gathered anew at each click, so the language, item texts and favourites are those of the
    // moment.
    app::TrayPopupContent content =
        app::tray_popup_content(self->language, menu_items(), tray_menu->account_item_ids()->snapshot());
    // Runs after the popup has closed, so it captures the guarded window and the weak launcher
    // instead of self, which would keep the launcher alive as long as the popup holds the action.
    auto run = [launcher, window](const app::TrayAction& action) {
      app::QtTrayWindow side(window, nullptr);
      app::run_tray_action(action, side, launcher);
    };
    std::expected<TrayPopup*, std::string> popup = open_tray_popup(std::move(content), at, run, screens);
    if (!popup) return std::unexpected(popup.error());
    return *popup;
  };
}

}  // namespace mirval::ui
