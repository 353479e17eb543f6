#pragma once

#include <memory>

#include "app/ui/views/model_view.h"

namespace mirval::ui {

// The "My accounts" page with its overlays: the account menu, the account editor and the
// accounts prompt are drawn over the whole of the overlay host, and only while the page is
// shown.
class AccountsPage : public ModelView {
 public:
  explicit AccountsPage(std::weak_ptr<app::Launcher> launcher, QWidget* parent = nullptr);
  ~AccountsPage() override;

  void render(const app::Launcher& launcher) override;
  void leave() override;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace mirval::ui
