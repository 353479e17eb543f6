#include "app/ui/kit/box_shadow.h"

#include <QPainter>
#include <QPainterPath>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <list>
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
// image's edges. It reads a copy of the image and walks it row by row either way (the columns
// side by side, each with its running sum), so that a dialog's shadow costs a few passes over
// its bytes rather than a step across the image per pixel.
void box_blur(QImage& alpha, int half, bool along_rows) {
  if (half <= 0) return;
  const int w = alpha.width();
  const int h = alpha.height();
  const int width = 2 * half + 1;
  const auto stride = static_cast<std::size_t>(alpha.bytesPerLine());
  uchar* bits = alpha.bits();
  const std::vector<uchar> source(bits, bits + stride * static_cast<std::size_t>(h));
  const auto in = [&](int x, int y) { return static_cast<int>(source[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x)]); };
  if (along_rows) {
    for (int y = 0; y < h; ++y) {
      uchar* out = bits + static_cast<std::size_t>(y) * stride;
      int sum = 0;
      for (int x = 0; x < std::min(half, w); ++x) sum += in(x, y);
      for (int x = 0; x < w; ++x) {
        if (x + half < w) sum += in(x + half, y);
        if (x - half - 1 >= 0) sum -= in(x - half - 1, y);
        out[x] = static_cast<uchar>((sum + width / 2) / width);
      }
    }
    return;
  }
  std::vector<int> sums(static_cast<std::size_t>(w), 0);
  for (int y = 0; y < std::min(half, h); ++y) {
    for (int x = 0; x < w; ++x) sums[static_cast<std::size_t>(x)] += in(x, y);
  }
  for (int y = 0; y < h; ++y) {
    uchar* out = bits + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < w; ++x) {
      int& sum = sums[static_cast<std::size_t>(x)];
      if (y + half < h) sum += in(x, y + half);
      if (y - half - 1 >= 0) sum -= in(x, y - half - 1);
      out[x] = static_cast<uchar>((sum + width / 2) / width);
    }
  }
}

// The blurred outlines drawn last, shared by every shadow: a card built anew at each render (a
// dialog whose texts or buttons change) has the size and shadow of the one it replaces, and
// takes its outline from here rather than blurring it again on the interface thread. The
// least recently drawn go first once the images pass a few dialogs' worth of bytes.
struct SharedOutline {
  qreal radius = 0;
  qreal blur = 0;
  qreal spread = 0;
  QSizeF size;
  QImage image;
};
constexpr qsizetype kSharedOutlineBytes = 8 * 1024 * 1024;

std::uint64_t blurred = 0;

std::list<SharedOutline>& shared_outlines() {
  static std::list<SharedOutline> outlines;
  return outlines;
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

QImage BoxShadow::shared_layer_image(const ShadowLayer& layer, QSizeF size) const {
  std::list<SharedOutline>& outlines = shared_outlines();
  const auto found = std::ranges::find_if(outlines, [&](const SharedOutline& o) {
    return o.radius == radius_ && o.blur == layer.blur && o.spread == layer.spread && o.size == size;
  });
  if (found != outlines.end()) {
    outlines.splice(outlines.begin(), outlines, found);
    return outlines.front().image;
  }
  outlines.push_front({radius_, layer.blur, layer.spread, size, layer_image(layer, size)});
  ++blurred;
  qsizetype bytes = 0;
  for (auto it = outlines.begin(); it != outlines.end();) {
    bytes += it->image.sizeInBytes();
    // The newest stays whatever its size.
    if (it != outlines.begin() && bytes > kSharedOutlineBytes) {
      it = outlines.erase(it);
    } else {
      ++it;
    }
  }
  return outlines.front().image;
}

void BoxShadow::draw(QPainter* painter) {
  const QRectF area = sourceBoundingRect(Qt::LogicalCoordinates);
  if (area.size() != cached_size_) {
    cached_size_ = area.size();
    cached_.clear();
    for (const ShadowLayer& layer : layers_) cached_.push_back(shared_layer_image(layer, area.size()));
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

std::uint64_t shadow_outlines_blurred() { return blurred; }

BoxShadow* large_shadow(qreal radius, QObject* parent) {
  return new BoxShadow(radius, {ShadowLayer{QPointF(0, 10), 15, -3, 0.1}, ShadowLayer{QPointF(0, 4), 6, -4, 0.1}},
                       parent);
}

}  // namespace mirval::ui
