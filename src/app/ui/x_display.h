#pragma once

// The X display, asked before the toolkit connects to it. The toolkit's connection is made
// inside the application's construction and waits for the server's answer to its first
// request with no bound at all: a server that takes the connection and never answers holds
// the start for good, the instance lock with it. So the start holds that first exchange
// itself, within a limit, as the toolkit's library would (with the same authorization), and
// a display that does not complete it in time, or refuses the launcher, ends the start with
// a message (the toolkit could do nothing without it).
//
// A connection the display accepted is held until the toolkit has its own: an X server that
// serves one program resets when its last client leaves and drops whoever connected in the
// meantime, and the check's own connection would otherwise be that last client.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace mirval::ui {

// How long the start waits for the display's first answer: a server gives it within
// milliseconds.
inline constexpr std::chrono::milliseconds kDisplayLimit{5'000};

enum class DisplayAnswer {
  Answered,  // the server accepted the connection's setup request
  Denied,    // the server answered the setup request with a refusal (no access for the
             // launcher's authorization, say)
  Silent,    // still waiting at the limit (a host name's lookup included), or an address form
             // not known here
  Refused,   // nothing took the connection, it was dropped before any answer (again after a
             // second try), or the name is not a display at all: the toolkit's connection
             // fails at once, as it would without this question
};

// A connection that a display accepted, closed when dropped.
class DisplayConnection {
 public:
  DisplayConnection() = default;
  explicit DisplayConnection(int fd) : fd_(fd) {}
  DisplayConnection(DisplayConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DisplayConnection& operator=(DisplayConnection&& other) noexcept;
  DisplayConnection(const DisplayConnection&) = delete;
  DisplayConnection& operator=(const DisplayConnection&) = delete;
  ~DisplayConnection() { close(); }

  bool open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();

 private:
  int fd_ = -1;
};

struct DisplayReply {
  DisplayAnswer answer = DisplayAnswer::Refused;
  DisplayConnection connection;  // open when the answer is Answered
};

// Asks the display that `display` (a DISPLAY value: ":n", "unix:n", "host:n", each with an
// optional ".screen", the host a name or a numeric address) names, as the toolkit's
// library connects there (for a local display, the abstract socket first, then the file
// in "/tmp/.X11-unix"), with a connection setup request that carries the cookie the library
// would send (the "MIT-MAGIC-COOKIE-1" entry for that display in the file XAUTHORITY names,
// else "~/.Xauthority"); waits at most `limit` in all for the answer's status.
DisplayReply ask_display(std::string_view display, std::chrono::milliseconds limit);

// Whether the toolkit will connect to an X display: with its platform left to it or set to
// "xcb" (QT_QPA_PLATFORM), and a DISPLAY set.
bool toolkit_uses_x_display();

// Before the toolkit starts: the display's accepted connection (or none, where the toolkit
// will not use an X display, or has a further platform to take), to be held until the
// toolkit has connected; or, when the toolkit will use the X display and that is silent,
// refuses the launcher, or refuses the connection, or no display is named at all, each with
// no further platform for the toolkit to take, the text that ends the start, in the
// player's words.
std::expected<DisplayConnection, std::string> check_x_display(std::chrono::milliseconds limit);

// The words that end the start when the toolkit, past the check, cannot open the display it
// chose after all: the X display, else a Wayland display, named by its variable.
std::string unopened_display_words();

}  // namespace mirval::ui
