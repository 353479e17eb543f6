#pragma once

class QWidget;

namespace mirval::ui {

// The fixed measures of the main window's frame.
inline constexpr int kSidebarWidth = 64;
inline constexpr int kHeaderHeight = 64;           // on the home page
inline constexpr int kSecondaryHeaderHeight = 48;  // on every other page
inline constexpr int kPageTopPadding = 8;
inline constexpr int kCompactLayoutWidth = 960;  // narrower windows take the compact values
inline constexpr int kUpdateProgressWidth = 300;
inline constexpr int kSettingsColumnGap = 16;

// The values that follow the window's width.
struct MainLayout {
  int gutter = 48;
  int hero_title_size = 96;
  int settings_column_width = 0;  // one column when it is the whole content width
  int content_width = 0;          // between the gutters, right of the rail

  friend bool operator==(const MainLayout&, const MainLayout&) = default;
};

MainLayout main_layout(int width);
// The layout of the window that holds `widget`.
MainLayout main_layout_of(const QWidget* widget);

}  // namespace mirval::ui
