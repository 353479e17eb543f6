// broken_layout [preview options]: a window whose heading breaks one layout promise (the
// rate sits 2 px lower than the server name). It quits after its first paint; with
// "--ui-preview --ui-preview-check-layout" the check stops it at that paint instead.
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <string>
#include <vector>

#include "app/ui/layout_check/attach.h"
#include "app/ui_preview_options.h"

namespace {

class QuitAfterPaint : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Only the check's own failure belongs on standard error.
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  QApplication app(argc, argv);
  const std::vector<std::string> args(argv, argv + argc);
  const auto preview = mirval::app::parse_ui_preview_args(args);
  if (!preview) {
    std::fprintf(stderr, "%s\n", preview.error().c_str());
    return 1;
  }
  QWidget window;
  window.resize(300, 100);
  auto* heading = new QWidget(&window);
  heading->setGeometry(10, 10, 200, 50);
  (new QWidget(heading))->setGeometry(0, 10, 100, 30);
  (new QWidget(heading))->setGeometry(100, 12, 40, 20);
  // Installed first, so it sees the paint after the check.
  heading->installEventFilter(new QuitAfterPaint(heading));
  mirval::ui::layout_check::set_layout_check(heading, preview->check_layout, [](const auto& frame) {
    return mirval::ui::layout_check::check_server_heading(frame.children);
  });
  window.show();
  return app.exec();
}
