#pragma once

#include <QDir>

// The settings page (General and Log) and the game-updates page over a launcher model in
// the states worth looking at, in both languages and both window sizes.
bool draw_settings_and_updates_pages(const QDir& folder);
