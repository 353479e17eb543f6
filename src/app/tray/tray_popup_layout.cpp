/*
 * Works out the tray popup's rows, height, position and keyboard selection as plain values,
 * without touching a window. The height follows from the finished row list, and placement needs
 * that height to decide on which side of the click the popup fits. Placement divides physical
 * pixels by the scale first, so that its margins and the popup's size are all in logical units.
 */
#include "app/tray/tray_popup_layout.h"

#include <algorithm>

namespace mirval::app {

TrayPopupContent tray_popup_content(Language language,
                                    const std::vector<std::pair<std::string, std::string>>& menu_items,
                                    const std::vector<TrayAccountItem>& account_items) {
  const bool en = language == Language::English;
  TrayPopupContent content;
  content.rows.push_back({en ? "Open MIRVAL Game" : "Открыть MIRVAL Game", TrayAction{TrayAction::Open{}}, "arrow-right"});
  content.rows.push_back({en ? "My accounts" : "Мои аккаунты",
                          TrayAction{TrayAction::ShowPage{LauncherPage::Accounts}}, "user"});
  content.rows.push_back({en ? "Game updates" : "Обновления игры",
                          TrayAction{TrayAction::ShowPage{LauncherPage::GameUpdates}}, "book-open"});
  content.rows.push_back({en ? "Settings" : "Настройки", TrayAction{TrayAction::ShowPage{LauncherPage::Settings}},
                          "settings"});
  for (const auto& [id, text] : menu_items) {
    // The menu items set the order and the text, the account list only supplies the account id; an
    // item without a matching account gets no row.
    const auto entry = std::ranges::find(account_items, id, &TrayAccountItem::item_id);
    if (entry == account_items.end()) continue;
    content.rows.push_back({text, TrayAction{TrayAction::LaunchAccount{entry->account_id}}, "star"});
  }
  // Four fixed rows come before the accounts, so a fifth means at least one account was added. The
  // test must stay ahead of the Exit row, and its 4 must follow any change to the fixed rows.
  if (content.rows.size() > 4) content.heading = en ? "Favorite accounts" : "Избранные аккаунты";
  content.rows.push_back({en ? "Exit" : "Выход", TrayAction{TrayAction::Exit{}}, "close"});
  content.title = en ? "MIRVAL tray menu" : "Меню MIRVAL";
  content.height = tray_popup_height(content.rows.size(), content.heading.has_value());
  return content;
}

int tray_popup_height(std::size_t rows, bool heading) {
  // Six rows with a heading take six row heights plus 50; five rows without one take five plus 17.
  return static_cast<int>(rows) * kTrayPopupRowHeight + 8 + 9 + (heading ? 33 : 0);
}

LogicalPoint logical_click(PhysicalPoint click, double scale) {
  const IntPoint at = native_menu_point(click);
  // At scale 1.5 a click at x = 300 becomes 200.
  return LogicalPoint{at.x / scale, at.y / scale};
}

LogicalPoint place_tray_popup(PhysicalPoint click, ScreenRect work, double scale, double height) {
  const LogicalPoint c = logical_click(click, scale);
  const double left = work.left / scale;
  const double top = work.top / scale;
  const double right = left + work.width / scale;
  const double bottom = top + work.height / scale;
  // Opens to the right of the click and flips to the left when the width plus a margin of 4 would
  // cross the right edge.
  const double x = c.x + kTrayPopupWidth + 4 > right ? c.x - kTrayPopupWidth : c.x;
  // Prefers the space above the click. With top 0 and height 300, a click at y = 1000 gives 696;
  // one at y = 200 would give -104, so the popup goes below, at 204.
  const double y = c.y - height - 4 < top + 4 ? c.y + 4 : c.y - height - 4;
  const double min_x = left + 4;
  const double min_y = top + 4;
  // std::clamp needs its lower limit not to exceed the upper one. In a work area smaller than the
  // popup the upper limit is raised to the lower, which pins the popup to the left or top margin.
  const double max_x = std::max(min_x, right - kTrayPopupWidth - 4);
  const double max_y = std::max(min_y, bottom - height - 4);
  return LogicalPoint{std::clamp(x, min_x, max_x), std::clamp(y, min_y, max_y)};
}

std::optional<std::size_t> tray_popup_selection(std::string_view key, std::optional<std::size_t> selected,
                                                std::size_t rows) {
  if (rows == 0) return std::nullopt;
  const std::size_t last = rows - 1;
  // The selection wraps: with 6 rows, "up" from row 0 or from no selection gives 5, and "down"
  // from row 5 gives 0. An unknown key yields no value, not the current selection.
  if (key == "up") return !selected || *selected == 0 ? last : *selected - 1;
  if (key == "down") return !selected || *selected >= last ? 0 : *selected + 1;
  if (key == "home") return 0;
  if (key == "end") return last;
  return std::nullopt;
}

}  // namespace mirval::app
