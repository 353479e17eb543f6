#pragma once

#include <QString>

#include "app/ui/views/model_view.h"

namespace mirval::ui {

// The main column's header: the drag area with the window title, the accounts button, and
// the minimise and close buttons. 64 px high with centred items on Home, 48 px with items at
// the bottom elsewhere, so that the title and buttons stay on the line 32 px below the top.
class HeaderView : public ModelView {
 public:
  explicit HeaderView(std::weak_ptr<app::Launcher> launcher, QWidget* parent = nullptr);
  void render(const app::Launcher& launcher) override;

 private:
  QString built_;
};

}  // namespace mirval::ui
