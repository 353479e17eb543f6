#include "app/ui/views/frame/text.h"

#include <QFontMetrics>
#include <QPainter>

namespace mirval::ui {

TextLine::TextLine(const QString& id, const QFont& font, int line_height, const QColor& color, bool elide,
                   QWidget* parent)
    : QWidget(parent), color_(color), line_height_(qMax(line_height, QFontMetrics(font).height())), elide_(elide) {
  setObjectName(id);
  setFont(font);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setSizePolicy(elide ? QSizePolicy::Ignored : QSizePolicy::Preferred, QSizePolicy::Fixed);
  setFixedHeight(line_height_);
}

void TextLine::set_text(const QString& text) {
  if (text == text_) return;
  text_ = text;
  updateGeometry();
  update();
}

QString TextLine::shown_text() const {
  if (!elide_) return text_;
  return QFontMetrics(font()).elidedText(text_, Qt::ElideRight, width());
}

QSize TextLine::sizeHint() const {
  return QSize(QFontMetrics(font()).horizontalAdvance(text_) + 1, line_height_);
}

QSize TextLine::minimumSizeHint() const { return elide_ ? QSize(0, line_height_) : sizeHint(); }

void TextLine::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setPen(color_);
  painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown_text());
}

TextBlock::TextBlock(const QString& id, const QString& text, const QFont& font, const QColor& color,
                     bool wrap_anywhere, QWidget* parent)
    : QWidget(parent), text_(text), color_(color), wrap_anywhere_(wrap_anywhere) {
  setObjectName(id);
  setFont(font);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

int TextBlock::flags() const {
  return Qt::AlignLeft | Qt::AlignTop | (wrap_anywhere_ ? Qt::TextWrapAnywhere : Qt::TextWordWrap);
}

int TextBlock::heightForWidth(int width) const {
  return QFontMetrics(font()).boundingRect(QRect(0, 0, qMax(1, width), 100000), flags(), text_).height();
}

QSize TextBlock::sizeHint() const {
  const int width = qMin(QFontMetrics(font()).horizontalAdvance(text_) + 1, 420);
  return QSize(width, heightForWidth(width));
}

QSize TextBlock::minimumSizeHint() const { return QSize(0, QFontMetrics(font()).height()); }

void TextBlock::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setPen(color_);
  painter.drawText(rect(), flags(), text_);
}

}  // namespace mirval::ui
