#pragma once

// Services for a launcher that runs without a window: nothing is shown, no timer fires, no
// feed or self-update runs, and background work runs on the calling thread. The program
// uses them until its window exists; tests start from them and replace what they drive.

#include <memory>
#include <string>
#include <vector>

#include "app/model/feed.h"
#include "app/model/prompts.h"
#include "app/model/self_update_client.h"
#include "app/model/services.h"
#include "app/model/tray_menu.h"

namespace mirval::app {

// A native menu that only keeps its items in memory.
class InMemoryMenu : public NativeMenu {
 public:
  struct Item {
    std::string id;
    std::string text;
  };

  std::string create_item(std::string_view text) override;
  void set_text(const std::string& item_id, std::string_view text) override;
  std::expected<void, std::string> append(const std::string& item_id) override;
  std::expected<void, std::string> remove(const std::string& item_id) override;

  // The items in the menu, in order.
  const std::vector<Item>& shown() const { return shown_; }
  // Texts of the items in the menu, in order.
  std::vector<std::string> texts() const;
  // Items created and not yet released (in the menu or not).
  std::size_t live_items() const { return created_.size(); }

 private:
  std::vector<Item> created_;
  std::vector<Item> shown_;
};

std::shared_ptr<WindowServices> headless_window();
std::shared_ptr<Timers> idle_timers();
std::shared_ptr<BackgroundExecutor> inline_executor();
std::shared_ptr<GameFeedStarter> no_feed();
std::shared_ptr<SelfUpdateClient> no_self_update();
// A clipboard of the process's own: it keeps what was last written.
std::shared_ptr<Clipboard> memory_clipboard();

}  // namespace mirval::app
