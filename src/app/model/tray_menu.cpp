/*
 * Builds the notification-area menu and keeps its account items in step with the stored accounts.
 * The fixed items are created once and only change their text afterwards, while account items are
 * created anew on each rebuild. A rebuild labels them in the language stored by the last relabel,
 * so relabelling has to come first for a language change to reach them. The resulting id pairs go
 * into a separately locked list that readers copy.
 */
#include "app/model/tray_menu.h"

#include <fmt/format.h>

#include "core/accounts/account_queries.h"

namespace mirval::app {
namespace {

constexpr std::string_view kMenuTitle = "MIRVAL Game";

std::string open_text(Language language) {
  return fmt::format("{} {}", language == Language::English ? "Open" : "Открыть", kMenuTitle);
}

std::string_view exit_text(Language language) { return language == Language::English ? "Exit" : "Выход"; }

}  // namespace

std::vector<TrayAccountItem> TrayAccountIds::snapshot() const {
  // The copy is made under the lock, so a caller can walk it while a rebuild replaces the list.
  std::lock_guard lock(mutex_);
  return items_;
}

void TrayAccountIds::replace(std::vector<TrayAccountItem> items) {
  std::lock_guard lock(mutex_);
  items_ = std::move(items);
}

std::string_view tray_server_label(Language language) {
  return language == Language::English ? "Sorrel" : "Соррел";
}

std::string tray_account_label(const accounts::StoredAccount& account, Language language) {
  // Login "anna" without a comment gives "anna (Sorrel)" in English; with the comment "main" it
  // gives "anna — main (Sorrel)". The account's own server is not looked at, so callers must
  // filter first.
  if (account.comment.empty()) return fmt::format("{} ({})", account.login, tray_server_label(language));
  return fmt::format("{} — {} ({})", account.login, account.comment, tray_server_label(language));
}

TrayMenu::TrayMenu(std::shared_ptr<NativeMenu> native, std::string open_item, std::string exit_item)
    : native_(std::move(native)), open_item_(std::move(open_item)), exit_item_(std::move(exit_item)) {}

std::expected<std::shared_ptr<TrayMenu>, std::string> TrayMenu::build(std::shared_ptr<NativeMenu> native) {
  std::string open_item = native->create_item(open_text(Language::Russian));
  std::string exit_item = native->create_item(exit_text(Language::Russian));
  // Appending goes to the end of the menu, so this order puts open above exit, and account items
  // added later land below both.
  if (auto appended = native->append(open_item); !appended) return std::unexpected(appended.error());
  if (auto appended = native->append(exit_item); !appended) return std::unexpected(appended.error());
  return std::shared_ptr<TrayMenu>(new TrayMenu(std::move(native), std::move(open_item), std::move(exit_item)));
}

void TrayMenu::relabel_tray_menu(Language language) {
  language_ = language;
  // The item ids stay the same, so ids already handed out still match click events.
  native_->set_text(open_item_, open_text(language));
  native_->set_text(exit_item_, exit_text(language));
}

std::expected<void, std::string> TrayMenu::rebuild_tray_accounts(const std::vector<accounts::StoredAccount>& accounts) {
  std::vector<std::string> new_items;
  std::vector<TrayAccountItem> new_pairs;
  // Only Sorrel accounts get an item: the other servers are not offered in this launcher.
  for (const accounts::StoredAccount* account : accounts::tray_accounts(accounts)) {
    // The filter runs after the quick-start selection, so a skipped account is not replaced by
    // another: five selected with two on other servers give three items.
    if (account->server != "2") continue;
    std::string item = native_->create_item(tray_account_label(*account, language_));
    // The id is copied here before the next line moves it away.
    new_pairs.push_back({item, account->id});
    new_items.push_back(std::move(item));
  }
  {
    // Held across removal, appending and the list update, so two rebuilds cannot interleave their
    // items.
    std::lock_guard lock(account_items_mutex_);
    for (const std::string& item : account_items_) (void)native_->remove(item);
    for (std::size_t i = 0; i < new_items.size(); ++i) {
      if (auto appended = native_->append(new_items[i]); !appended) {
        // Leave no item in the menu that the lists do not know, and release the rest.
        for (const std::string& item : new_items) (void)native_->remove(item);
        return std::unexpected(appended.error());
      }
    }
    account_items_ = std::move(new_items);
  }
  // Reached only when every append succeeded, so readers never receive the id of an item that
  // failed to enter the menu.
  account_ids_->replace(std::move(new_pairs));
  return {};
}

}  // namespace mirval::app
