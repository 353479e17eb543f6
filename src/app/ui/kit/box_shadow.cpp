#include "app/ui/kit/box_shadow.h"

#include <QPainter>
#include <QPainterPath>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace mirval::ui {
namespace {

// How far a layer's blurred edge reaches past its outline.
int blur_reach(qreal blur) { return static_cast<int>(std::ceil(std::max<qreal>(blur, 0))); }

// The widths of three box blurs that together come close to a Gaussian of that deviation.
std::array<int, 3> box_widths(qreal sigma) {
  constexpr int n = 3;
  const qreal ideal = std::sqrt(12 * sigma * sigma / n + 1);
  int lower = static_cast<int>(std::floor(ideal));
  if (lower % 2 == 0) --lower;
  const int upper = lower + 2;
  const qreal m = (12 * sigma * sigma - n * lower * lower - 4 * n * lower - 3 * n) / (-4.0 * lower - 4);
  const int lower_count = static_cast<int>(std::lround(m));
  std::array<int, 3> widths{};
  for (int i = 0; i < n; ++i) widths[i] = i < lower_count ? lower : upper;
  return widths;
}

// One pass of a box blur of that half width along rows (or columns), with nothing beyond the
// image's edges.
void box_blur(QImage& alpha, int half, bool along_rows) {
  if (half <= 0) return;
  const int lines = along_rows ? alpha.height() : alpha.width();
  const int length = along_rows ? alpha.width() : alpha.height();
  const int width = 2 * half + 1;
  std::vector<int> line(static_cast<std::size_t>(length));
  for (int l = 0; l < lines; ++l) {
    auto at = [&](int i) -> uchar& {
      return along_rows ? alpha.scanLine(l)[i] : alpha.scanLine(i)[l];
    };
    for (int i = 0; i < length; ++i) line[static_cast<std::size_t>(i)] = at(i);
    int sum = 0;
    for (int i = 0; i < std::min(half, length); ++i) sum += line[static_cast<std::size_t>(i)];
    for (int i = 0; i < length; ++i) {
      if (i + half < length) sum += line[static_cast<std::size_t>(i + half)];
      if (i - half - 1 >= 0) sum -= line[static_cast<std::size_t>(i - half - 1)];
      at(i) = static_cast<uchar>((sum + width / 2) / width);
    }
  }
}

}  // namespace

BoxShadow::BoxShadow(qreal radius, QList<ShadowLayer> layers, QObject* parent)
    : QGraphicsEffect(parent), radius_(radius), layers_(std::move(layers)) {}

QRectF BoxShadow::boundingRectFor(const QRectF& rect) const {
  QRectF bounds = rect;
  for (const ShadowLayer& layer : layers_) {
    const qreal grow = layer.spread + blur_reach(layer.blur);
    bounds |= rect.adjusted(-grow, -grow, grow, grow).translated(layer.offset);
  }
  return bounds;
}

QImage BoxShadow::layer_image(const ShadowLayer& layer, QSizeF size) const {
  const int pad = blur_reach(layer.blur) + 1;
  const QRectF outline = QRectF(QPointF(0, 0), size).adjusted(-layer.spread, -layer.spread, layer.spread, layer.spread);
  if (outline.width() <= 0 || outline.height() <= 0) return {};
  QImage alpha(static_cast<int>(std::ceil(outline.width())) + 2 * pad,
               static_cast<int>(std::ceil(outline.height())) + 2 * pad, QImage::Format_Alpha8);
  alpha.fill(0);
  {
    QPainter painter(&alpha);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    const qreal corner = std::max<qreal>(0, radius_ + layer.spread);
    painter.drawRoundedRect(QRectF(pad, pad, outline.width(), outline.height()), corner, corner);
  }
  for (const int box : box_widths(layer.blur / 2)) {
    box_blur(alpha, (box - 1) / 2, true);
    box_blur(alpha, (box - 1) / 2, false);
  }
  return alpha;
}

void BoxShadow::draw(QPainter* painter) {
  const QRectF area = sourceBoundingRect(Qt::LogicalCoordinates);
  if (area.size() != cached_size_) {
    cached_size_ = area.size();
    cached_.clear();
    for (const ShadowLayer& layer : layers_) cached_.push_back(layer_image(layer, area.size()));
  }
  painter->save();
  for (qsizetype i = 0; i < layers_.size(); ++i) {
    const ShadowLayer& layer = layers_[i];
    const QImage& image = cached_[i];
    if (image.isNull()) continue;
    const qreal pad = blur_reach(layer.blur) + 1;
    painter->setOpacity(layer.opacity);
    painter->drawImage(area.topLeft() + layer.offset - QPointF(layer.spread + pad, layer.spread + pad), image);
  }
  painter->restore();
  // The surface is drawn through this painter, handed down to its children: a child drawn
  // through an effect of its own (a disabled button's half opacity) then paints with it. The
  // toolkit's own road opens a second painter on the window for such a child, which the
  // window refuses while this one is open, and the child is lost.
  // The painter's move to the surface is handed over as the render's offset: the toolkit
  // clips such a child by that offset alone, so a painter still moved would cut it short.
  auto* surface = qobject_cast<QWidget*>(parent());
  const QTransform moved = painter->worldTransform();
  if (surface != nullptr && surface->graphicsEffect() == this && moved.type() <= QTransform::TxTranslate) {
    painter->save();
    painter->resetTransform();
    surface->render(painter, QPoint(qRound(moved.dx()), qRound(moved.dy())), QRegion(), QWidget::DrawChildren);
    painter->restore();
  } else {
    drawSource(painter);
  }
}

BoxShadow* large_shadow(qreal radius, QObject* parent) {
  return new BoxShadow(radius, {ShadowLayer{QPointF(0, 10), 15, -3, 0.1}, ShadowLayer{QPointF(0, 4), 6, -4, 0.1}},
                       parent);
}

}  // namespace mirval::ui
