#pragma once

// Pieces shared by the settings page, its log tab and the game-updates page: the section
// title, the settings tab pair, and plain-text labels and tooltips; the scrolling area with
// its overlay bar serves the accounts list too.

#include <QAbstractButton>
#include <QString>

#include <array>
#include <memory>
#include <string_view>

#include "app/ui/colors.h"
#include "core/launch/language.h"

class QLabel;
class QLayout;
class QScrollArea;
class QWidget;

namespace mirval::app {
class Launcher;
}

namespace mirval::ui {

class Box;

// A card's title: 1 rem at weight 600.
QLabel* section_title(const QString& text);

// One tab of the settings page: its element id, label and the value of the log-tab flag it
// selects.
struct SettingsTab {
  QString id;
  QString label;
  bool log_tab = false;
};

// The two tabs, the one matching the view state selected; a click selects its tab and
// asks for a redraw.
std::array<Box*, 2> settings_tabs(const std::array<SettingsTab, 2>& tabs, const app::Launcher& launcher,
                                  std::weak_ptr<app::Launcher> context);

namespace pages {

// A label that shows its text as plain text, never as markup.
QLabel* text_label(const QString& text, int pixel_size, int weight, Rgba color);
// A tooltip that shows `text` as written, even when it looks like markup.
QString plain_tooltip(const QString& text);
// Removes every item of a layout and drops its widgets; keys held by one of them wait on the
// layout's widget for the control that takes its place (rebuild_keys.h).
void clear_layout(QLayout* layout);
// A surface of one colour with rounded corners; children go into its row.
Box* panel(const QString& id, Rgba fill, int radius);
// A 1 px horizontal rule in the border colour.
QWidget* rule(const QString& id);
// A frameless, transparent area that scrolls its content vertically, with a thin bar that lies
// over the content's right edge.
QScrollArea* vertical_scroll_area(const QString& id);
// Puts `content` into the area, leaving it unfilled so that the surface below shows.
void set_scroll_content(QScrollArea* area, QWidget* content);
// The area is a stop of Tab while its content is taller than it (its keys scroll it then)
// and draws the focus mark, a ring along its edge over the content, while it has the keys;
// with nothing to scroll it holds nothing the keys act on and Tab passes it by. Object name
// of the mark: "scroll-focus-mark".
void reach_scroll_by_tab(QScrollArea* area);

}  // namespace pages
}  // namespace mirval::ui
