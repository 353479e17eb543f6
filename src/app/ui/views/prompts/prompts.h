#pragma once

#include <QString>

#include "app/ui/views/model_view.h"

namespace mirval::ui {

// The restart prompt "restart-modal": shown while a prepared update waits for the player.
class RestartPrompt : public ModelView {
 public:
  explicit RestartPrompt(std::weak_ptr<app::Launcher> launcher, QWidget* parent = nullptr);
  void render(const app::Launcher& launcher) override;

 private:
  QString built_;
};

// The client-folder prompt "directory-warning": shown while a chosen folder waits for the
// player's confirmation.
class FolderPrompt : public ModelView {
 public:
  explicit FolderPrompt(std::weak_ptr<app::Launcher> launcher, QWidget* parent = nullptr);
  void render(const app::Launcher& launcher) override;

  static constexpr int kWidth = 560;

 private:
  QString built_;
};

}  // namespace mirval::ui
