#pragma once

#include <array>

#include "app/model/ui_state.h"
#include "app/ui/views/frame/main_layout.h"
#include "app/ui/views/model_view.h"

class QStackedLayout;

namespace mirval::ui {

class HeaderView;
class HomeBackground;
class RailView;
class UpdateToast;

// The main window's whole content: the rail at the left; the main column with the header,
// the page of `UiState.page` and the new-entry toast; over them the accounts page's dialogs
// (on that page only), the restart prompt and, on top, the client-folder prompt.
//
// One page view per slot: Home is built with the view, every other page by the first render
// that shows it (the start draws the home page only). Every render draws the frame and the
// page shown (a hidden page is rendered again when it is shown; a page that is not shown
// drops its dialogs and menus at once), and a change of the window's width renders anew
// from the event loop.
class MainView : public ModelView {
 public:
  explicit MainView(std::weak_ptr<app::Launcher> launcher, QWidget* parent = nullptr);

  void render(const app::Launcher& launcher) override;

  // Puts `page` into the slot of `slot` in place of the view there, if any, which is
  // deleted. The main view owns the page from then on; its next render renders the page
  // when shown.
  void install_page(app::LauncherPage slot, ModelView* page);
  // The page of `slot`; none before it was first shown or installed.
  ModelView* page(app::LauncherPage slot) const { return pages_[index(slot)]; }

  MainLayout layout() const { return main_layout(width()); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  static std::size_t index(app::LauncherPage page) { return static_cast<std::size_t>(page); }
  void place_overlays();
  void rerender();

  HomeBackground* background_;
  RailView* rail_;
  QWidget* column_;
  HeaderView* header_;
  QStackedLayout* stack_;
  std::array<QWidget*, 4> slots_{};
  std::array<ModelView*, 4> pages_{};
  UpdateToast* toast_;
  ModelView* restart_;
  ModelView* folder_;
  int rendered_width_ = -1;
  bool rerender_queued_ = false;
};

}  // namespace mirval::ui
