// The tray menu's account items follow the account store.

#include <fmt/format.h>

#include <utility>

#include "app/model/launcher.h"
#include "app/model/messages.h"
#include "core/accounts/account_queries.h"

namespace mirval::app {

void Launcher::rebuild_tray_accounts() {
  if (!tray_menu) return;
  if (auto rebuilt = tray_menu->rebuild_tray_accounts(accounts.accounts); !rebuilt) {
    append_log(0, fmt::format(fmt::runtime(msg::kTrayNotUpdated), rebuilt.error()));
  }
}

void Launcher::refresh_tray_menu(accounts::AccountsStore next) {
  accounts::replace_accounts_store(accounts, std::move(next));
  ui.close_overlays_of_gone(accounts);
  rebuild_tray_accounts();
  // The store is read: the notice that it was busy says nothing any more.
  accounts_unread_ = false;
  if (const std::optional<std::string> busy = std::exchange(busy_notice_, std::nullopt)) {
    if (status == *busy) status = std::move(status_before_busy_);
    if (ui.accounts_notice == busy) ui.accounts_notice.reset();
    if (ui.damage_notice == busy) ui.damage_notice.reset();
  }
}

}  // namespace mirval::app
