/*
 * Builds the selection name for the display's default screen, such as _NET_WM_CM_S0, and reports a
 * compositing manager when that selection has an owner.
 */
#include <X11/Xlib.h>

#include <string>

#include "platform/compositing.h"

namespace mirval::platform {

bool compositing_manager_running(void* x_display) {
  auto* display = static_cast<Display*>(x_display);
  if (display == nullptr) return false;
  const std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  const Atom atom = XInternAtom(display, selection.c_str(), False);
  return atom != None && XGetSelectionOwner(display, atom) != None;
}

}  // namespace mirval::platform
