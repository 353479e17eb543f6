/*
 * Builds the strip above the pages: a drag surface with the title, then the buttons for accounts,
 * minimising and closing. Each render first hands the layout check the current height, then
 * compares a key of its inputs with the key last built, and replaces all the children only when
 * the two differ. Clicks run on the launcher, through the functions of main_actions or straight to
 * its exit request.
 */
#include "app/ui/views/frame/header.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QWindow>

#include "app/model/launcher.h"
#include "app/ui/kit/kit.h"
#include "app/ui/layout_check/attach.h"
#include "app/ui/theme.h"
#include "app/ui/views/frame/main_actions.h"
#include "app/ui/views/frame/main_layout.h"
#include "app/ui/views/frame/text.h"
#include "app/ui/views/frame/tooltips.h"
#include "app/ui/views/frame/show_rebuilt.h"
#include "app/ui/views/frame/view_support.h"

namespace mirval::ui {
namespace {

using app::Launcher;

// The window's caption: pressing and dragging here moves the window.
class DragArea : public QWidget {
 public:
  explicit DragArea(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("window-drag")); }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) {
      // The window system carries the move from here on, so no mouse-move handling is needed.
      // Without a native handle the press is just swallowed.
      if (QWindow* handle = window()->windowHandle()) handle->startSystemMove();
      return;
    }
    QWidget::mousePressEvent(event);
  }
};

}  // namespace

HeaderView::HeaderView(std::weak_ptr<Launcher> launcher, QWidget* parent) : ModelView(std::move(launcher), parent) {
  setObjectName(QStringLiteral("header"));
}

void HeaderView::render(const Launcher& model) {
  const bool home = model.ui.page == app::LauncherPage::Home;
  const int gutter = main_layout_of(this).gutter;
  const int height = home ? kHeaderHeight : kSecondaryHeaderHeight;
  // Children: the drag area, then the accounts, minimize and close buttons.
  layout_check::set_layout_check(this, model.ui.check_layout, [height](const layout_check::Frame& frame) {
    return layout_check::check_window_header(frame.children, static_cast<float>(height));
  });
  // Whatever the build below reads must be in this key, or the header keeps stale widgets. Home
  // with a 48 px gutter ends in "/1/48"; the height follows from the page and needs no part.
  const QString key = QStringLiteral("%1/%2/%3").arg(static_cast<int>(model.language)).arg(home).arg(gutter);
  if (key == built_) return;
  built_ = key;
  // Qt does not accept a second layout on a widget that still has one, so the old row goes first.
  clear_widget(this);

  setFixedHeight(height);
  const Qt::Alignment items = home ? Qt::AlignVCenter : Qt::AlignBottom;
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, rem(1), 0);
  row->setSpacing(0);

  auto* drag = new DragArea(this);
  drag->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
  auto* drag_row = new QHBoxLayout(drag);
  // The top margin is 0 on Home and 64 - 48 = 16 elsewhere, which centres the title at 16 + 32 / 2
  // = 32 px, the same as 64 / 2 on Home.
  drag_row->setContentsMargins(gutter, kHeaderHeight - height, 0, 0);
  auto* title = new TextLine(QStringLiteral("window-title"), ui_font(14, 600), 21, qcolor(color::kText), true, drag);
  title->set_text(QStringLiteral("MIRVAL Game"));
  drag_row->addWidget(title, 1, Qt::AlignVCenter);
  row->addWidget(drag, 1);

  Box* accounts = button(QStringLiteral("header-accounts"), pick(model.language, "Мои аккаунты", "My accounts"),
                         ButtonVariant::Subtle, true);
  accounts->row()->addWidget(new BoxIcon(accounts, "user", 17), 0, Qt::AlignVCenter);
  on_click(accounts, launcher(), [](Launcher& l) { header_accounts(l); });
  row->addWidget(accounts, 0, items);

  Box* minimize = icon_button(QStringLiteral("minimize"), "minus", ButtonVariant::Subtle);
  fixed_tooltip(minimize, TooltipKind::Minimize, model.language);
  on_click(minimize, launcher(), [this](Launcher& l) { hide_to_tray(l, window()); });
  row->addSpacing(rem(0.5));
  row->addWidget(minimize, 0, items);

  Box* close = icon_button(QStringLiteral("close"), "close", ButtonVariant::DangerSubtle);
  fixed_tooltip(close, TooltipKind::Close, model.language);
  on_click(close, launcher(), [](Launcher& l) { l.request_exit(); });
  row->addSpacing(rem(0.25));
  row->addWidget(close, 0, items);
  show_rebuilt(this);
}

}  // namespace mirval::ui
