#pragma once

// The settings page's Log tab: the operation log in a scrolling list, one row per line
// coloured by its level, with the copy and clear buttons. Rows are kept between renders: a
// render appends the rows of new lines and drops the rows of lines the log dropped, and
// re-translates the rows only when the interface language changes.

#include <QWidget>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "core/launch/language.h"

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace mirval::app {
class Launcher;
struct LogEntry;
}  // namespace mirval::app

namespace mirval::ui {

class Box;

// The row of one log line: its text as the interface shows it, in its level's colour.
QLabel* log_entry_row(const app::LogEntry& entry, launch::Language language);

class LogTab : public QWidget {
 public:
  explicit LogTab(std::weak_ptr<app::Launcher> context, QWidget* parent = nullptr);

  void render(const app::Launcher& launcher);

 private:
  void render_toolbar(const app::Launcher& launcher);
  void sync_rows(const app::Launcher& launcher);

  std::weak_ptr<app::Launcher> context_;
  QWidget* card_ = nullptr;
  QWidget* toolbar_ = nullptr;
  QLabel* title_ = nullptr;
  QWidget* buttons_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QVBoxLayout* rows_layout_ = nullptr;
  QLabel* empty_ = nullptr;
  std::deque<QLabel*> rows_;
  // The log line number of the first row (line numbers count from the launcher's start).
  std::uint64_t first_line_ = 0;
  std::optional<launch::Language> language_;
  std::optional<bool> toolbar_enabled_;
  bool follow_bottom_ = false;
};

}  // namespace mirval::ui
