#include "app/ui/views/frame/rebuild_keys.h"

#include <QVariant>
#include <QWidget>

#include <utility>

namespace mirval::ui {
namespace {

// The name of the control whose keys wait on a host, kept on the host.
constexpr char kWaitingFor[] = "mirval-keys-wait-for";

bool g_moving = false;

// The control stands in the host as rebuilt: neither it nor a widget between them was hidden
// (a part taken down is hidden until its deletion; new parts not shown yet count).
bool stands_in(const QWidget* control, const QWidget* host) {
  for (const QWidget* w = control; w != nullptr && w != host; w = w->parentWidget()) {
    if (w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide)) return false;
  }
  return true;
}

// Gives `to` the keys as part of a rebuild.
void move_keys(QWidget* to) {
  const bool was = std::exchange(g_moving, true);
  to->setFocus(Qt::OtherFocusReason);
  g_moving = was;
}

}  // namespace

void hold_keys_over_rebuild(QWidget* host, const QWidget* old) {
  if (host == nullptr || old == nullptr) return;
  // The window's own record of who has its keys, which also holds while it is not active.
  QWidget* keys = host->window()->focusWidget();
  if (keys == nullptr || keys == host || (keys != old && !old->isAncestorOf(keys))) return;
  if (!host->isVisible() || !host->isEnabled()) return;
  host->setProperty(kWaitingFor, keys->objectName());
  move_keys(host);
}

void hand_keys_on(QWidget* host) {
  const QVariant name = host->property(kWaitingFor);
  if (!name.isValid()) return;
  if (host->window()->focusWidget() != host) {
    // The player moved them meanwhile.
    host->setProperty(kWaitingFor, QVariant());
    return;
  }
  for (QWidget* control : host->findChildren<QWidget*>(name.toString())) {
    if (!stands_in(control, host) || !control->isEnabled() || (control->focusPolicy() & Qt::TabFocus) != Qt::TabFocus) {
      continue;
    }
    host->setProperty(kWaitingFor, QVariant());
    move_keys(control);
    return;
  }
}

bool keys_moving_over_rebuild() { return g_moving; }

}  // namespace mirval::ui
