#pragma once

// A window manager of the simplest kind for tests under a private X server. Its header keeps
// Xlib's macros (None, Window, Status ...) out of the files that include it.

#include <memory>
#include <string>

namespace mirval::test {

// A window manager of the simplest kind, on its own connection and thread: it maps the
// windows that ask to be mapped, raises them and gives them the keyboard; it iconifies a
// window that asks for it (unmapped, its WM_STATE iconic) and gives the keyboard to a window
// named by _NET_ACTIVE_WINDOW, as a click or Alt+Tab would in a full one. Like a full one it
// says so in _NET_SUPPORTED, so a program asks it for the keyboard rather than taking it.
class TinyWindowManager {
 public:
  explicit TinyWindowManager(const std::string& display_name);
  ~TinyWindowManager();
  TinyWindowManager(const TinyWindowManager&) = delete;
  TinyWindowManager& operator=(const TinyWindowManager&) = delete;
  bool running() const;

 private:
  class Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace mirval::test
