// broken_layout [squeezed-field] [preview options]: a window whose heading breaks one layout
// promise (the rate sits 2 px lower than the server name), or with "squeezed-field" a
// labelled field whose input a crowded column has squeezed to 20 px. It quits after its
// first paint; with "--ui-preview --ui-preview-check-layout" the check stops it at that
// paint instead.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <string_view>

#include "app/ui/layout_check/attach.h"
#include "app/ui/layout_check/layout_fixture.h"

int main(int argc, char** argv) {
  mirval::test::quiet_toolkit();
  QApplication app(argc, argv);
  const auto preview = mirval::test::read_preview_options(argc, argv);
  if (!preview) return 1;
  namespace check = mirval::ui::layout_check;
  QWidget window;
  window.resize(300, 100);
  auto* element = new QWidget(&window);
  element->setGeometry(10, 10, 200, 50);
  check::Check promise;
  if (std::find(argv + 1, argv + argc, std::string_view("squeezed-field")) != argv + argc) {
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
  element->installEventFilter(new mirval::test::QuitAfterPaint(element));
  check::set_layout_check(element, preview->check_layout, promise);
  window.show();
  return app.exec();
}
