/*
 * Lets a test play both the notification area and the main window without a desktop. Input goes
 * into public queues, which the pump empties through the TrayPlatform overrides; what the pump
 * then asks for is kept in counters and vectors for the test to compare.
 */
#pragma once

// A notification area and a main window for the tray pump that a test drives and reads.

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "app/tray/tray_pump.h"

namespace mirval::app::test {

class FakeTray final : public TrayPlatform {
 public:
  static constexpr std::uint64_t kIcon = 7;

  std::uint64_t icon_id() const override { return kIcon; }
  std::optional<TrayIconEvent> take_icon_event() override { return take(icon_events); }
  std::optional<std::string> take_menu_click() override { return take(menu_clicks); }
  void show_native_menu(IntPoint at) override { native_menus.push_back(at); }

  // The defaults make a released click on this tray's own icon, the kind the pump acts on; a test
  // passes another action or icon id to get an event that must be ignored.
  void click(TrayIconButton button, PhysicalPoint at = {}, TrayIconAction action = TrayIconAction::Release,
             std::uint64_t icon = kIcon) {
    icon_events.push_back(TrayIconEvent{icon, button, action, at});
  }

  std::deque<TrayIconEvent> icon_events;
  std::deque<std::string> menu_clicks;
  std::vector<IntPoint> native_menus;

 private:
  // Takes the oldest entry first. The value is moved out before pop_front() destroys its slot, and
  // an empty queue gives nullopt.
  template <class T>
  static std::optional<T> take(std::deque<T>& queue) {
    if (queue.empty()) return std::nullopt;
    T first = std::move(queue.front());
    queue.pop_front();
    return first;
  }
};

class FakeTrayWindow final : public TrayWindow {
 public:
  bool alive() const override { return exists; }
  void bring_to_front() override { ++fronts; }
  std::expected<PhysicalPoint, std::string> anchor_point() override { return anchor; }
  // Ids count from 1 in order of opening, so the second popup is 2. A refused popup is not
  // recorded and uses up no id.
  std::expected<PopupId, std::string> open_popup(PhysicalPoint at) override {
    if (popup_error) return std::unexpected(*popup_error);
    opened.push_back(at);
    return static_cast<PopupId>(opened.size());
  }
  void close_popup(PopupId popup) override { closed.push_back(popup); }

  bool exists = true;
  int fronts = 0;
  std::expected<PhysicalPoint, std::string> anchor = PhysicalPoint{525, 620};
  std::optional<std::string> popup_error;
  std::vector<PhysicalPoint> opened;
  std::vector<PopupId> closed;
};

}  // namespace mirval::app::test
