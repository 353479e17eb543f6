/*
 * Runs a layout check on a widget just before it paints. Attaching gives the element a Hook child
 * that filters its events; on a paint the Hook measures the children and the window into a new
 * Frame and hands it to the check. A failure goes to stop_on_failure, which does not return, so
 * code after a run can count on the check having passed.
 */
#include "app/ui/layout_check/attach.h"

#include <QEvent>
#include <QFontInfo>
#include <QLayout>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace mirval::ui::layout_check {
namespace {

constexpr const char* kHookName = "mirval-layout-check";

void collect(QLayout* layout, std::vector<QWidget*>& out) {
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (QWidget* widget = item->widget()) {
      if (!widget->isHidden()) out.push_back(widget);
    } else if (QLayout* inner = item->layout()) {
      collect(inner, out);
    }
  }
}

// The check of one element, run before each of its paints.
class Hook final : public QObject {
 public:
  // The element is the Hook's parent, so the Hook is deleted with it and does not outlive
  // element_.
  Hook(QWidget* element, Check check, ChildList children)
      : QObject(element), element_(element), check_(std::move(check)), children_(std::move(children)) {
    setObjectName(QString::fromLatin1(kHookName));
    element->installEventFilter(this);
  }

  void run() {
    Frame frame;
    frame.element = element_;
    const std::vector<QWidget*> widgets = children_ ? children_(element_) : layout_children(element_);
    frame.children.reserve(widgets.size());
    for (const QWidget* widget : widgets) frame.children.push_back(window_bounds(widget));
    const QWidget* window = element_->window();
    frame.viewport = Viewport{static_cast<float>(window->width()), static_cast<float>(window->height())};
    // QFontInfo gives a pixel size even when the font was set in points, where QFont's own
    // pixelSize is -1.
    frame.rem = static_cast<float>(QFontInfo(window->font()).pixelSize());
    if (Outcome failure = check_(frame)) stop_on_failure(*failure);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == element_ && event->type() == QEvent::Paint) run();
    return false;
  }

 private:
  QWidget* element_;
  Check check_;
  ChildList children_;
};

// Only direct children are searched, so the hook of a nested element is not taken for this one's.
// Hook declares no meta-object of its own, so the name, not the type, picks it out.
Hook* hook_of(QWidget* element) {
  return element->findChild<Hook*>(QString::fromLatin1(kHookName), Qt::FindDirectChildrenOnly);
}

}  // namespace

std::vector<QWidget*> layout_children(QWidget* element) {
  std::vector<QWidget*> out;
  if (QLayout* layout = element->layout()) {
    collect(layout, out);
    return out;
  }
  for (QObject* child : element->children()) {
    auto* widget = qobject_cast<QWidget*>(child);
    // Dialogs and popups parented to the element are windows of their own and take no part in its
    // layout.
    if (widget != nullptr && !widget->isWindow() && !widget->isHidden()) out.push_back(widget);
  }
  return out;
}

Rect window_bounds(const QWidget* widget) {
  const QPoint origin = widget->mapTo(widget->window(), QPoint(0, 0));
  return Rect{static_cast<float>(origin.x()), static_cast<float>(origin.y()), static_cast<float>(widget->width()),
              static_cast<float>(widget->height())};
}

void attach_layout_check(QWidget* element, Check check, ChildList children) {
  detach_layout_check(element);
  new Hook(element, std::move(check), std::move(children));
}

// Deleting null does nothing, and Qt drops a deleted Hook from the element's event filters.
void detach_layout_check(QWidget* element) { delete hook_of(element); }

void set_layout_check(QWidget* element, bool enabled, Check check, ChildList children) {
  if (enabled) {
    attach_layout_check(element, std::move(check), std::move(children));
  } else {
    detach_layout_check(element);
  }
}

bool run_layout_check(QWidget* element) {
  Hook* hook = hook_of(element);
  if (hook == nullptr) return false;
  hook->run();
  return true;
}

std::string failure_text(const Failure& failure) {
  return fmt::format("{}\n  at {}:{}:{}", failure.message, failure.where.file_name(), failure.where.line(),
                     failure.where.column());
}

void stop_on_failure(const Failure& failure) {
  const std::string text = failure_text(failure) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  // _Exit need not flush open streams, so the text is flushed first.
  std::fflush(stderr);
  std::_Exit(kFailureStatus);
}

}  // namespace mirval::ui::layout_check
