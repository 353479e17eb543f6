#pragma once

#include <QGraphicsEffect>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QSize>

#include <cstdint>

namespace mirval::ui {

// One soft shadow of a rounded surface, measured as a style sheet's box shadow: moved by
// `offset`, grown on every side by `spread` (shrunk where negative), and blurred so that its
// edge fades over `blur` pixels on either side (a Gaussian of deviation blur / 2), in black at
// `opacity`.
struct ShadowLayer {
  QPointF offset;
  qreal blur = 0;
  qreal spread = 0;
  qreal opacity = 0;
};

// The surface's shadows drawn under it, the first lowest, each in the shape of the surface's
// rounded outline (not of what the surface paints), then the surface itself.
class BoxShadow : public QGraphicsEffect {
 public:
  BoxShadow(qreal radius, QList<ShadowLayer> layers, QObject* parent = nullptr);

  QRectF boundingRectFor(const QRectF& rect) const override;

 protected:
  void draw(QPainter* painter) override;

 private:
  // The blurred outline of one layer for a surface of that size, in its own padded frame.
  QImage layer_image(const ShadowLayer& layer, QSizeF size) const;
  // That image as last blurred for any shadow of the same outline, blurred when none was.
  QImage shared_layer_image(const ShadowLayer& layer, QSizeF size) const;

  qreal radius_;
  QList<ShadowLayer> layers_;
  // The layers' images for the last surface size drawn.
  mutable QSizeF cached_size_;
  mutable QList<QImage> cached_;
};

// The large shadow of cards that float over the page (dialogs, menus, the toast): black at
// 10 %, 10 px down with blur 15 px and spread -3 px, and 4 px down with blur 6 px and spread -4 px.
BoxShadow* large_shadow(qreal radius, QObject* parent);

// How many outlines the shadows have blurred since the start (each layer of each outline not
// drawn lately by any shadow).
std::uint64_t shadow_outlines_blurred();

}  // namespace mirval::ui
