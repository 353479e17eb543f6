#include "app/ui/views/accounts/account_row_list.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <utility>

namespace mirval::ui::accounts_view {

namespace {

// The height an entry of a shape no entry has been measured in yet stands at: about one row
// with its 0.75 rem paddings and 32 px buttons. It only decides how many widgets the first
// pass builds; every built widget is measured.
constexpr int kFirstGuess = 56;

}  // namespace

AccountRowList::AccountRowList(QScrollArea* area, LookOf look_of, Build build)
    : area_(area), look_of_(std::move(look_of)), build_(std::move(build)) {
  setObjectName(QStringLiteral("account-row-list"));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // Scrolling, by the wheel, the keys or the bar dragged, brings rows into the band and
  // takes others out of it before the next paint.
  QObject::connect(area_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { place(true); });
  area_->viewport()->installEventFilter(this);
}

void AccountRowList::show_entries(std::vector<Entry> entries, std::optional<std::string> pinned) {
  if (std::ranges::equal(entries, shown_, {}, &Entry::key, &Shown::key)) {
    // The same entries in the same order (an account saved, a menu opened): every entry keeps
    // its place and its widget, and one that changed its shape is measured again.
    for (std::size_t i = 0; i < shown_.size(); ++i) {
      Shown& s = shown_[i];
      if (s.shape == entries[i].shape) continue;
      s.shape = entries[i].shape;
      s.measured = -1;
    }
  } else {
    std::vector<Shown> next(entries.size());
    std::vector<char> kept(shown_.size(), 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      Shown& s = next[i];
      s.key = std::move(entries[i].key);
      s.shape = entries[i].shape;
      const auto found = index_.find(s.key);
      if (found == index_.end()) continue;
      kept[found->second] = 1;
      Shown& before = shown_[found->second];
      if (before.shape == s.shape) s.measured = before.measured;
      s.widget = std::exchange(before.widget, nullptr);
      s.look = std::move(before.look);
    }
    // The index keeps the entries that stay (a star moves one, a delete takes one away) and
    // only learns their new places.
    for (std::size_t i = 0; i < shown_.size(); ++i) {
      if (kept[i] == 0) index_.erase(shown_[i].key);
      drop(shown_[i]);
    }
    shown_ = std::move(next);
    for (std::size_t i = 0; i < shown_.size(); ++i) index_.insert_or_assign(shown_[i].key, i);
  }
  pinned_ = std::move(pinned);
  // A kept widget that would now be drawn otherwise goes; one is built again if its entry is
  // in the band. Only the band's few widgets are asked.
  for (std::size_t i = 0; i < shown_.size(); ++i) {
    Shown& s = shown_[i];
    if (s.widget != nullptr && look_of_(i) != s.look) drop(s);
  }
  place(false);
}

QWidget* AccountRowList::widget_of(std::string_view key) const {
  const auto found = index_.find(std::string(key));
  return found == index_.end() ? nullptr : shown_[found->second].widget.data();
}

std::vector<QWidget*> AccountRowList::widgets() const {
  std::vector<QWidget*> out;
  for (const Shown& s : shown_) {
    if (s.widget != nullptr) out.push_back(s.widget);
  }
  return out;
}

std::optional<int> AccountRowList::top_of(std::string_view key) const {
  const auto found = index_.find(std::string(key));
  if (found == index_.end() || found->second >= tops_.size()) return std::nullopt;
  return tops_[found->second];
}

int AccountRowList::height_of(const Shown& s) const {
  if (s.measured >= 0) return s.measured;
  if (const auto found = shape_height_.find(s.shape); found != shape_height_.end()) return found->second;
  if (const auto found = shape_height_.find(0); found != shape_height_.end()) return found->second;
  return kFirstGuess;
}

int AccountRowList::measure(QWidget* widget) const {
  widget->ensurePolished();
  // As a box layout would size the widget at the list's width, asked of the widget itself: a
  // layout item counts a widget not shown yet (one just built) as empty.
  int height = widget->hasHeightForWidth() ? widget->heightForWidth(width()) : -1;
  if (height < 0) height = widget->sizeHint().expandedTo(widget->minimumSizeHint()).height();
  return std::clamp(height, widget->minimumHeight(), widget->maximumHeight());
}

void AccountRowList::drop(Shown& s) {
  if (s.widget == nullptr) return;
  // Deleted once control is back in the event loop: the toolkit may still be delivering an
  // event to it (the click that changed the list, a scroll under the pointer).
  QWidget* widget = s.widget;
  widget->hide();
  widget->setParent(nullptr);
  widget->deleteLater();
  s.widget = nullptr;
  s.look.clear();
}

void AccountRowList::place(bool keep_view) {
  if (placing_) return;
  placing_ = true;
  const std::size_t count = shown_.size();
  const auto sum_tops = [&] {
    tops_.resize(count + 1);
    int y = 0;
    for (std::size_t i = 0; i < count; ++i) {
      tops_[i] = y;
      y += height_of(shown_[i]);
    }
    tops_[count] = y;
  };
  // The first entry whose bottom lies below `y`.
  const auto entry_at = [&](int y) {
    return static_cast<std::size_t>(std::upper_bound(tops_.begin() + 1, tops_.end(), y) - (tops_.begin() + 1));
  };
  QWidget* viewport = area_->viewport();
  const auto view_top = [&] { return -mapTo(viewport, QPoint(0, 0)).y(); };
  const int view_height = std::max(viewport->height(), 1);
  sum_tops();

  // What the player sees is held by the first entry in view and its distance from the top.
  std::optional<std::size_t> anchor;
  int anchor_top = 0;
  if (keep_view && count > 0) {
    if (const std::size_t at = entry_at(view_top()); at < count) {
      anchor = at;
      anchor_top = tops_[at];
    }
  }

  QWidget* focused = QApplication::focusWidget();
  if (focused != nullptr && !isAncestorOf(focused)) focused = nullptr;
  std::vector<char> wanted(count, 0);
  // A widget built or measured anew may stand otherwise than its estimate, which moves the
  // band: a few passes settle it (each builds only what the last one's heights left out).
  for (int pass = 0; pass < 4; ++pass) {
    std::ranges::fill(wanted, 0);
    const int top = view_top();
    const std::size_t first = entry_at(top - view_height);
    const auto last = static_cast<std::size_t>(
        std::lower_bound(tops_.begin(), tops_.begin() + static_cast<std::ptrdiff_t>(count), top + 2 * view_height) -
        tops_.begin());
    for (std::size_t i = first; i < last; ++i) wanted[i] = 1;
    if (pinned_) {
      if (const auto found = index_.find(*pinned_); found != index_.end()) wanted[found->second] = 1;
    }
    // The row that holds the keyboard focus keeps it wherever the view goes.
    if (focused != nullptr) {
      for (std::size_t i = 0; i < count; ++i) {
        if (shown_[i].widget != nullptr && shown_[i].widget->isAncestorOf(focused)) wanted[i] = 1;
      }
    }
    bool heights_changed = false;
    for (std::size_t i = 0; i < count; ++i) {
      if (wanted[i] == 0) continue;
      Shown& s = shown_[i];
      if (s.widget == nullptr) {
        std::string look = look_of_(i);
        QWidget* widget = build_(i);
        if (widget == nullptr) continue;
        ++built_;
        widget->setParent(this);
        s.widget = widget;
        s.look = std::move(look);
      }
      if (width() <= 0) continue;
      const int height = measure(s.widget);
      if (height != s.measured) {
        s.measured = height;
        if (height > 0) shape_height_[s.shape] = height;
        heights_changed = true;
      }
    }
    if (!heights_changed) break;
    sum_tops();
  }

  for (std::size_t i = 0; i < count; ++i) {
    Shown& s = shown_[i];
    if (s.widget == nullptr) continue;
    if (wanted[i] == 0) {
      drop(s);
      continue;
    }
    const QRect at(0, tops_[i], width(), height_of(s));
    if (s.widget->geometry() != at) s.widget->setGeometry(at);
    if (isVisible() && s.widget->isHidden()) s.widget->show();
  }
  width_ = width();
  take_height(tops_[count]);
  placing_ = false;

  if (anchor && tops_[*anchor] != anchor_top) {
    // Heights above the view turned out otherwise than estimated: the view follows them, and
    // the band is taken again where it now stands.
    QScrollBar* bar = area_->verticalScrollBar();
    placing_ = true;
    bar->setValue(bar->value() + tops_[*anchor] - anchor_top);
    placing_ = false;
    place(false);
  }
}

void AccountRowList::take_height(int total) {
  if (total == total_) return;
  total_ = total;
  updateGeometry();
  for (QWidget* outer = parentWidget(); outer != nullptr; outer = outer->parentWidget()) {
    QCoreApplication::sendPostedEvents(outer, QEvent::LayoutRequest);
    if (outer == area_ || outer->isWindow()) break;
  }
}

bool AccountRowList::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::LayoutRequest:
      // A row's own layout changed (its chip took another width, a panel wrapped otherwise).
      place(true);
      return true;
    case QEvent::Resize: {
      const bool result = QWidget::event(event);
      if (width() != width_) place(true);
      return result;
    }
    case QEvent::Show: {
      const bool result = QWidget::event(event);
      place(true);
      return result;
    }
    default:
      return QWidget::event(event);
  }
}

bool AccountRowList::eventFilter(QObject* watched, QEvent* event) {
  if (watched == area_->viewport() && event->type() == QEvent::Resize) place(true);
  return QWidget::eventFilter(watched, event);
}

}  // namespace mirval::ui::accounts_view
