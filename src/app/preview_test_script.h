#pragma once

// A test seam of the preview (test builds only): a scripted run through the window. With
// MIRVAL_TEST_PREVIEW_STEPS naming steps, separated by commas, once the window is on
// screen each step is applied as the player's action would apply it, and once a frame that
// shows it has been painted (every attached layout check ran on it) the step's name is
// appended as a line to the file MIRVAL_TEST_PREVIEW_PAINTED names and the next step follows;
// after the last step's frame the line "done". With only the file named, the line "done"
// follows the first painted frame. No timer paces the run but "await": each step waits for
// its frame.
// The steps:
//   "page:home|game-updates|accounts|settings"  the rail's page switch
//   "dialog:new-account"                        the accounts toolbar's "new account"
//   "star:ID"                                   the star of the account with that id clicked
//   "await:PATH"                                nothing applied: waits, without a frame limit,
//                                               until the file PATH exists (looked for every
//                                               20 ms), for a test that acts from outside
//   "slow-store:MS"                             every try for the account store's lock takes
//                                               MS longer from now on (a store slow to answer)
//   "language:en|ru"                            the language switch
//   "size:WIDTHxHEIGHT"                         the window resized (shown once it has that size)
//   "gap:NAME:PX"                               the spacing of the named widget's box layout
//                                               set, painted at once: a layout broken on purpose
//   "shows:NAME=TEXT"                           nothing applied: waits, without asking for
//                                               frames and without a frame limit, until a
//                                               shown text line or label of that name (any
//                                               of them, as in a list's rows) holds TEXT
// A step that acts on a widget waits for the frames until the widget is shown (a render
// queued after the last frame may have rebuilt the page); one that cannot be read, or whose
// widget is still not shown after 20 frames, ends the program with 102 and says why on
// standard error.
// Other builds, and runs without the variables, do nothing here.

#include <memory>

class QWidget;

namespace mirval::app {

class Launcher;

void start_preview_test_script(QWidget& window, std::weak_ptr<Launcher> launcher);

}  // namespace mirval::app
