#pragma once

#include <QDir>

// The settings page (General and Log) and the game-updates page over a launcher model in
// the states worth looking at, in both languages and both window sizes.
bool draw_settings_and_updates_pages(const QDir& folder);

class QWidget;
// Lets the window run until every article body under `root` has its laid-out height (at
// most a minute); says whether they all have.
bool wait_for_whole_articles(const QWidget& root);
