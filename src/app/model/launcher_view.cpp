// The view-state operations of the launcher.

#include "app/model/launcher.h"

namespace mirval::app {

void Launcher::set_page(LauncherPage page) {
  // A store the start found busy is read, if it is free now, as its page shows.
  if (page == LauncherPage::Accounts) queue_unread_store_read();
  ui.set_page(page);
}

}  // namespace mirval::app
