// The tray menu's account items follow the account store.

#include <fmt/format.h>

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
  rebuild_tray_accounts();
}

}  // namespace mirval::app
