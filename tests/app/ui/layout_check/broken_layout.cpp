// broken_layout [squeezed-field] [preview options]: a window whose heading breaks one layout
// promise (the rate sits 2 px lower than the server name), or with "squeezed-field" a
// labelled field whose input a crowded column has squeezed to 20 px. It quits after its
// first paint; with "--ui-preview --ui-preview-check-layout" the check stops it at that
// paint instead.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>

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
  namespace check = mirval::ui::layout_check;
  QWidget window;
  window.resize(300, 100);
  auto* element = new QWidget(&window);
  element->setGeometry(10, 10, 200, 50);
  check::Check promise;
  if (std::ranges::find(args, "squeezed-field") != args.end()) {
    auto* column = new QVBoxLayout(element);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new QLabel(QStringLiteral("Логин")));
    auto* input = new QLineEdit;
    input->setFixedHeight(20);
    column->addWidget(input);
    promise = [](const check::Frame& frame) { return check::check_labelled_field(frame.children); };
  } else {
    (new QWidget(element))->setGeometry(0, 10, 100, 30);
    (new QWidget(element))->setGeometry(100, 12, 40, 20);
    promise = [](const check::Frame& frame) { return check::check_server_heading(frame.children); };
  }
  // Installed first, so it sees the paint after the check.
  element->installEventFilter(new QuitAfterPaint(element));
  check::set_layout_check(element, preview->check_layout, promise);
  window.show();
  return app.exec();
}
