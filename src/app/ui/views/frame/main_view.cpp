/*
 * Assembles the main window's content: a rail, and beside it a column with the header over a stack
 * of pages. Each render passes the launcher's state to the background, rail, header, current page
 * and the overlays that state calls for, and builds a page the first time it is shown. Background,
 * toast and prompts sit in no layout, so place_overlays sets their geometry and stacking after a
 * render and on resizes. A changed width leads to a fresh render from the event loop, because the
 * page measures depend on it.
 */
#include "app/ui/views/frame/main_view.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <utility>

#include "app/model/launcher.h"
#include "app/ui/theme.h"
#include "app/ui/views/accounts/accounts_page.h"
#include "app/ui/views/frame/header.h"
#include "app/ui/views/frame/rail.h"
#include "app/ui/views/frame/toast.h"
#include "app/ui/views/home/home_page.h"
#include "app/ui/views/prompts/prompts.h"
#include "app/ui/views/settings/settings_page.h"
#include "app/ui/views/updates/game_updates_page.h"

namespace mirval::ui {

using app::Launcher;
using app::LauncherPage;

namespace {

// The view of each page.
ModelView* make_page(const std::weak_ptr<Launcher>& launcher, LauncherPage page) {
  switch (page) {
    case LauncherPage::Home: return new HomePage(launcher);
    case LauncherPage::GameUpdates: return new GameUpdatesPage(launcher);
    case LauncherPage::Settings: return new SettingsPage(launcher);
    case LauncherPage::Accounts: return new AccountsPage(launcher);
  }
  // A new LauncherPage value needs its own case above, since reaching this point is undefined
  // behaviour.
  std::unreachable();
}

}  // namespace

MainView::MainView(std::weak_ptr<Launcher> launcher, QWidget* parent)
    : ModelView(launcher, parent),
      background_(new HomeBackground(this)),
      rail_(new RailView(launcher, this)),
      column_(new QWidget(this)),
      header_(new HeaderView(launcher, column_)),
      stack_(new QStackedLayout),
      toast_(new UpdateToast(launcher, column_)),
      restart_(new RestartPrompt(launcher, this)),
      folder_(new FolderPrompt(launcher, this)) {
  setObjectName(QStringLiteral("main-view"));
  auto* root = new QHBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  root->addWidget(rail_);
  root->addWidget(column_, 1);
  column_->setObjectName(QStringLiteral("main-column"));
  column_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  column_->installEventFilter(this);
  // The toast is placed by its size, known once its new elements are shown and laid out.
  toast_->installEventFilter(this);
  auto* column = new QVBoxLayout(column_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(header_);
  column->addLayout(stack_, 1);
  // Every page gets its empty slot now, so that render can set margins on a slot whose page is not
  // built yet.
  for (LauncherPage page : {LauncherPage::Home, LauncherPage::GameUpdates, LauncherPage::Accounts, LauncherPage::Settings}) {
    auto* slot = new QWidget(column_);
    slot->setObjectName(page == LauncherPage::Home ? QStringLiteral("home-slot") : QStringLiteral("page-content"));
    auto* slot_layout = new QVBoxLayout(slot);
    slot_layout->setContentsMargins(0, 0, 0, 0);
    slots_[index(page)] = slot;
    stack_->addWidget(slot);
  }
  // The window opens on the home page; the others are built when first shown.
  install_page(LauncherPage::Home, make_page(launcher, LauncherPage::Home));
  toast_->hide();
  restart_->hide();
  folder_->hide();
  background_->lower();
}

void MainView::install_page(LauncherPage slot, ModelView* page) {
  QWidget* holder = slots_[index(slot)];
  if (ModelView* old = pages_[index(slot)]) {
    old->hide();
    old->setParent(nullptr);
    // Deletion waits for the event loop, so a handler of the old page that is still on the call
    // stack does not return into a destroyed object.
    old->deleteLater();
  }
  pages_[index(slot)] = page;
  page->set_overlay_host(this);
  page->setParent(holder);
  holder->layout()->addWidget(page);
  // Changing a widget's parent hides it, so the page has to be shown explicitly.
  page->show();
}

void MainView::render(const Launcher& model) {
  // Noted before anything else, so that resizeEvent can tell whether this render already used the
  // current width.
  rendered_width_ = width();
  const LauncherPage page = model.ui.page;
  const MainLayout main = layout();
  background_->setVisible(page == LauncherPage::Home);
  background_->render(model);
  rail_->render(model);
  header_->render(model);
  for (LauncherPage other : {LauncherPage::GameUpdates, LauncherPage::Accounts, LauncherPage::Settings}) {
    // Home is left out and keeps the zero margins its slot got in the constructor.
    slots_[index(other)]->layout()->setContentsMargins(main.gutter, kPageTopPadding, main.gutter, rem(1.5));
  }
  if (pages_[index(page)] == nullptr) install_page(page, make_page(weak_launcher(), page));
  // The cast gives null until Settings is first opened. The measures go in before the page's own
  // render further down.
  if (auto* settings = dynamic_cast<SettingsPage*>(pages_[index(LauncherPage::Settings)])) {
    settings->set_main_layout(main);
  }
  // A page's dialogs and menus go with the page, whatever switched it.
  for (LauncherPage other : {LauncherPage::Home, LauncherPage::GameUpdates, LauncherPage::Accounts, LauncherPage::Settings}) {
    // This runs on every render, not only on a switch, so leave() must stand repeated calls on a
    // page that is already hidden.
    if (other != page && pages_[index(other)] != nullptr) pages_[index(other)]->leave();
  }
  stack_->setCurrentWidget(slots_[index(page)]);
  pages_[index(page)]->render(model);

  // Each overlay is rendered before it becomes visible, and placing comes last because it reads
  // the toast's size hint, which the new content may change.
  const bool toast = model.feed.toast_deadline.has_value();
  if (toast) toast_->render(model);
  toast_->setVisible(toast);
  if (model.update_prompt_open) restart_->render(model);
  restart_->setVisible(model.update_prompt_open);
  if (model.pending_folder) folder_->render(model);
  folder_->setVisible(model.pending_folder.has_value());
  place_overlays();
}

void MainView::place_overlays() {
  background_->setGeometry(rect());
  background_->lower();
  const QSize toast_size = toast_->sizeHint();
  // The position counts back from the column's right edge, so a wider toast grows to the left.
  toast_->setGeometry(column_->width() - UpdateToast::kRight - toast_size.width(), UpdateToast::kTop,
                      toast_size.width(), toast_size.height());
  toast_->raise();
  restart_->setGeometry(rect());
  restart_->raise();
  folder_->setGeometry(rect());
  // Raising works among siblings: the toast rises above the pages inside the column, the prompts
  // above the whole column. The folder prompt is raised last and so covers the restart prompt when
  // both are open.
  folder_->raise();
}

void MainView::rerender() {
  if (std::shared_ptr<Launcher> model = launcher()) render(*model);
}

void MainView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(qcolor(rgb(0x101014)));
  // The corners are square when the window fills the screen; otherwise the area outside the 12 px
  // arcs stays unpainted.
  const qreal radius = window()->isMaximized() || window()->isFullScreen() ? 0 : 12;
  painter.drawRoundedRect(QRectF(rect()), radius, radius);
}

void MainView::resizeEvent(QResizeEvent* event) {
  ModelView::resizeEvent(event);
  place_overlays();
  // The width decides the gutters, the hero size and the dialogs' widths. The render runs
  // from the event loop: a resize comes while Qt walks the children (showing the window,
  // laying it out), and a render replaces some of them.
  if (width() != rendered_width_ && !rerender_queued_) {
    // The flag folds a burst of resizes into one render: 900 to 950 to 1000 queues a single call,
    // which uses 1000.
    rerender_queued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
          rerender_queued_ = false;
          // Checked again because the width may have returned to the rendered one, or another
          // render may have run, before this call came up.
          if (width() != rendered_width_) rerender();
        },
        Qt::QueuedConnection);
  }
}

bool MainView::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == column_ && event->type() == QEvent::Resize) ||
      (watched == toast_ && event->type() == QEvent::LayoutRequest)) {
    place_overlays();
  }
  return ModelView::eventFilter(watched, event);
}

}  // namespace mirval::ui
