#pragma once

// The most that one event delivered on the interface thread added to a count of work: a
// count, whatever the machine's speed or load. Every event's delivery starts with a look at
// the count, so the growth since the last look is the last event's. The work of a widget
// sends events to the widget and those within it as it goes (moves, resizes, hides): given
// that widget, those deliveries are counted as part of the event that caused them.

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QWidget>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>

namespace mirval::app::test {

class LargestPerEvent : public QObject {
 public:
  explicit LargestPerEvent(std::function<std::uint64_t()> count, const QWidget* within = nullptr)
      : count_(std::move(count)), within_(within), first_(count_()), last_(first_) {
    QCoreApplication::instance()->installEventFilter(this);
  }
  ~LargestPerEvent() override { QCoreApplication::instance()->removeEventFilter(this); }
  std::uint64_t largest() {
    note();
    return largest_;
  }
  std::uint64_t total() const { return count_() - first_; }

 protected:
  bool eventFilter(QObject* receiver, QEvent*) override {
    const auto* widget = qobject_cast<const QWidget*>(receiver);
    if (within_ == nullptr || widget == nullptr || (widget != within_ && !within_->isAncestorOf(widget))) note();
    return false;
  }

 private:
  void note() {
    const std::uint64_t now = count_();
    largest_ = std::max(largest_, now - last_);
    last_ = now;
  }
  std::function<std::uint64_t()> count_;
  const QWidget* within_;
  std::uint64_t first_;
  std::uint64_t last_;
  std::uint64_t largest_ = 0;
};

// The most times one child of `within` was moved within one event delivered on the interface
// thread, events being told apart as `LargestPerEvent` does.
class MostMovesPerEvent : public QObject {
 public:
  explicit MostMovesPerEvent(const QWidget* within) : within_(within) {
    QCoreApplication::instance()->installEventFilter(this);
  }
  ~MostMovesPerEvent() override { QCoreApplication::instance()->removeEventFilter(this); }
  std::uint64_t most() const { return most_; }

 protected:
  bool eventFilter(QObject* receiver, QEvent* event) override {
    const auto* widget = qobject_cast<const QWidget*>(receiver);
    if (widget == nullptr || (widget != within_ && !within_->isAncestorOf(widget))) {
      moves_.clear();
    } else if (event->type() == QEvent::Move && widget->parentWidget() == within_) {
      most_ = std::max(most_, ++moves_[widget]);
    }
    return false;
  }

 private:
  const QWidget* within_;
  std::unordered_map<const QWidget*, std::uint64_t> moves_;
  std::uint64_t most_ = 0;
};

}  // namespace mirval::app::test
