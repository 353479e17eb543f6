#include "app/ui/kit/flow_layout.h"

#include <QWidget>

namespace mirval::ui {

FlowLayout::FlowLayout(QWidget* parent, int spacing, int line_spacing, bool wrap)
    : QLayout(parent), spacing_(spacing), line_spacing_(line_spacing), wrap_(wrap) {
  setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.push_back(item); }
int FlowLayout::count() const { return static_cast<int>(items_.size()); }
QLayoutItem* FlowLayout::itemAt(int index) const {
  return index >= 0 && index < items_.size() ? items_[index] : nullptr;
}
QLayoutItem* FlowLayout::takeAt(int index) {
  return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}
Qt::Orientations FlowLayout::expandingDirections() const { return {}; }
bool FlowLayout::hasHeightForWidth() const { return wrap_; }
int FlowLayout::heightForWidth(int width) const {
  const QMargins m = contentsMargins();
  return arrange(QRect(0, 0, width - m.left() - m.right(), 0), false) + m.top() + m.bottom();
}

QSize FlowLayout::sizeHint() const {
  int width = 0;
  int height = 0;
  for (const QLayoutItem* item : items_) {
    const QSize hint = item->sizeHint();
    width += hint.width() + (width > 0 ? spacing_ : 0);
    height = qMax(height, hint.height());
  }
  const QMargins m = contentsMargins();
  return QSize(width + m.left() + m.right(), height + m.top() + m.bottom());
}

QSize FlowLayout::minimumSize() const {
  if (!wrap_) return sizeHint();
  QSize size;
  for (const QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
  const QMargins m = contentsMargins();
  return size.grownBy(m);
}

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  arrange(rect.marginsRemoved(contentsMargins()), true);
}

int FlowLayout::arrange(const QRect& rect, bool apply) const {
  // Lines first, so that each child can be centred within its line's height.
  struct Line {
    int first = 0;
    int end = 0;
    int height = 0;
  };
  QList<Line> lines;
  Line line;
  // A child that asks to expand sideways (a search box) enters its line at its minimum width
  // and then shares the width its line leaves free with the line's other such children.
  const auto grows = [](const QLayoutItem* item) {
    return item->widget() != nullptr && (item->widget()->sizePolicy().expandingDirections() & Qt::Horizontal) != 0;
  };
  // A child of a wrapping row is at most as wide as the row; a longer one is cut by its own
  // elision instead of running past the row's edge.
  const auto size_of = [&](const QLayoutItem* item) {
    QSize hint = item->sizeHint();
    if (grows(item)) hint.setWidth(item->minimumSize().width());
    if (wrap_ && rect.width() > 0) hint.setWidth(qMin(hint.width(), rect.width()));
    return hint;
  };
  int x = 0;
  for (int i = 0; i < items_.size(); ++i) {
    const QSize hint = size_of(items_[i]);
    const int next = x + (i > line.first ? spacing_ : 0);
    if (wrap_ && i > line.first && next + hint.width() > rect.width()) {
      line.end = i;
      lines.push_back(line);
      line = Line{i, i, 0};
      x = 0;
    } else {
      x = next;
    }
    x += hint.width();
    line.height = qMax(line.height, hint.height());
  }
  line.end = static_cast<int>(items_.size());
  if (line.end > line.first) lines.push_back(line);

  int y = rect.y();
  for (const Line& l : lines) {
    int width = 0;
    int growing = 0;
    for (int i = l.first; i < l.end; ++i) {
      width += size_of(items_[i]).width() + (i > l.first ? spacing_ : 0);
      if (grows(items_[i])) ++growing;
    }
    int free = qMax(0, rect.width() - width);
    int left = rect.x();
    if (growing == 0 && to_end_) left += free;
    for (int i = l.first; i < l.end; ++i) {
      QSize hint = size_of(items_[i]);
      if (grows(items_[i]) && growing > 0) {
        const int share = free / growing--;
        free -= share;
        hint.setWidth(qMin(hint.width() + share, items_[i]->maximumSize().width()));
      }
      if (apply) {
        items_[i]->setGeometry(
            QRect(QPoint(left, y + (l.height - hint.height()) / 2), hint));
      }
      left += hint.width() + spacing_;
    }
    y += l.height + line_spacing_;
  }
  return lines.isEmpty() ? 0 : y - line_spacing_ - rect.y();
}

}  // namespace mirval::ui
