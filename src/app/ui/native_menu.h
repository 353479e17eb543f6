#pragma once

#include <QPoint>

#include <cstddef>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QAction;
class QMenu;

namespace mirval::ui {

// The notification area's popup menu on Qt: items carry ids unique within the process (never
// reused), clicks queue their ids for the event pump to take without waiting, and the menu
// opens at a point given in physical pixels.
class QtNativeMenu {
 public:
  // Clicks beyond this many untaken ones are dropped.
  static constexpr std::size_t kMaxQueuedClicks = 64;

  QtNativeMenu();
  ~QtNativeMenu();
  QtNativeMenu(const QtNativeMenu&) = delete;
  QtNativeMenu& operator=(const QtNativeMenu&) = delete;

  // A new enabled item, not yet in the menu.
  std::string create_item(std::string_view text);
  void set_text(const std::string& item_id, std::string_view text);
  std::expected<void, std::string> append(const std::string& item_id);
  // Takes the item out of the menu (when it is there) and releases it.
  std::expected<void, std::string> remove(const std::string& item_id);

  // The oldest click not yet taken.
  std::optional<std::string> take_triggered();
  // Opens the menu with its corner at a physical screen point.
  void show_at(QPoint physical);

  // The items now in the menu, in order: (id, text).
  std::vector<std::pair<std::string, std::string>> items() const;
  QMenu* menu() const { return menu_.get(); }

 private:
  std::unique_ptr<QMenu> menu_;
  std::map<std::string, QAction*> actions_;
  std::deque<std::string> clicks_;
};

}  // namespace mirval::ui
