/*
 * Serves the kit's SVG icons and the launcher's PNGs from resources compiled into the program. A
 * request for an icon passes load_icon_asset, which accepts just the listed names, and render_icon
 * then turns the borrowed SVG bytes into a one-colour image. Each of the two resource sets is
 * registered on its first use, so callers need no setup call.
 */
#include "app/ui/icons.h"

#include <QPainter>
#include <QPixmap>
#include <QResource>
#include <QSvgRenderer>

// Q_INIT_RESOURCE declares a function of the global namespace, so these wrappers must stay outside
// mirval::ui.
static void init_icon_resources() { Q_INIT_RESOURCE(ui_icons); }
static void init_raster_resources() { Q_INIT_RESOURCE(ui_raster); }

namespace mirval::ui {
namespace {

constexpr std::string_view kPrefix = "icons/";
constexpr std::string_view kSuffix = ".svg";

std::optional<std::string_view> resource_bytes(const QString& path) {
  // A local static is initialised once even when several threads arrive together, so the
  // registration is not repeated.
  static const bool initialised = (init_icon_resources(), true);
  (void)initialised;
  const QResource resource(path);
  // The view points straight at the stored bytes, so a compressed entry is refused: its data would
  // not be readable SVG text.
  if (!resource.isValid() || resource.compressionAlgorithm() != QResource::NoCompression) {
    return std::nullopt;
  }
  return std::string_view(reinterpret_cast<const char*>(resource.data()),
                          static_cast<std::size_t>(resource.size()));
}

// One of the PNGs delivered with the program, decoded; null when it cannot be.
QImage raster_image(const QString& path) {
  static const bool initialised = (init_raster_resources(), true);
  (void)initialised;
  return QImage(path);
}

}  // namespace

std::optional<std::string_view> load_icon_asset(std::string_view path) {
  // The served paths are 14 to 23 bytes long; anything else is answered at once.
  if (path.size() < 14 || path.size() > 23) return std::nullopt;
  // The length check leaves 4 bytes (info) to 13 (chevron-right) for the name after the prefix's 6
  // and the suffix's 4. The two therefore cannot overlap in the substr below, and a name outside
  // that range would need new bounds.
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix)) return std::nullopt;
  const std::string_view name =
      path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  for (std::string_view known : kIconNames) {
    if (known == name) {
      return resource_bytes(QStringLiteral(":/icons/") +
                            QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())) +
                            QStringLiteral(".svg"));
    }
  }
  return std::nullopt;
}

std::vector<std::string> list_icon_assets(std::string_view) { return {}; }

QImage render_icon(std::string_view name, int size, const QColor& color,
                   qreal device_pixel_ratio) {
  std::string path(kPrefix);
  path.append(name).append(kSuffix);
  const auto document = load_icon_asset(path);
  if (!document) return {};
  QSvgRenderer renderer(QByteArray::fromRawData(document->data(),
                                                static_cast<qsizetype>(document->size())));
  if (!renderer.isValid()) return {};
  // The image is made in device pixels: size 16 at ratio 1.5 gives 24. At least 1 keeps the image
  // from being null.
  const int device_size = qMax(1, qRound(size * device_pixel_ratio));
  QImage image(device_size, device_size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    // The inner block ends the painter before the image is changed and returned. The ratio is set
    // after drawing, since a painter on an image that already had it would scale these device
    // coordinates again.
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, device_size, device_size));
    // Only the coverage of the drawing counts: fill it with the wanted colour.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), color);
  }
  image.setDevicePixelRatio(device_pixel_ratio);
  return image;
}

QImage launcher_icon_image() { return raster_image(QStringLiteral(":/mirval-256.png")); }

QIcon launcher_icon(const QImage& image) {
  if (image.isNull()) return {};
  return QIcon(QPixmap::fromImage(image));
}

QIcon launcher_icon() { return launcher_icon(launcher_icon_image()); }

QImage launcher_logo() {
  return raster_image(QStringLiteral(":/mirval-128.png")).convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

}  // namespace mirval::ui
