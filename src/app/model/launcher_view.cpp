// The view-state operations of the launcher.

#include "app/model/launcher.h"

namespace mirval::app {

void Launcher::set_page(LauncherPage page) {
  // A store the start found busy is read, if it is free now, before its page shows.
  if (page == LauncherPage::Accounts && accounts_unread_) read_accounts(std::chrono::milliseconds(0));
  ui.set_page(page);
}

}  // namespace mirval::app
