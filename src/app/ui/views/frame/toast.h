#pragma once

#include <QString>

#include "app/ui/views/model_view.h"

namespace mirval::ui {

// The title of the new-entry toast: the newest entry's version when it announces one entry,
// else the number of new entries.
QString update_toast_title(const app::Launcher& launcher);

// The new-entry toast, shown by the frame over every page while the feed's toast deadline is
// set, 58 px below the top and 16 px left of the right edge of the main column.
class UpdateToast : public ModelView {
 public:
  explicit UpdateToast(std::weak_ptr<app::Launcher> launcher, QWidget* parent = nullptr);
  void render(const app::Launcher& launcher) override;

  static constexpr int kTop = 58;
  static constexpr int kRight = 16;
  static constexpr int kTextWidth = 290;

 private:
  QString built_;
};

}  // namespace mirval::ui
