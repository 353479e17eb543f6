#pragma once

// The launcher's menu in the notification area: an item that opens the main window, an exit
// item, and one item per quick-start account. The menu is shown only when the tray popup
// cannot open; its account items are also the popup's quick-start rows. One instance is
// shared by handle between the launcher, the tray event pump and the popup.

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounts/accounts_store.h"
#include "core/launch/language.h"

namespace mirval::app {

using launch::Language;

// The system's popup menu for the notification area. Item ids are texts unique within the
// process; click events carry them.
class NativeMenu {
 public:
  virtual ~NativeMenu() = default;
  // A new enabled item without accelerator, not yet in the menu.
  virtual std::string create_item(std::string_view text) = 0;
  virtual void set_text(const std::string& item_id, std::string_view text) = 0;
  // Appends an item at the end of the menu; the facility's error text on failure.
  virtual std::expected<void, std::string> append(const std::string& item_id) = 0;
  // Takes an item out of the menu (when it is there) and releases it.
  virtual std::expected<void, std::string> remove(const std::string& item_id) = 0;
};

struct TrayAccountItem {
  std::string item_id;
  std::string account_id;
  bool operator==(const TrayAccountItem&) const = default;
};

// The (menu item id, account id) pairs of the account items, shared with the event pump and
// the popup, which read them from their own turns.
class TrayAccountIds {
 public:
  std::vector<TrayAccountItem> snapshot() const;
  void replace(std::vector<TrayAccountItem> items);

 private:
  mutable std::mutex mutex_;
  std::vector<TrayAccountItem> items_;
};

// The server label in account items, by language.
std::string_view tray_server_label(Language language);
// "login — comment (server)", or "login (server)" without a comment.
std::string tray_account_label(const accounts::StoredAccount& account, Language language);

class TrayMenu {
 public:
  // Builds the menu with its open and exit items in Russian; the facility's error text when
  // they cannot be appended.
  static std::expected<std::shared_ptr<TrayMenu>, std::string> build(std::shared_ptr<NativeMenu> native);

  const std::shared_ptr<NativeMenu>& native_menu() const { return native_; }
  const std::string& open_item_id() const { return open_item_; }
  const std::string& exit_item_id() const { return exit_item_; }
  const std::shared_ptr<TrayAccountIds>& account_item_ids() const { return account_ids_; }
  Language language() const { return language_; }

  // Replaces the account items with items for the quick-start accounts (the first five
  // favourites) on server "2". When an item cannot be appended the lists keep their
  // previous content, the new items are taken out again and released, and the
  // facility's text is returned.
  std::expected<void, std::string> rebuild_tray_accounts(const std::vector<accounts::StoredAccount>& accounts);
  // Stores the language and gives the fixed items its texts; account labels follow at
  // the next rebuild.
  void relabel_tray_menu(Language language);

 private:
  TrayMenu(std::shared_ptr<NativeMenu> native, std::string open_item, std::string exit_item);

  std::shared_ptr<NativeMenu> native_;
  std::string open_item_;
  std::string exit_item_;
  Language language_ = Language::Russian;
  std::mutex account_items_mutex_;
  std::vector<std::string> account_items_;  // the account items now in the native menu
  std::shared_ptr<TrayAccountIds> account_ids_ = std::make_shared<TrayAccountIds>();
};

}  // namespace mirval::app
