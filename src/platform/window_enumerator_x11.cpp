/*
 * Takes snapshots of the X11 window stack over one display connection that the enumerator owns and
 * closes. Each snapshot lists the root's children, turns them top first, finds the client window
 * behind each and reads its properties. Since Xlib reports errors through a callback, the steps
 * compare a per-thread error count before and after their requests: an error on the root listing
 * fails the whole call, while one on a single window drops only that window. The counting handler
 * is installed before the display is opened.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/window_enumerator.h"

namespace mirval::platform {

namespace {

// Windows can vanish between the listing and the questions about them; Xlib's default
// handler would end the process on the resulting BadWindow. Errors are counted instead.
thread_local int x_errors = 0;

int count_error(Display*, XErrorEvent*) {
  ++x_errors;
  return 0;
}

// Xlib keeps one error handler for the whole process, so this replaces it for other Xlib users in
// the process as well; once_flag makes repeated enumerator creation harmless.
void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(count_error); });
}

struct XFreeDeleter {
  void operator()(void* p) const {
    if (p) XFree(p);
  }
};

// Reads a property of 32-bit items (Xlib returns them as longs).
std::vector<unsigned long> read_cardinals(Display* display, Window window, Atom property, Atom type) {
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The length 64 counts 32-bit units, so at most 64 items are read and a longer property is cut
  // there. A property that is missing or has another type comes back without items, which callers
  // see as an empty vector.
  if (XGetWindowProperty(display, window, property, 0, 64, False, type, &actual_type, &actual_format, &count,
                         &after, &data) != Success) {
    return {};
  }
  std::unique_ptr<unsigned char, XFreeDeleter> owned(data);
  if (actual_format != 32 || data == nullptr) return {};
  const auto* items = reinterpret_cast<const unsigned long*>(data);
  return {items, items + count};
}

class X11WindowEnumerator final : public WindowEnumerator {
 public:
  // Takes over the display connection. Passing False makes the server create an atom it does not
  // know yet, so the later comparisons have a real atom to work with.
  explicit X11WindowEnumerator(Display* display) : display_(display) {
    net_wm_pid_ = XInternAtom(display_, "_NET_WM_PID", False);
    wm_state_ = XInternAtom(display_, "WM_STATE", False);
    net_wm_state_ = XInternAtom(display_, "_NET_WM_STATE", False);
    hidden_ = XInternAtom(display_, "_NET_WM_STATE_HIDDEN", False);
  }
  ~X11WindowEnumerator() override { XCloseDisplay(display_); }

  IoResult<std::vector<WindowInfo>> top_level_windows() override {
    const Window root = DefaultRootWindow(display_);
    const int errors_before = x_errors;
    std::vector<Window> tops = children(root);
    // The server lists the stack bottom to top; the system's enumeration goes top down.
    std::reverse(tops.begin(), tops.end());
    // A failed listing also gives an empty vector; only the error count tells it from a desktop
    // without windows.
    if (x_errors != errors_before) return std::unexpected(custom_error(ErrorKind::Other, "X11 error"));
    std::vector<WindowInfo> result;
    result.reserve(tops.size());
    for (Window top : tops) {
      if (auto info = describe(client_of(top))) result.push_back(std::move(*info));
    }
    return result;
  }

 private:
  std::vector<Window> children(Window parent) {
    Window root_return = 0;
    Window parent_return = 0;
    Window* list = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, parent, &root_return, &parent_return, &list, &count)) return {};
    std::unique_ptr<Window, XFreeDeleter> owned(list);
    return {list, list + count};
  }

  // A window manager puts each client window into a frame; the client is the child that
  // carries WM_STATE. Without a manager the top-level window is the client itself.
  Window client_of(Window top) {
    // WM_STATE serves as both the property's name and its type. Only direct children are searched,
    // and if none carries it the top window itself is reported.
    if (!read_cardinals(display_, top, wm_state_, wm_state_).empty()) return top;
    for (Window child : children(top)) {
      if (!read_cardinals(display_, child, wm_state_, wm_state_).empty()) return child;
    }
    return top;
  }

  std::optional<WindowInfo> describe(Window window) {
    // Counted only after client_of has run, so an error on a frame or sibling does not discard
    // this window. The requests below all wait for the server's reply, so their errors have
    // arrived by the final comparison.
    const int errors_before = x_errors;
    WindowInfo info;
    info.handle = window;
    const auto pid = read_cardinals(display_, window, net_wm_pid_, XA_CARDINAL);
    if (!pid.empty()) info.process_id = static_cast<std::uint32_t>(pid.front());

    XWindowAttributes attributes{};
    const bool have_attributes = XGetWindowAttributes(display_, window, &attributes) != 0;
    info.visible = have_attributes && attributes.map_state == IsViewable;
    if (have_attributes) info.client_size = std::pair{attributes.width, attributes.height};

    XClassHint hint{};
    if (XGetClassHint(display_, window, &hint)) {
      if (hint.res_class) info.class_name = std::string(hint.res_class);
      // XGetClassHint allocates the two strings separately, and the caller has to free each of
      // them.
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }

    const auto state = read_cardinals(display_, window, wm_state_, wm_state_);
    info.iconic = !state.empty() && state.front() == IconicState;
    for (unsigned long atom : read_cardinals(display_, window, net_wm_state_, XA_ATOM)) {
      if (atom == hidden_) info.iconic = true;
    }
    if (x_errors != errors_before) return std::nullopt;  // the window went away meanwhile
    return info;
  }

  Display* display_;
  Atom net_wm_pid_ = None;
  Atom wm_state_ = None;
  Atom net_wm_state_ = None;
  Atom hidden_ = None;
};

class NoDisplay final : public WindowEnumerator {
 public:
  IoResult<std::vector<WindowInfo>> top_level_windows() override {
    return std::unexpected(custom_error(ErrorKind::NotFound, "no X11 display"));
  }
};

}  // namespace

std::unique_ptr<WindowEnumerator> system_window_enumerator() {
  install_error_handler();
  Display* display = XOpenDisplay(nullptr);
  // The caller gets an object even without a display, and the failure shows up on each call. The
  // choice is made once: a display that appears later needs a new enumerator.
  if (display == nullptr) return std::make_unique<NoDisplay>();
  return std::make_unique<X11WindowEnumerator>(display);
}

}  // namespace mirval::platform
