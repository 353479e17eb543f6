/*
 * Derives the frame's gutter, title size and column widths from the window's width.
 */
#include "app/ui/views/frame/main_layout.h"

#include <QWidget>

#include <algorithm>

namespace mirval::ui {

MainLayout main_layout(int width) {
  MainLayout layout;
  const bool compact = width < kCompactLayoutWidth;
  layout.gutter = compact ? 32 : 48;
  layout.hero_title_size = compact ? 76 : 96;
  const int content = std::max(0, width - kSidebarWidth - 2 * layout.gutter);
  layout.content_width = content;
  // Width 1280 leaves 1280 - 64 - 96 = 1120, so (1120 - 16) / 2 = 552 per column; width 800 leaves
  // one of 672.
  layout.settings_column_width = content < 720 ? content : (content - kSettingsColumnGap) / 2;
  return layout;
}

MainLayout main_layout_of(const QWidget* widget) {
  return main_layout(widget == nullptr ? 0 : widget->window()->width());
}

}  // namespace mirval::ui
