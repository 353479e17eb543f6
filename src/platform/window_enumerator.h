#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/io_error.h"

namespace mirval::platform {

// One top-level window as the game-window watch sees it.
struct WindowInfo {
  std::uint64_t handle = 0;
  std::uint32_t process_id = 0;  // 0 when the window does not tell
  bool visible = false;
  // The class name as UTF-8 (invalid sequences replaced); absent when it cannot be read.
  std::optional<std::string> class_name;
  bool enabled = true;
  bool iconic = false;
  // Size of the client area; absent when it cannot be read.
  std::optional<std::pair<int, int>> client_size;
};

// Lists the top-level windows of the desktop, one snapshot per call (EnumWindows).
class WindowEnumerator {
 public:
  virtual ~WindowEnumerator() = default;
  // The windows in enumeration order (top of the stack first). A failure with an error means the
  // look saw nothing.
  virtual IoResult<std::vector<WindowInfo>> top_level_windows() = 0;
};

// The desktop's windows: on X11 the display named by DISPLAY. The process id comes from
// _NET_WM_PID, the class from WM_CLASS, visibility from the map state, the iconic state
// from WM_STATE or _NET_WM_STATE_HIDDEN; X11 has no disabled windows. Under a window
// manager the client window inside each frame is reported. Without a display every call
// fails.
std::unique_ptr<WindowEnumerator> system_window_enumerator();

}  // namespace mirval::platform
