// broken_layout [preview options]: a window whose heading breaks one layout promise (the
// rate sits 2 px lower than the server name). It quits after its first paint; with
// "--ui-preview --ui-preview-check-layout" the check stops it at that paint instead.
#include <QApplication>
#include <QWidget>

#include "app/ui/layout_check/attach.h"
#include "app/ui/layout_check/layout_fixture.h"

int main(int argc, char** argv) {
  mirval::test::quiet_toolkit();
  QApplication app(argc, argv);
  const auto preview = mirval::test::read_preview_options(argc, argv);
  if (!preview) return 1;
  QWidget window;
  window.resize(300, 100);
  auto* heading = new QWidget(&window);
  heading->setGeometry(10, 10, 200, 50);
  (new QWidget(heading))->setGeometry(0, 10, 100, 30);
  (new QWidget(heading))->setGeometry(100, 12, 40, 20);
  // Installed first, so it sees the paint after the check.
  heading->installEventFilter(new mirval::test::QuitAfterPaint(heading));
  mirval::ui::layout_check::set_layout_check(heading, preview->check_layout, [](const auto& frame) {
    return mirval::ui::layout_check::check_server_heading(frame.children);
  });
  window.show();
  return app.exec();
}
