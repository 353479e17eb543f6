#pragma once

#include <memory>

#include "app/ui/views/model_view.h"

namespace mirval::ui {

// The game-updates page: heading, the feed's status card, the new-entries button and the
// list card with its entries, empty state and show-more row.
class GameUpdatesPage : public ModelView {
 public:
  explicit GameUpdatesPage(std::weak_ptr<app::Launcher> launcher, QWidget* parent = nullptr);
  ~GameUpdatesPage() override;

  void render(const app::Launcher& launcher) override;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace mirval::ui
