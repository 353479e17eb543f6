/*
 * Draws and runs the kit's surfaces together with the text and icons inside them. Fill, text
 * colour and underline are derived from look() at paint time, and BoxLabel and BoxIcon ask their
 * owning Box for them, so a change of state needs a repaint but no update of the children. Mouse
 * presses on a reacting box go to QAbstractButton, which keeps the down state and emits the
 * clicks. The disabled look is separate: refresh_enabled_look sets an opacity effect and the
 * cursor.
 */
#include "app/ui/kit/box.h"

#include <QEnterEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "app/ui/icons.h"
#include "app/ui/theme.h"

namespace mirval::ui {

Box::Box(const QString& id, const BoxStyle& style, QWidget* parent)
    : QAbstractButton(parent), style_(style) {
  setObjectName(id);
  setFocusPolicy(Qt::NoFocus);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  refresh_enabled_look();
}

void Box::set_box_style(const BoxStyle& style) {
  style_ = style;
  refresh_enabled_look();
  update();
}

// The cast relies on the layout installed by the constructor; a box given another kind of layout
// would break it.
QHBoxLayout* Box::row() const { return static_cast<QHBoxLayout*>(layout()); }

// The order decides: a forced look wins even on a disabled box, and Pressed is tested before Hover
// because a pressed box usually has the pointer over it as well.
Look Box::look() const {
  if (forced_) return *forced_;
  if (!style_.reacts || !isEnabled()) return Look::Rest;
  if (isDown()) return Look::Pressed;
  if (underMouse()) return Look::Hover;
  return Look::Rest;
}

// TabFocus leaves out focus by click, so pressing with the mouse does not bring up the focus ring.
void Box::reach_by_tab() { setFocusPolicy(Qt::TabFocus); }

void Box::force_look(std::optional<Look> look) {
  forced_ = look;
  update();
}

QColor Box::fill_color() const {
  switch (look()) {
    case Look::Hover: return qcolor(style_.hover_fill);
    case Look::Pressed: return qcolor(style_.pressed_fill);
    case Look::Rest: break;
  }
  return qcolor(style_.fill);
}

QColor Box::text_color() const {
  switch (look()) {
    case Look::Hover: return qcolor(style_.hover_text);
    case Look::Pressed: return qcolor(style_.pressed_text);
    case Look::Rest: break;
  }
  return qcolor(style_.text);
}

bool Box::underlined() const { return style_.underline_on_hover && look() == Look::Hover; }

namespace {

// The outline of a surface: rounded corners, except on a side the style keeps square.
QPainterPath surface_path(const QRectF& area, qreal radius, const BoxStyle& style) {
  QPainterPath path;
  path.addRoundedRect(area, radius, radius);
  if (radius <= 0 || (!style.square_left && !style.square_right)) return path;
  // A strip one radius wide covers both rounded corners of its side; with radius 8, the left strip
  // spans the first 8 pixels at full height. The union is merged into one outline because the path
  // is also stroked, and an inner edge would show as a line.
  QPainterPath corners;
  if (style.square_left) corners.addRect(QRectF(area.left(), area.top(), radius, area.height()));
  if (style.square_right) corners.addRect(QRectF(area.right() - radius, area.top(), radius, area.height()));
  return path.united(corners).simplified();
}

}  // namespace

void Box::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF area(rect());
  // Pills (radius 9999) round both ends with the same radius, half the shorter side.
  const qreal radius = qMin(style_.radius, qMin(area.width(), area.height()) / 2.0);
  const QColor fill = fill_color();
  if (fill.alpha() > 0) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawPath(surface_path(area, radius, style_));
  }
  if (style_.border_width > 0 && style_.border.a > 0) {
    const QColor border = qcolor(style_.border);
    if (style_.border_bottom_only) {
      painter.fillRect(QRectF(0, height() - style_.border_width, width(), style_.border_width),
                       border);
    } else {
      // A pen is centred on its path, so the path moves in by half the width to keep the stroke
      // inside the widget, and the radius shrinks by as much to stay parallel to the outer edge.
      const qreal half = style_.border_width / 2.0;
      painter.setPen(QPen(border, style_.border_width));
      painter.setBrush(Qt::NoBrush);
      painter.drawPath(surface_path(area.adjusted(half, half, -half, -half), radius - half, style_));
    }
  }
  if (hasFocus()) {
    // The focus mark: a ring along the element's outline, inside it.
    constexpr qreal kRing = 2;
    painter.setPen(QPen(qcolor(color::kFocusMark), kRing));
    painter.setBrush(Qt::NoBrush);
    const qreal half = kRing / 2;
    painter.drawPath(surface_path(area.adjusted(half, half, -half, -half), qMax<qreal>(0, radius - half), style_));
  }
}

void Box::enterEvent(QEnterEvent* event) {
  QAbstractButton::enterEvent(event);
  // The look depends on underMouse(), so crossing the edge needs a repaint, which also redraws the
  // labels and icons lying on the box.
  update();
}

void Box::leaveEvent(QEvent* event) {
  QAbstractButton::leaveEvent(event);
  update();
}

