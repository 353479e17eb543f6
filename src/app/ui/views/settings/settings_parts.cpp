#include "app/ui/views/settings/settings_parts.h"

#include <QLabel>
#include <QEvent>
#include <QLayout>
#include <QPainter>
#include <QProxyStyle>
#include <QScrollArea>
#include <QScrollBar>

#include "app/model/launcher.h"
#include "app/ui/kit/kit.h"
#include "app/ui/views/frame/rebuild_keys.h"
#include "app/ui/theme.h"

namespace mirval::ui {

QLabel* section_title(const QString& text) {
  QLabel* title = pages::text_label(text, rem(1), 600, color::kText);
  title->setObjectName(QStringLiteral("section-title"));
  return title;
}

std::array<Box*, 2> settings_tabs(const std::array<SettingsTab, 2>& tabs, const app::Launcher& launcher,
                                  std::weak_ptr<app::Launcher> context) {
  std::array<Box*, 2> made{};
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    const SettingsTab& tab = tabs[i];
    Box* box = tab_button(tab.id, tab.label, launcher.ui.settings_log_tab == tab.log_tab);
    QObject::connect(box, &QAbstractButton::clicked, box, [context, value = tab.log_tab] {
      std::shared_ptr<app::Launcher> self = context.lock();
      if (!self) return;
      self->ui.settings_log_tab = value;
      self->services().window->redraw();
    });
    made[i] = box;
  }
  return made;
}

namespace pages {

QLabel* text_label(const QString& text, int pixel_size, int weight, Rgba color) {
  auto* label = new QLabel;
  label->setTextFormat(Qt::PlainText);
  label->setFont(ui_font(pixel_size, weight));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, qcolor(color));
  label->setPalette(palette);
  // Inside a kit box (a button) a label would take the button's text colour.
  label->setForegroundRole(QPalette::WindowText);
  label->setText(text);
  return label;
}

QString plain_tooltip(const QString& text) {
  if (!Qt::mightBeRichText(text)) return text;
  return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

void clear_layout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      hold_keys_over_rebuild(layout->parentWidget(), widget);
      widget->hide();
      widget->deleteLater();
    } else if (QLayout* inner = item->layout()) {
      clear_layout(inner);
    }
    delete item;
  }
}

Box* panel(const QString& id, Rgba fill, int radius) {
  BoxStyle style;
  style.fill = fill;
  style.text = color::kText;
  style.hover_text = color::kText;
  style.pressed_text = color::kText;
  style.radius = radius;
  auto* box = new Box(id, style);
  box->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  return box;
}

QWidget* rule(const QString& id) {
  auto* line = new QWidget;
  line->setObjectName(id);
  line->setFixedHeight(1);
  line->setAutoFillBackground(true);
  QPalette palette = line->palette();
  palette.setColor(QPalette::Window, qcolor(color::kBorder));
  line->setPalette(palette);
  return line;
}

namespace {

// The width of the pages' thin vertical bar.
constexpr int kBarWidth = 8;

// The style of the pages' vertical bars: a bar that overlaps its area's viewport is laid by
// the toolkit over the viewport's right edge instead of beside it. The viewport keeps the
// area's whole width whether the bar shows or not, so the bar's coming or going never resizes
// the content: the bar's range, worked out once for the content at that width, is the answer,
// and no change of it sizes the area again. (A viewport made to reach under the bar from
// inside the range's change had no fixed point for content that fits at one of the two widths
// and not at the other: it was sized back and forth from inside each answer until the stack
// ran out.)
class OverlappingBarStyle : public QProxyStyle {
 public:
  int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
    if (metric == PM_ScrollView_ScrollBarOverlap) return kBarWidth;
    return QProxyStyle::pixelMetric(metric, option, widget);
  }
};

// The focus mark of a scroll area that has the keys: a ring along the area's edge, drawn by a
// widget laid over the area and its content, shown only while the area has the keys.
class ScrollFocusMark : public QWidget {
 public:
  explicit ScrollFocusMark(QScrollArea* area) : QWidget(area), area_(area) {
    setObjectName(QStringLiteral("scroll-focus-mark"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    hide();
    area->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != area_) return false;
    switch (event->type()) {
      case QEvent::Resize:
        setGeometry(area_->rect());
        break;
      case QEvent::FocusIn:
        setGeometry(area_->rect());
        raise();
        show();
        break;
      case QEvent::FocusOut:
        hide();
        break;
      default:
        break;
    }
    return false;
  }
  void paintEvent(QPaintEvent*) override {
    constexpr qreal kRing = 2;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(qcolor(color::kFocusMark), kRing));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(kRing / 2, kRing / 2, -kRing / 2, -kRing / 2), 6, 6);
  }

 private:
  QScrollArea* area_;
};

}  // namespace

void reach_scroll_by_tab(QScrollArea* area) {
  new ScrollFocusMark(area);
  QScrollBar* bar = area->verticalScrollBar();
  const auto follow = [area, bar] { area->setFocusPolicy(bar->maximum() > 0 ? Qt::TabFocus : Qt::NoFocus); };
  QObject::connect(bar, &QScrollBar::rangeChanged, area, follow);
  follow();
}

QScrollArea* vertical_scroll_area(const QString& id) {
  auto* area = new QScrollArea;
  area->setObjectName(id);
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  QScrollBar* bar = area->verticalScrollBar();
  auto* style = new OverlappingBarStyle;
  style->setParent(bar);
  bar->setStyle(style);
  // Only the bar is styled: a style sheet on the area would reach every label inside it
  // and override the colours they set. The handle keeps clear of the bar's ends and right
  // edge by its own margin: a bar with a margin of its own is never laid over the viewport.
  bar->setStyleSheet(QStringLiteral(
      "QScrollBar:vertical{background:transparent;width:%1px;}"
      "QScrollBar::handle:vertical{background:#3C3C48;border-radius:3px;min-height:24px;margin:4px 2px 4px 0;}"
      "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0;}"
      "QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical{background:transparent;}")
                                                    .arg(kBarWidth));
  area->viewport()->setAutoFillBackground(false);
  return area;
}

void set_scroll_content(QScrollArea* area, QWidget* content) {
  area->setWidget(content);
  // The area fills what it is given with the window colour; the surface below shows instead.
  content->setAutoFillBackground(false);
}

}  // namespace pages
}  // namespace mirval::ui
