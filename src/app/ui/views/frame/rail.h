#pragma once

#include <QImage>
#include <QString>

#include <array>
#include <cstdint>

#include "app/model/ui_state.h"
#include "app/ui/views/model_view.h"

namespace mirval::ui {

class Box;

// One navigation entry of the rail.
struct RailItem {
  const char* id;
  const char* russian;
  const char* english;
  const char* icon;
  app::LauncherPage page;
};

inline constexpr std::array<RailItem, 4> kRailItems = {{
    {"rail-home", "Главная", "Home", "building-2", app::LauncherPage::Home},
    {"rail-accounts", "Мои аккаунты", "My accounts", "user", app::LauncherPage::Accounts},
    {"rail-game-updates", "Обновления игры", "Game updates", "book-open", app::LauncherPage::GameUpdates},
    {"rail-settings", "Настройки", "Settings", "settings", app::LauncherPage::Settings},
}};

// The number the rail shows on an item: the feed's unread entries on Game updates (100 in
// the layout self-check), 0 on every other item and without a feed subscription.
std::uint64_t rail_unread_count(const app::Launcher& launcher, const RailItem& item);
// The text of the unread badge: the count, or "99+" from 100 on.
QString unread_badge_text(std::uint64_t count);

// The launcher's logo (128 x 128 with alpha), drawn once and shared.
const QImage& rail_logo_image();

// The navigation rail: logo, the four page items, the language and support buttons.
class RailView : public ModelView {
 public:
  explicit RailView(std::weak_ptr<app::Launcher> launcher, QWidget* parent = nullptr);
  void render(const app::Launcher& launcher) override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  Box* rail_nav_item(const app::Launcher& launcher, const RailItem& item);
  // The item's unread count: its tooltip and its badge, nothing else of the rail.
  void mark_unread(const app::Launcher& launcher, std::size_t at);
  void place_badge();

  QString built_;  // the language and page the rail was built for
  std::array<std::uint64_t, kRailItems.size()> counts_{};
  std::array<Box*, kRailItems.size()> items_{};
  Box* badge_ = nullptr;
  Box* badge_owner_ = nullptr;
};

// The badge of an item with unread entries, placed by its owner 13 px above and 12 px
// beyond the item's right edge.
Box* unread_badge(std::uint64_t count);

}  // namespace mirval::ui
