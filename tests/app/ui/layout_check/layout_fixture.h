#pragma once

// The shared part of the broken-layout fixture programs: quiet toolkit messages (only the
// check's own failure belongs on standard error), the preview options of the command line,
// and a quit after the first paint of the broken element.

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/ui_preview_options.h"

namespace mirval::test {

class QuitAfterPaint : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    return false;
  }
};

inline void quiet_toolkit() {
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
}

// The preview options, or nothing after writing their error.
inline std::optional<app::UiPreviewOptions> read_preview_options(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  auto preview = app::parse_ui_preview_args(args);
  if (!preview) {
    std::fprintf(stderr, "%s\n", preview.error().c_str());
    return std::nullopt;
  }
  return *preview;
}

}  // namespace mirval::test
