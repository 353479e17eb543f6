/*
 * Builds the widgets of the game-updates list, an entry's card and the placeholder for an empty
 * list, from the values passed in; neither is updated afterwards, so a change means building a new
 * one.
 */
#include "app/ui/views/updates/feed_entry.h"

#include <QLabel>
#include <QVBoxLayout>

#include "app/model/launcher.h"
#include "app/ui/kit/box.h"
#include "app/ui/theme.h"
#include "app/ui/views/settings/settings_parts.h"

namespace mirval::ui {

QWidget* render_feed_entry(const app::Launcher&, const feed::Entry& entry, bool separator) {
  auto* card = new QWidget;
  card->setObjectName(QStringLiteral("game-update-%1").arg(entry.id));
  card->setProperty("separator", separator);
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  if (separator) {
    // The rule sits in the outer column, which has no margins, so it spans the card's whole width
    // while the text below is inset by 1 rem.
    column->addWidget(pages::rule(QStringLiteral("game-update-separator")));
  }
  auto* body = new QVBoxLayout;
  body->setContentsMargins(rem(1), rem(1), rem(1), rem(1));
  body->setSpacing(rem(0.25));
  // An entry without a title still gets its label, with empty text; a missing version, by
  // contrast, adds no label at all.
  QLabel* title = pages::text_label(pages::from_utf8(entry.title.value_or(std::string())), 16, 600, color::kText);
  title->setObjectName(QStringLiteral("game-update-title"));
  title->setWordWrap(true);
  body->addWidget(title);
  if (entry.version) {
    QLabel* version = pages::text_label(pages::from_utf8(*entry.version), 13, 500, color::kMutedText);
    version->setObjectName(QStringLiteral("game-update-version"));
    body->addWidget(version);
  }
  column->addLayout(body);
  return card;
}

QWidget* render_feed_empty_state(launch::Language language, bool loaded) {
  BoxStyle style;
  // The same colour in all three states keeps the text from changing under the pointer or a press.
  style.text = color::kMutedText;
  style.hover_text = color::kMutedText;
  style.pressed_text = color::kMutedText;
  auto* box = new Box(QStringLiteral("game-updates-empty"), style);
  box->row()->setContentsMargins(rem(1), rem(2), rem(1), rem(2));
  box->row()->setSpacing(rem(0.5));
  box->row()->setAlignment(Qt::AlignCenter);
  const QString text = loaded ? pages::pick(language, "Пока нет обновлений для этого сервера", "No updates for this server yet")
                              : pages::pick(language, "Загружаем обновления…", "Loading updates…");
  // The icon goes in before the label, so it stands ahead of the loading text.
  if (!loaded) box->row()->addWidget(new BoxIcon(box, "refresh-cw", 16));
  const QFont font = ui_font(14, 400);
  // The line height comes from the metrics of the very font the label uses, so the two must change
  // together.
  box->row()->addWidget(new BoxLabel(box, text, font, QFontMetrics(font).height(), false));
  return box;
}

}  // namespace mirval::ui
