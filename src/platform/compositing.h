#pragma once

namespace mirval::platform {

// Whether a compositing manager draws the desktop of this X display (a `Display*`, the
// toolkit's own connection): only then do a window's transparent pixels show what lies
// beneath it. A manager announces itself by owning the selection _NET_WM_CM_S<screen>.
bool compositing_manager_running(void* x_display);

}  // namespace mirval::platform
