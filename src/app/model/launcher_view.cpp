// The view-state operations of the launcher.

#include "app/model/launcher.h"

namespace mirval::app {

void Launcher::set_page(LauncherPage page) {
  // A store the start found busy is read, if it is free now, as its page shows.
  if (page == LauncherPage::Accounts) queue_unread_store_read();
  // The page's words of the store's changes outlast a visit elsewhere: the wait of changes
  // still on their way, and refusals the player has not acted on.
  std::optional<std::string> kept;
  if (ui.accounts_notice && ((store_change_pending() && *ui.accounts_notice == accounts::kStoreBusy) ||
                             ui.accounts_notice == refusal_notice_)) {
    kept = ui.accounts_notice;
  }
  ui.set_page(page);
  if (kept && !ui.accounts_notice) ui.accounts_notice = std::move(kept);
}

}  // namespace mirval::app
