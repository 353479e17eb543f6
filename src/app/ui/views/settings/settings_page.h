#pragma once

#include <memory>

#include "app/ui/views/model_view.h"

namespace mirval::ui {

// The settings page: heading, the General and Log tabs, and the selected tab's body.
class SettingsPage : public ModelView {
 public:
  explicit SettingsPage(std::weak_ptr<app::Launcher> launcher, QWidget* parent = nullptr);
  ~SettingsPage() override;

  void render(const app::Launcher& launcher) override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace mirval::ui