void Box::changeEvent(QEvent* event) {
  QAbstractButton::changeEvent(event);
  if (event->type() == QEvent::EnabledChange) refresh_enabled_look();
}

void Box::mousePressEvent(QMouseEvent* event) {
  // Surfaces without a pressed look (cards, badges) leave the press to their parent.
  if (!style_.reacts) {
    event->ignore();
    return;
  }
  QAbstractButton::mousePressEvent(event);
}

void Box::mouseReleaseEvent(QMouseEvent* event) {
  if (!style_.reacts) {
    event->ignore();
    return;
  }
  QAbstractButton::mouseReleaseEvent(event);
}

// The keypad modifier is masked out because the keypad's Enter carries it. Enter with Shift, Ctrl
// or Alt, or on a box that does not react, goes to the base class.
void Box::keyPressEvent(QKeyEvent* event) {
  // Enter presses a focused element as Space does (the base class takes Space).
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && style_.reacts && isEnabled() &&
      (event->modifiers() & ~Qt::KeypadModifier) == 0) {
    click();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

// The base class asks this before it takes a press or counts a release as a click, so the whole
// rectangle is active, rounded corners included.
bool Box::hitButton(const QPoint& pos) const { return style_.reacts && rect().contains(pos); }

void Box::refresh_enabled_look() {
  // A disabled element is drawn whole at half opacity, children included, with the arrow; the
  // children of a disabled element take no effect of their own, so the opacity is applied once.
  if (!isEnabled()) {
    // Qt sets this attribute on a widget disabled by its own setEnabled(false), not on one
    // disabled through its parent. Without the return, nested boxes would fade twice, to 0.5 x 0.5
    // = 0.25.
    if (!testAttribute(Qt::WA_ForceDisabled)) return;
    if (qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect()) == nullptr) {
      auto* effect = new QGraphicsOpacityEffect(this);
      effect->setOpacity(0.5);
      setGraphicsEffect(effect);
    }
    unsetCursor();
    return;
  }
  // Passing null deletes the installed effect, so the type is checked first to leave another kind,
  // such as a shadow, in place.
  if (qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect()) != nullptr) {
    setGraphicsEffect(nullptr);
  }
  if (style_.reacts && style_.pointing_hand) {
    setCursor(Qt::PointingHandCursor);
  } else {
    unsetCursor();
  }
}

BoxLabel::BoxLabel(Box* owner, const QString& text, const QFont& font, int line_height,
                   bool elide)
    : QWidget(owner), owner_(owner), text_(text), line_height_(line_height), elide_(elide) {
  setObjectName(QStringLiteral("label"));
  setFont(font);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // Minimum makes the size hint a lower bound, so a full text is not squeezed by the row;
  // Preferred lets an eliding label shrink to the zero width of its minimumSizeHint.
  setSizePolicy(elide ? QSizePolicy::Preferred : QSizePolicy::Minimum, QSizePolicy::Fixed);
}

// The line height places the text; a line height below the font's own (a badge's 100 %) still
// leaves room for descenders, as text overflowing its line box is drawn on the web.
static int label_height(const QFont& font, int line_height) {
  return qMax(line_height, QFontMetrics(font).height());
}

QSize BoxLabel::sizeHint() const {
  const QFontMetricsF metrics(font());
  // The width is rounded up, as a fractional advance of 41.2 needs 42 pixels to show its last
  // glyph whole.
  return QSize(qCeil(metrics.horizontalAdvance(text_)), label_height(font(), line_height_));
}

QSize BoxLabel::minimumSizeHint() const {
  return elide_ ? QSize(0, label_height(font(), line_height_)) : sizeHint();
}

QString BoxLabel::shown_text() const {
  if (!elide_) return text_;
  return QFontMetrics(font()).elidedText(text_, Qt::ElideRight, width());
}

void BoxLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  QFont f = font();
  // The underline goes on a copy, since calling setFont on the widget while painting would trigger
  // new layout and paint work.
  f.setUnderline(owner_->underlined());
  painter.setFont(f);
  painter.setPen(owner_->text_color());
  painter.setClipRect(rect());
  painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown_text());
}

BoxIcon::BoxIcon(Box* owner, std::string_view name, int size)
    : QWidget(owner), owner_(owner), name_(name), size_(size) {
  setObjectName(QStringLiteral("icon"));
  setFixedSize(size, size);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void BoxIcon::paintEvent(QPaintEvent*) {
  const QColor color = owner_->text_color();
  const qreal ratio = devicePixelRatioF();
  // The stored ratio starts at 0, so the first paint renders the icon. A null result is kept too
  // and is not tried again until the colour or ratio changes.
  if (color != drawn_color_ || ratio != drawn_ratio_) {
    drawn_ = render_icon(name_, size_, color, ratio);
    drawn_color_ = color;
    drawn_ratio_ = ratio;
  }
  if (drawn_.isNull()) return;
  QPainter painter(this);
  painter.drawImage(QPointF(0, 0), drawn_);
}

}  // namespace mirval::ui
