#pragma once

// The X display lost: the toolkit's connection to it broken, while the toolkit opens it or
// later. Every road that reports it ends the launcher the same way, here: words on standard
// error, exit code 1, never a core, the instance lock freed with the process.
// - Before the window is up the words are those of a display the start cannot open
//   ("Дисплей :0 недоступен: окно лаунчера открыть нельзя"), said at once: no change of the
//   player's can wait yet.
// - Once it is up they are "Дисплей :0 потерян: окно лаунчера закрыто", and the player's
//   account changes still waiting first have the end's bound (termination.h) to land, or are
//   each named on standard error.
// The roads: Xlib's fatal I/O error (its handlers are set here before the toolkit's first
// connection, and again over the toolkit's own); the toolkit's report that its connection
// broke (its event loop says so and would exit the process); and a crash of the toolkit while
// it opens a display whose server vanished under it (a fault then, with the server seen gone
// on a connection of our own, is the display's loss; any other fault goes on as a crash).

#include <functional>
#include <string>
#include <string_view>

namespace mirval::app::display_loss {

// Before the toolkit opens its display. `unopened_line`: the line that ends a start that
// cannot open it, as written on standard error. `held_connection`: a connection the X
// display accepted, held open while the toolkit opens it (-1 when the toolkit will use no X
// display): Xlib is then loaded and its handlers set, and until `toolkit_opened` a crash with
// that connection gone is the display's loss.
void arm(std::string unopened_line, int held_connection);

// Whether the toolkit is opening its display (between `arm` and `toolkit_opened`).
bool toolkit_opening();

// The toolkit has its display: a crash is a crash again, and Xlib's handlers are set once
// more, over the toolkit's own (`xlib_display`: the toolkit's Xlib display, or null).
void toolkit_opened(void* xlib_display);

// The window is up, on the interface thread: from now on a loss ends with the words of a
// display lost, once `drain` has run there. `drain` gives the account changes still waiting
// the end's bound (the end is asked for before it runs) and returns once none waits.
void window_up(std::function<void()> drain);

// Whether a message of the toolkit reports its X connection broken (its words, which it
// follows with the process's exit).
bool reports_broken_connection(std::string_view message);

// The display is lost: ends the process as above. Called again meanwhile (the drain's own
// steps meeting the broken connection, another thread), it cuts the end short or waits for it.
[[noreturn]] void end();

}  // namespace mirval::app::display_loss
