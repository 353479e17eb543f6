#pragma once

// The accounts page's list of rows. Thousands of accounts would be thousands of row widgets,
// and the toolkit walks every widget of a window on each layout pass, event compression and
// focus change: a change of one account would cost the interface thread in proportion to the
// whole list. So the list holds widgets only for the entries in and near the view (a view's
// height either side) and places them itself, each at the offset summed from the heights of
// the entries above it. An entry is measured once it has a widget; the others stand at the
// height last measured for an entry of their shape, and when a measurement differs from that
// estimate while the player only scrolls, the view is moved by the difference so that what
// the player sees stays where it was. A widget that leaves the band is given back.

#include <QPointer>
#include <QWidget>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class QScrollArea;

namespace mirval::ui::accounts_view {

class AccountRowList : public QWidget {
 public:
  // One entry: its key, unique in the list (a row's key, a section's own key), and its shape:
  // entries of one shape stand equally high until each is measured.
  struct Entry {
    std::string key;
    int shape = 0;
  };
  // Everything the widget of the entry at an index of the last shown entries is drawn from:
  // a widget whose look is unchanged is kept.
  using LookOf = std::function<std::string(std::size_t index)>;
  // Builds the widget of the entry at an index; none leaves its place empty.
  using Build = std::function<QWidget*(std::size_t index)>;

  // `area` is the scroll area whose content holds the list (directly or further in).
  AccountRowList(QScrollArea* area, LookOf look_of, Build build);

  // Shows these entries: a widget is kept while its key and look are the same, built for an
  // entry that comes into the band, given back for one that leaves it. `pinned` keeps its
  // entry's widget wherever the view is (an open account menu stands at it).
  void show_entries(std::vector<Entry> entries, std::optional<std::string> pinned = std::nullopt);

  // The widget of an entry, when it has one.
  QWidget* widget_of(std::string_view key) const;
  // The entries' widgets, top to bottom.
  std::vector<QWidget*> widgets() const;
  // An entry's offset from the list's top, as placed now.
  std::optional<int> top_of(std::string_view key) const;
  std::size_t entry_count() const { return shown_.size(); }
  // Widgets built since the list was made.
  std::uint64_t widgets_built() const { return built_; }

  QSize sizeHint() const override { return {0, total_}; }
  QSize minimumSizeHint() const override { return {0, total_}; }

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Shown {
    std::string key;
    int shape = 0;
    int measured = -1;  // the height at the list's width once measured; -1 before
    QPointer<QWidget> widget;
    std::string look;
  };
  int height_of(const Shown& s) const;
  int measure(QWidget* widget) const;
  void drop(Shown& s);
  // Builds and gives back widgets for the view where it is now, measures the built ones and
  // puts each at its place. With `keep_view`, a height that turned out otherwise above the
  // view moves the view by as much.
  void place(bool keep_view);
  // The list takes its new height at once: the scroll area's range follows before anything
  // is painted or scrolled.
  void take_height(int total);

  QScrollArea* area_;
  LookOf look_of_;
  Build build_;
  std::vector<Shown> shown_;
  std::vector<int> tops_;  // each entry's offset; one more for the list's end
  std::unordered_map<std::string, std::size_t> index_;  // an entry's place in `shown_`
  std::unordered_map<int, int> shape_height_;                 // the last height measured per shape
  std::optional<std::string> pinned_;
  int total_ = 0;
  int width_ = -1;
  bool placing_ = false;
  std::uint64_t built_ = 0;
};

}  // namespace mirval::ui::accounts_view
