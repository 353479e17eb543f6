// Draws an SVG document into a square PNG while building: the program's icon and logo ship
// as raster images at the size they are used, so a start decodes a small PNG instead of
// drawing a vector document.
//
//   render_png <svg file> <size in pixels> <png file>

#include <QImage>
#include <QPainter>
#include <QString>
#include <QSvgRenderer>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <svg file> <size in pixels> <png file>\n", argc > 0 ? argv[0] : "render_png");
    return 2;
  }
  int size = 0;
  try {
    size = std::stoi(argv[2]);
  } catch (const std::exception&) {
  }
  if (size < 1 || size > 4096) {
    std::fprintf(stderr, "render_png: the size must be 1 to 4096 pixels, not \"%s\"\n", argv[2]);
    return 2;
  }
  QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
  if (!renderer.isValid()) {
    std::fprintf(stderr, "render_png: %s is no SVG document\n", argv[1]);
    return 1;
  }
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter, QRectF(0, 0, size, size));
  painter.end();
  if (!image.save(QString::fromLocal8Bit(argv[3]), "PNG")) {
    std::fprintf(stderr, "render_png: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
