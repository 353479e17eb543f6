/*
 * Builds two fixed feed entries in memory, without a network or a store. A local helper fills the
 * fields both share, and the fallback mark is added to the second one afterwards.
 */
#pragma once

// The game-updates articles the gallery draws: one with every Markdown construct, and an
// article shown in Russian for want of a translation. Tests check their layout too.

#include <cstdint>
#include <vector>

#include "core/common/date_time.h"
#include "core/feed/feed_page.h"

namespace mirval::gallery {

inline std::vector<feed::Entry> feed_articles() {
  // A null version or title leaves that field unset; the body must not be null, as it is assigned
  // unchecked.
  auto article = [](std::uint64_t id, const char* version, const char* title, const char* body) {
    feed::Entry entry;
    entry.id = id;
    entry.server_id = 1;
    if (version != nullptr) entry.version = version;
    if (title != nullptr) entry.title = title;
    entry.body = body;
    entry.content_locale = feed::ContentLocale::En;
    // A fixed time keeps pictures the same from run to run. The parsed result is dereferenced
    // unchecked, so the text must stay valid RFC 3339.
    entry.published_at = *read_rfc3339("2025-03-04T22:30:00Z");
    return entry;
  };
  // The first article has a version, with spaces around it, and no title; the second has a title
  // and no version.
  std::vector<feed::Entry> entries = {
      article(101, " 2.4.1 ", nullptr,
              "# Обновление 2.4.1\n\n"
              "Сервер перезапущен. **Важно:** прочитайте [заметки к патчу](https://mirval.example/news/241) "
              "и <https://mirval.example/support>.\n\n"
              "Новые предметы:\nhttps://mirval.example/wiki/items/blessed-scroll-of-the-ancients-1234\n"
              "https://mirval.example/wiki/npcs/gatekeeper-of-the-north-77\n\n"
              "## Исправления\n\n"
              "3. Очередь входа\n4. *Курсив*, `код`, <b>сырой HTML</b> и ![карта](https://mirval.example/m.png)\n\n"
              "- Пункт списка\n  со второй строкой\n- **[Сильная ссылка](https://mirval.example/strong)**\n\n"
              "> Цитата без оформления\n\n---\n\n"
              "```\nкод блока\nвторая строка\n```\n\n"
              "[опасная](javascript:alert(1)) и [со ссылкой][r]\n\n[r]: https://mirval.example/r"),
      article(102, nullptr, "Fallback article in Russian",
              "Текст статьи, показанный на русском, потому что перевода нет. Очень длинная строка, которая "
              "должна переноситься по ширине карточки и не выходить за её пределы."),
  };
  // Index 1 is article 102, so the order of the list above matters.
  entries[1].is_fallback = true;
  return entries;
}

}  // namespace mirval::gallery
