#pragma once

// What the tray popup shows and where it opens, as pure functions: its rows (the four
// destinations, the native menu's account items, exit), the favourites heading, its height,
// its title, its placement on the work area and its keyboard selection.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/model/tray_menu.h"
#include "app/tray/tray_pump.h"

namespace mirval::app {

inline constexpr int kTrayPopupWidth = 292;
inline constexpr int kTrayPopupRowHeight = 28;

struct TrayPopupRow {
  std::string label;
  TrayAction action;
  std::string_view icon;  // a name of the icon source
};

struct TrayPopupContent {
  std::vector<TrayPopupRow> rows;          // at least five: the destinations, ..., exit
  std::optional<std::string> heading;      // above the favourites, when there are any
  std::string title;
  int height = 0;
};

// The rows for the language, the native menu's items in menu order (id, current text)
// and the menu's (item id, account id) pairs: items with a pair become favourite rows,
// the others (open and exit) are skipped.
TrayPopupContent tray_popup_content(Language language,
                                    const std::vector<std::pair<std::string, std::string>>& menu_items,
                                    const std::vector<TrayAccountItem>& account_items);

// rows × 28 + 8 + 9, and 33 more with the favourites heading.
int tray_popup_height(std::size_t rows, bool heading);

// A rectangle in physical pixels.
struct ScreenRect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

struct LogicalPoint {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPoint&) const = default;
};

// The click in logical pixels: the physical click rounded (halves away from zero,
// saturated, NaN as 0) and divided by the scale.
LogicalPoint logical_click(PhysicalPoint click, double scale);

// The popup's top-left corner in logical pixels for a click (physical pixels), the work
// area of the click's monitor (physical pixels), the monitor's scale and the popup height:
// beside the click (4 px clear, right of it unless that leaves the work area, above it
// unless that leaves the work area), and at least 4 px inside the work area.
LogicalPoint place_tray_popup(PhysicalPoint click, ScreenRect work, double scale, double height);

// The selection after a key ("up", "down", "home", "end") among `rows` rows; nothing for
// another key.
std::optional<std::size_t> tray_popup_selection(std::string_view key, std::optional<std::size_t> selected,
                                                std::size_t rows);

}  // namespace mirval::app
