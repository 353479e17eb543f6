#pragma once

// The X display, asked before the toolkit connects to it. The toolkit's connection is made
// inside the application's construction and waits for the server's answer to its first
// request with no bound at all: a server that takes the connection and never answers holds
// the start for good, the instance lock with it. So the start holds that first exchange
// itself, within a limit; a display that does not complete it in time ends the start with a
// message (the toolkit could do nothing without it).

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace mirval::ui {

// How long the start waits for the display's first answer: a server gives it within
// milliseconds.
inline constexpr std::chrono::milliseconds kDisplayLimit{5'000};

enum class DisplayAnswer {
  Answered,  // the server answered the connection's setup request (a refusal is an answer)
  Silent,    // still waiting at the limit (a host name's lookup included), or an address form
             // not known here
  Refused,   // nothing took the connection, or the name is not a display at all: the
             // toolkit's connection fails at once, as it would without this question
};

// Asks the display that `display` (a DISPLAY value: ":n", "unix:n", "host:n", each with an
// optional ".screen", the host a name or a numeric address) names, as the toolkit's
// library connects there (for a local display, the abstract socket first, then the file
// in "/tmp/.X11-unix"), with a connection setup request; waits at most `limit` in all for
// the first bytes of the answer.
DisplayAnswer ask_display(std::string_view display, std::chrono::milliseconds limit);

// Whether the toolkit will connect to an X display: with its platform left to it or set to
// "xcb" (QT_QPA_PLATFORM), and a DISPLAY set.
bool toolkit_uses_x_display();

// Before the toolkit starts: nothing unless the toolkit will use the X display and that is
// silent, or refuses the connection, or no display is named at all, each with no further
// platform for the toolkit to take; otherwise the text that ends the start, in the player's
// words.
std::expected<void, std::string> check_x_display(std::chrono::milliseconds limit);

}  // namespace mirval::ui
