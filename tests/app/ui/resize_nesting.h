#pragma once

// How deep the resizes of some widgets nest in one another: each resize of a watched widget
// is delivered from inside this filter, so the filter knows when its handling ends, counts
// the resizes that start before it ended, and the resizes made in all. A resize nested
// deeper than `limit` is dropped, so that a widget that resizes itself from inside its own
// resize shows as a depth past the limit instead of running the stack out.

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QWidget>

#include <algorithm>
#include <initializer_list>

namespace mirval::ui::test {

class ResizeNesting : public QObject {
 public:
  ResizeNesting(std::initializer_list<QWidget*> watched, int limit) : limit_(limit) {
    for (QWidget* widget : watched) widget->installEventFilter(this);
  }

  // The deepest nesting and the count of resizes since the last reset.
  int deepest() const { return deepest_; }
  int resizes() const { return resizes_; }
  void reset() {
    deepest_ = 0;
    resizes_ = 0;
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Resize || event == delivering_) return false;
    ++resizes_;
    deepest_ = std::max(deepest_, depth_ + 1);
    if (depth_ >= limit_) return true;
    QEvent* const outer = delivering_;
    delivering_ = event;
    ++depth_;
    QCoreApplication::sendEvent(watched, event);
    --depth_;
    delivering_ = outer;
    return true;
  }

 private:
  int limit_;
  int depth_ = 0;
  int deepest_ = 0;
  int resizes_ = 0;
  QEvent* delivering_ = nullptr;
};

}  // namespace mirval::ui::test
