#pragma once

// The desktop session's message bus, asked before the toolkit connects to it. The toolkit
// connects once per process, on a thread of its own, and every later user waits for that
// connection (the tray icon's host lookup, the accessibility bridge when a window is
// shown); a bus that takes the connection and never answers, or never lets it through at all
// (its listen queue full, say), holds them all for ever. Past the connection, the toolkit's
// first calls there (the tray icon's, the bridge's) each wait on the interface thread for the
// toolkit's call limit of 25 s, so a bus that answers the Hello and then nothing holds the
// window for over a minute, and one that answers each after a second or two holds it for as
// many seconds per call. So the start holds that conversation with the bus first, the
// toolkit's first calls included and one after another as the toolkit makes them, within a
// limit on their sum, and unless the bus answered it all it names
// no bus to the toolkit: the launcher then runs without the tray icon and the accessibility
// bridge rather than not at all.

#include <chrono>
#include <string>
#include <string_view>

namespace mirval::ui {

// How long the start waits for the bus: connecting, authenticating and the first call take a
// few milliseconds.
std::chrono::milliseconds session_bus_limit();

enum class SessionBusAnswer {
  Answered,  // a bus took the connection, authenticated it and answered its Hello (and calls)
  Silent,    // still waiting at the limit, or the toolkit would try an address that cannot be
             // asked here (a kind such as "unixexec:" or "autolaunch:", a host name to look up)
  Refused,   // no address took a connection, or the bus hung up or refused: the toolkit's
             // connection fails at once
};

// What a bus is to the toolkit: the session bus, where the tray icon and the accessibility
// bridge make their first calls, or the accessibility bus, where the bridge connects and then
// waits for the registry's answer to its registration.
enum class BusRole { Session, Accessibility };

// Asks the bus at `addresses` (a D-Bus address list: "unix:path=…", "unix:abstract=…" and
// numeric "tcp:host=…,port=…" entries are asked, in order, as a client tries them), holding
// the conversation a client holds up to its Hello and then the toolkit's first calls there, all
// answered (an error is an answer too). Each exchange waits for its answer before the next, as
// the toolkit's do, and their sum is bounded by `limit`: a bus whose answers come too slowly
// for the rest to fit is given up as soon as that shows.
SessionBusAnswer ask_session_bus(std::string_view addresses, std::chrono::milliseconds limit,
                                 BusRole role = BusRole::Session);

// Asks the bus the toolkit would use (DBUS_SESSION_BUS_ADDRESS, else the session's
// "$XDG_RUNTIME_DIR/bus", else one the library would start), and the accessibility bus where
// AT_SPI_BUS_ADDRESS names one, all within `limit`; unless a bus answered, its variable names
// no usable bus from then on, so that every connection there fails at once (child processes
// inherit it and are spared the same wait). Call before the toolkit starts and before any
// other thread. Whether a bus was named unusable.
bool avoid_unanswered_session_bus(std::chrono::milliseconds limit);

}  // namespace mirval::ui
