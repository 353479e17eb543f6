// The view-state operations of the launcher.

#include "app/model/launcher.h"

namespace mirval::app {

void Launcher::set_page(LauncherPage page) { ui.set_page(page); }

}  // namespace mirval::app
