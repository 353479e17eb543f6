// broken_home_layout [preview options]: the real main window over the real launcher, on the
// home page, with one promise of the home page broken (the update button stands 20 px
// beside the play button instead of 12). It quits after its first paint; with
// "--ui-preview --ui-preview-check-layout" the check the home page attached stops it at
// that paint instead.
#include <QApplication>
#include <QHBoxLayout>
#include <QDir>
#include <QTemporaryDir>

#include <cstdio>

#include "app/ui/layout_check/layout_fixture.h"
#include "app/model/headless.h"
#include "app/model/launcher.h"
#include "app/ui/main_window.h"
#include "app/ui/theme.h"
#include "app/ui/views/frame/main_view.h"

int main(int argc, char** argv) {
  mirval::test::quiet_toolkit();
  QApplication app(argc, argv);
  const auto preview = mirval::test::read_preview_options(argc, argv);
  if (!preview) return 1;
  mirval::ui::setup_ui_fonts(app, false);
  // Inside the folder the test gives, which the test removes: a check that stops the window
  // ends the program before this folder's own removal would run.
  const QByteArray local = qgetenv("LOCALAPPDATA");
  QTemporaryDir data(local.isEmpty() ? QDir::tempPath() + QStringLiteral("/broken_home_layout-XXXXXX")
                                     : QString::fromLocal8Bit(local) + QStringLiteral("/data-XXXXXX"));
  mirval::app::LauncherStart start;
  start.ui_preview = true;
  start.preview = *preview;
  start.data_folder = data.path().toStdString();
  start.tray_menu = *mirval::app::TrayMenu::build(std::make_shared<mirval::app::InMemoryMenu>());
  const auto launcher = mirval::app::Launcher::create(std::move(start), {});

  mirval::ui::MainWindow window(preview->compact);
  auto* view = new mirval::ui::MainView(launcher);
  window.set_root(view);
  view->render(*launcher);
  QWidget* actions = window.findChild<QWidget*>(QStringLiteral("client-actions"));
  if (actions == nullptr) {
    std::fprintf(stderr, "no client-actions\n");
    return 1;
  }
  static_cast<QHBoxLayout*>(actions->layout())->setSpacing(20);
  // Its quit is queued, so the check attached before it still runs at that paint.
  actions->installEventFilter(new mirval::test::QuitAfterPaint(actions));
  window.show();
  return app.exec();
}
