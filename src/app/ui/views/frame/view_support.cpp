#include "app/ui/views/frame/view_support.h"

#include "app/ui/views/frame/show_rebuilt.h"
#include "app/ui/views/frame/rebuild_keys.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLayout>

#include "app/ui/theme.h"

namespace mirval::ui {

void clear_widget(QWidget* widget) {
  hold_keys_over_rebuild(widget, widget);
  const QList<QWidget*> children = widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  for (QWidget* child : children) {
    child->hide();
    child->setParent(nullptr);
    child->deleteLater();
  }
  delete widget->layout();
}

void show_rebuilt(QWidget* widget) {
  if (!widget->isVisible()) return;
  for (QWidget* child : widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    const bool hidden_on_purpose = child->isHidden() && child->testAttribute(Qt::WA_WState_ExplicitShowHide);
    if (!child->isWindow() && !hidden_on_purpose) child->show();
  }
  lay_out_now(widget);
  hand_keys_on(widget);
}

void lay_out_now(QWidget* widget) {
  if (!widget->isVisible()) return;
  // Lay out the widget, then each ancestor whose layout that changed, up to the window: the
  // layout requests the toolkit would deliver after the next paint are delivered now.
  if (QLayout* layout = widget->layout()) layout->activate();
  for (QWidget* outer = widget->parentWidget(); outer != nullptr; outer = outer->parentWidget()) {
    QCoreApplication::sendPostedEvents(outer, QEvent::LayoutRequest);
    if (outer->isWindow()) break;
  }
}

BoxStyle variant_style(ButtonVariant variant) {
  std::unique_ptr<Box> sample(button(QString(), QString(), variant, true));
  return sample->box_style();
}

Box* sized_button(const QString& id, const QString& label, ButtonVariant variant, bool enabled, int text_size,
                  int line_height) {
  Box* box = button(id, QString(), variant, enabled);
  box->row()->addWidget(new BoxLabel(box, label, ui_font(text_size, 500), line_height, false));
  return box;
}

}  // namespace mirval::ui
