#pragma once

#include <memory>

#include "app/ui/views/frame/main_layout.h"
#include "app/ui/views/model_view.h"

namespace mirval::ui {

// The settings page: heading, the General and Log tabs, and the selected tab's body.
class SettingsPage : public ModelView {
 public:
  explicit SettingsPage(std::weak_ptr<app::Launcher> launcher, QWidget* parent = nullptr);
  ~SettingsPage() override;

  // The main window's layout values, handed over before each render: the cards are
  // `settings_column_width` wide. Without them the page takes those of its window.
  void set_main_layout(const MainLayout& layout);

  void render(const app::Launcher& launcher) override;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace mirval::ui
