#include "app/ui/views/settings/settings_parts.h"

#include <QLabel>
#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>

#include "app/model/launcher.h"
#include "app/ui/kit/kit.h"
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

// A scroll area whose vertical bar lies over the right edge of its content instead of taking
// width from it: while the bar is shown, the viewport reaches under it. The content is as wide
// with the bar as without, so showing the bar never changes the content's height.
class OverlayBarArea : public QScrollArea {
 public:
  OverlayBarArea() {
    QScrollBar* bar = verticalScrollBar();
    QObject::connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int min, int max) {
      const int under = max > min ? bar->sizeHint().width() : 0;
      if (viewportMargins().right() != -under) setViewportMargins(0, 0, -under, 0);
    });
    // The bar's holder is drawn above the viewport that now reaches under it.
    bar->parentWidget()->raise();
  }

 protected:
  // The toolkit answers each resize of the content by working out the content's size and the
  // bar's range again, and resizes the content from inside that answer. The call that resizes
  // takes the new size for the range itself, so an answer inside it adds nothing; but content
  // that fits the view only at the width the bar's room would give it (a news list a few
  // pixels taller than the view) was sized back and forth between the two widths from inside
  // each answer until the stack ran out. Answers do not nest here.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != widget() || event->type() != QEvent::Resize) return QScrollArea::eventFilter(watched, event);
    if (sizing_) return QAbstractScrollArea::eventFilter(watched, event);
    sizing_ = true;
    const bool handled = QScrollArea::eventFilter(watched, event);
    sizing_ = false;
    return handled;
  }

 private:
  bool sizing_ = false;
};

}  // namespace

QScrollArea* vertical_scroll_area(const QString& id) {
  QScrollArea* area = new OverlayBarArea;
  area->setObjectName(id);
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Only the bar is styled: a style sheet on the area would reach every label inside it
  // and override the colours they set.
  area->verticalScrollBar()->setStyleSheet(QStringLiteral(
      "QScrollBar:vertical{background:transparent;width:8px;margin:4px 2px 4px 0;}"
      "QScrollBar::handle:vertical{background:#3C3C48;border-radius:3px;min-height:24px;}"
      "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0;}"
      "QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical{background:transparent;}"));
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
