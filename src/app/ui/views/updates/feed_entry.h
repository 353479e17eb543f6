#pragma once

// The game-updates list's entry card and its empty state, drawn plainly: each entry is a
// card with its title and version as plain text.

#include "core/feed/feed_page.h"
#include "core/launch/language.h"

class QWidget;

namespace mirval::app {
class Launcher;
}

namespace mirval::ui {

// One entry's card; with `separator` (every card but the first) it starts with a 1 px rule.
QWidget* render_feed_entry(const app::Launcher& launcher, const feed::Entry& entry, bool separator);

// The list's placeholder: loading while no page has arrived, no updates afterwards.
QWidget* render_feed_empty_state(launch::Language language, bool loaded);

}  // namespace mirval::ui
