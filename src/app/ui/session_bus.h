#pragma once

// The desktop session's message bus, asked before the toolkit connects to it. The toolkit
// connects once per process, on a thread of its own, and every later user waits for that
// connection (the tray icon's host lookup, the accessibility bridge when a window is
// shown); a bus that accepts and never answers holds them all for ever. So the start asks
// the bus first, with a limit, and where it stays silent names no bus to the toolkit.

#include <chrono>
#include <string>
#include <string_view>

namespace mirval::ui {

// How long the start waits for the bus: connecting takes a few milliseconds, and starting a
// missing bus a fraction of a second.
std::chrono::milliseconds session_bus_limit();

enum class SessionBusAnswer {
  Answered,  // a bus took the connection and answered its first line
  Silent,    // a bus took the connection and said nothing within the limit
  NotAsked,  // no address it can ask (none set, or of a kind such as "autolaunch:"), or none took a connection
};

// Asks the bus at `addresses` (a D-Bus address list: "unix:path=…", "unix:abstract=…" and
// "tcp:host=…,port=…" entries are asked, in order, as a client connects) to authenticate
// this process, waiting at most `limit` in all.
SessionBusAnswer ask_session_bus(std::string_view addresses, std::chrono::milliseconds limit);

// The address the toolkit would use (DBUS_SESSION_BUS_ADDRESS, else the session's
// "$XDG_RUNTIME_DIR/bus"); when that bus is silent, DBUS_SESSION_BUS_ADDRESS names no usable
// bus from then on, so that every connection fails at once (child processes inherit it and
// are spared the same wait). Call before the toolkit starts and before any other thread.
// Whether the bus was silent.
bool avoid_silent_session_bus(std::chrono::milliseconds limit);

}  // namespace mirval::ui
