/*
 * Builds the small labels, containers and language-dependent strings from which the account views
 * are assembled. Text colour goes through each label's palette, and an eliding label lets its
 * layout squeeze it, then cuts its text to the width it got at paint time. Repeated widgets share
 * an object name and are told apart by a key stored as a dynamic property, which the lookup
 * compares. The text helpers read the launcher's language on each call, so strings already set on
 * a widget stay as they were until set again.
 */
#include "app/ui/views/accounts/accounts_parts.h"

#include <QBoxLayout>
#include <QPainter>

#include "app/model/launcher.h"
#include "app/ui/theme.h"
#include "core/accounts/accounts_store.h"

namespace mirval::ui::accounts_view {
namespace {
constexpr char kKeyProperty[] = "key";
}

TextBlock::TextBlock(const QString& text, int pixel_size, int weight, Rgba color, bool elide)
    : QLabel(text), elide_(elide) {
  setFont(ui_font(pixel_size, weight));
  QPalette palette = this->palette();
  palette.setColor(QPalette::WindowText, qcolor(color));
  setPalette(palette);
  // Inside a kit box (a button underneath) the inherited role would be the button's text.
  setForegroundRole(QPalette::WindowText);
  setTextFormat(Qt::PlainText);
  // Ignored lets the row set the width whatever the text's length; without it a long name would
  // widen the row instead of being cut.
  if (elide) setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

// QLabel's own minimum follows its text, so the width is dropped to 0 for the layout to shrink the
// label below it.
QSize TextBlock::minimumSizeHint() const {
  QSize size = QLabel::minimumSizeHint();
  if (elide_) size.setWidth(0);
  return size;
}

QString TextBlock::shown_text() const {
  if (!elide_) return text();
  return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

void TextBlock::paintEvent(QPaintEvent* event) {
  // A wrapped label keeps QLabel's painting, since the elided path draws a single line.
  if (!elide_ || wordWrap()) {
    QLabel::paintEvent(event);
    return;
  }
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::WindowText));
  painter.setFont(font());
  painter.drawText(contentsRect(), static_cast<int>(alignment() | Qt::AlignVCenter), shown_text());
}

void set_named_child_id(QWidget* widget, const QString& name, const std::string& key) {
  widget->setObjectName(name);
  widget->setProperty(kKeyProperty, QString::fromStdString(key));
}

QString named_key(const QWidget* widget) { return widget->property(kKeyProperty).toString(); }

// Searches all descendants, not just direct children, and gives null when no key matches.
QWidget* find_named(const QWidget* root, const QString& name, const std::string& key) {
  const QString wanted = QString::fromStdString(key);
  for (QWidget* child : root->findChildren<QWidget*>(name)) {
    if (named_key(child) == wanted) return child;
  }
  return nullptr;
}

TextBlock* muted_text(const QString& text) { return new TextBlock(text, 14, 400, color::kMutedText, false); }

TextBlock* page_text(const QString& text) { return new TextBlock(text, 15, 400, color::kText, true); }

QWidget* column(int gap, QMargins margins) {
  auto* widget = new QWidget;
  auto* layout = new QVBoxLayout(widget);
  layout->setSpacing(gap);
  layout->setContentsMargins(margins);
  return widget;
}

QWidget* line(int gap, QMargins margins) {
  auto* widget = new QWidget;
  auto* layout = new QHBoxLayout(widget);
  layout->setSpacing(gap);
  layout->setContentsMargins(margins);
  return widget;
}

// The cast is unchecked: pass only widgets whose layout is a box layout, such as those from
// column() or line().
QBoxLayout* box_layout(QWidget* widget) { return static_cast<QBoxLayout*>(widget->layout()); }

Box* surface(const QString& id, Rgba fill, qreal radius) {
  BoxStyle s;
  s.fill = fill;
  s.radius = radius;
  return new Box(id, s);
}

bool english(const app::Launcher& launcher) { return launcher.language == app::Language::English; }

QString tr2(const app::Launcher& launcher, const char* russian, const char* english_text) {
  return QString::fromUtf8(english(launcher) ? english_text : russian);
}

// Both id and name must match, so a renamed main list shows its own name.
QString list_display_name(const app::Launcher& launcher, const accounts::StoredTab& tab) {
  if (tab.id == accounts::kMainTabId && tab.name == "Основной") return tr2(launcher, "Основной", "Main");
  return to_qt(tab.name);
}

QString server_label(const app::Launcher& launcher, std::string_view server) {
  if (server == "1") return tr2(launcher, "Камбер x7", "Kamber x7");
  if (server == "26") return tr2(launcher, "Камбер Прокси", "Kamber Proxy");
  // Any id other than "1" and "26" ends up here, an unknown one included.
  return tr2(launcher, "Соррел", "Sorrel");
}

QString shown_message(const app::Launcher& launcher, const std::string& text) {
  return to_qt(app::translate_log_line(launcher, text));
}

void fill_open(Box* box) {
  // Works on a copy of the current style, so radius and the other settings survive the new fill.
  BoxStyle s = box->box_style();
  s.fill = color::kMuted;
  box->set_box_style(s);
}

}  // namespace mirval::ui::accounts_view
