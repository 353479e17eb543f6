// The floor for the start-up benchmark: the smallest Qt Widgets program of ours that opens
// one window with a line of text, nothing else.
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLabel window(QStringLiteral("MIRVAL"));
  window.resize(1250, 800);
  window.show();
  return app.exec();
}
