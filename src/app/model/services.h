#pragma once

// The outside services the launcher state uses on the user-interface thread: the clocks,
// timers, a background executor and the main window's services. The window shell supplies
// the real ones; tests supply fakes that a test drives.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirval::app {

class TextInput;

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the UNIX epoch.
  virtual std::uint64_t unix_ms() = 0;
  // A clock for intervals, never set back.
  virtual std::chrono::steady_clock::time_point steady() = 0;
  // The local time now, in the zone of the process.
  virtual std::tm local_time();
};

// The local time of a UNIX time in milliseconds, in the zone of the process.
std::tm local_time_of(std::uint64_t unix_ms);

std::shared_ptr<Clock> system_clock();

// One-shot timers whose tasks run on the user-interface thread.
class Timers {
 public:
  using Id = std::uint64_t;
  virtual ~Timers() = default;
  using Task = std::move_only_function<void()>;
  // Runs `task` once `delay` has passed, unless cancelled first.
  virtual Id start(std::chrono::milliseconds delay, Task task) = 0;
  virtual void cancel(Id id) = 0;
};

// Runs blocking work off the user-interface thread. The work gives back what is to run on
// the user-interface thread with its result.
class BackgroundExecutor {
 public:
  using Then = std::move_only_function<void()>;
  using Work = std::move_only_function<Then()>;
  virtual ~BackgroundExecutor() = default;
  virtual void spawn(Work work) = 0;
};

// What the launcher asks of the main window and the application.
class WindowServices {
 public:
  virtual ~WindowServices() = default;
  // The language of the window toolkit's own controls: "ru" or "en".
  virtual void set_locale(std::string_view locale) = 0;
  // Gives the keyboard focus to an input; nullptr takes it away from every element. An input
  // that is not shown yet takes it when the redraw shows it; until then the request counts
  // as the input holding the focus.
  virtual void focus(const TextInput* input) = 0;
  // Whether one of the launcher's text inputs holds the keyboard focus.
  virtual bool text_input_focused() const = 0;
  // Before a key is judged: an input that waits for the focus gets it now, by showing the
  // redraw that was asked for at once, so that the key lands where the player expects it.
  virtual void settle_focus() {}
  // Asks the views to show the launcher's state again.
  virtual void redraw() = 0;
  // Ends the application.
  virtual void quit() = 0;
  // Shows the window (from the tray too) in front of other applications.
  virtual void bring_to_front() {}
};

// The system clipboard, plain text only.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Puts `text` on the clipboard; false when the system refused it.
  virtual bool write_text(std::string_view text) = 0;
  // The clipboard's plain text as it is now; none when it holds no text.
  virtual std::optional<std::string> read_text() = 0;
};

}  // namespace mirval::app
