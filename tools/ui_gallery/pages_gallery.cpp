/*
 * Draws the settings page and the game-updates page in a table of named states and writes each as
 * a PNG file. Every picture gets its own launcher, whose model a state's function fills directly,
 * without network or game. The page then sits in a plain host widget sized like the main window's
 * content, is rendered twice, waits until its article bodies have their heights and is grabbed.
 * The data folder variable is set before the first launcher is created.
 */
#include "pages_gallery.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/model/launcher.h"
#include "app/ui/theme.h"
#include "app/ui/views/feed/update_body_view.h"
#include "app/ui/views/settings/settings_page.h"
#include "app/ui/views/updates/game_updates_page.h"
#include "core/common/data_folder.h"
#include "core/common/date_time.h"

namespace {

using mirval::app::Launcher;
using mirval::launch::Language;

// A prepared update that holds no updater process.
class NoUpdater final : public mirval::app::PreparedUpdater {
 public:
  // Reports an updater that is still running, so the prepared update does not count as ended.
  std::expected<bool, std::string> has_ended() override { return false; }
  void end() override {}
};

// Makes an article without a body. The title must not be null, while a null version leaves the
// version unset.
mirval::feed::Entry entry(std::uint64_t id, const char* title, const char* version) {
  mirval::feed::Entry made;
  made.id = id;
  made.title = title;
  if (version) made.version = version;
  // A day apart, the newest first, as the service lists them.
  made.published_at = *mirval::read_rfc3339("2025-03-01T12:00:00Z");
  // A higher id is a newer article: id 1 falls on 2 March and id 3 on 4 March, so lists are
  // written with descending ids.
  made.published_at.seconds += std::chrono::days(id);
  made.updated_at = made.published_at;
  return made;
}

// The content box of the main window: the width between the gutters, below the header.
struct Size {
  int window_width;
  int window_height;
  // A window 1050 wide leaves 1050 - 64 - 96 = 890, and one 860 wide leaves 860 - 64 - 64 = 732.
  int content_width() const { return window_width - 64 - 2 * gutter(); }
  int gutter() const { return window_width < 960 ? 32 : 48; }
};

// Page needs a constructor from a weak launcher reference and a render method. The page does not
// keep the launcher alive, so the caller's shared pointer must last for the whole call. The layout
// makes the host own the page, and both go on return. Returns false when the file cannot be
// written.
template <class Page>
bool draw(const QDir& folder, const QString& name, const Size& size, const std::shared_ptr<Launcher>& launcher,
          bool to_end = false) {
  QWidget host;
  QPalette palette = host.palette();
  palette.setColor(QPalette::Window, mirval::ui::qcolor(mirval::ui::color::kWindow));
  host.setPalette(palette);
  host.setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(&host);
  layout->setContentsMargins(size.gutter(), 8, size.gutter(), mirval::ui::rem(1.5));
  auto* page = new Page(launcher->weak());
  layout->addWidget(page);
  // The gutters taken off in content_width() are added back, since the layout's margins use them
  // up: for 1050 by 700 the host is 986 by 652 and the page 890 wide.
  host.resize(size.content_width() + 2 * size.gutter(), size.window_height - 48);
  host.show();
  // The second render works with the sizes that the first one's layout produced.
  for (int i = 0; i < 2; ++i) {
    page->render(*launcher);
    QCoreApplication::processEvents();
  }
  // Bodies reach their final height while events run; a grab before that could show cards at a
  // provisional height.
  wait_for_whole_articles(host);
  if (to_end) {
    // Then the list scrolled to its end, as the player reads it.
    for (int turn = 0; turn < 20; ++turn) {
      // Scrolling can bring a new layout and with it a new maximum, so each turn handles events
      // first and then goes to the end as it is now.
      QCoreApplication::processEvents();
      for (QScrollArea* area : page->template findChildren<QScrollArea*>()) {
        area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
      }
      // A body longer than a card shows scrolls within it: to its end too.
      for (QScrollBar* bar : page->template findChildren<QScrollBar*>(QStringLiteral("game-update-body-bar"))) {
        bar->setValue(bar->maximum());
      }
    }
  }
  const QString path = folder.filePath(name);
  // The image format follows from the ".png" suffix of the name.
  if (!host.grab().save(path)) {
    std::fprintf(stderr, "Could not write %s\n", qPrintable(path));
    return false;
  }
  std::printf("%s\n", qPrintable(path));
  return true;
}

}  // namespace

bool wait_for_whole_articles(const QWidget& root) {
  const auto whole = [&] {
    // Hidden bodies are not waited for, and a page with no bodies is whole at once.
    for (const auto* body : root.findChildren<mirval::ui::UpdateBodyView*>(QStringLiteral("game-update-body"))) {
      // The settled check comes first, so the text height is read only for a body that has
      // settled. A measured body whose widget has not yet been resized to that height still counts
      // as unfinished.
      if (body->isVisible() && (!body->height_settled() ||
                                body->height() != mirval::ui::UpdateBodyView::shown_height(*body->text_height()))) {
        return false;
      }
    }
    return true;
  };
  // The loop handles events for up to 50 ms a pass and gives up after 60,000 ms.
  QElapsedTimer waited;
  waited.start();
  while (!whole() && waited.elapsed() < 60'000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  // Checked once more, so a body finished in the very last pass still counts.
  return whole();
}

// Goes on after a failed picture and returns whether all were written. With two languages, two
// sizes, five settings states and nine feed states it makes 56 pictures.
bool draw_settings_and_updates_pages(const QDir& folder) {
  const QString data = folder.filePath(QStringLiteral("pages-data"));
  QDir().mkpath(data);
  ::setenv("LOCALAPPDATA", qPrintable(data), 1);
  auto make_launcher = [&](Language language) {
    mirval::app::LauncherStart start;
    start.ui_preview = true;
    // Lies inside the folder just put into the environment, so both ways of naming the data folder
    // lead below "pages-data".
    start.data_folder = std::filesystem::path(data.toStdString()) / std::string(mirval::kDataFolderName);
    std::shared_ptr<Launcher> launcher = Launcher::create(std::move(start), {});
    launcher->language = language;
    return launcher;
  };

  // The name becomes part of the file name, and for the feed an ending of "-end" also asks for
  // scrolling. Only the settings loop reads log_tab.
  struct State {
    const char* name;
    bool log_tab;
    // Called for four pictures, each time on a new launcher, so it must build all it needs anew
    // and keep nothing between calls.
    std::function<void(Launcher&)> set;
  };
  const State settings_states[] = {
      {"idle", false, [](Launcher&) {}},
      {"folder-job", false,
       [](Launcher& l) {
         // Sixty letters without a break make one path component that cannot wrap at a separator.
         l.client_folder = "/home/player/Games/MIRVAL/" + std::string(60, 'x') + "/client";
         l.job_phase = mirval::app::JobPhase::Running;
         l.self_update_running = true;
         l.job_percent = 42;
         l.retirement_available = true;
       }},
      {"prepared-retirement", false,
       [](Launcher& l) {
         l.client_folder = "/home/player/Games/MIRVAL";
         l.auto_download = false;
         // The launcher owns the updater, so every call makes a new one.
         l.self_update = mirval::app::PreparedUpdate{"0.1.6", std::make_unique<NoUpdater>()};
         l.retirement_available = true;
       }},
      {"log-empty", true, [](Launcher&) {}},
      {"log", true,
       [](Launcher& l) {
         // These four entries use each of the levels 0 to 3 once; the loop below brings the log to
         // 34 entries.
         l.append_log(0, "Начинается проверка файлов клиента…");
         l.append_log(2, "Очистка не завершена: Отменено");
         l.append_log(1, "Игра запущена");
         l.append_log(3, "Ошибка запуска игры: Файл игры не является исполняемым: "
                         "/home/player/Games/MIRVAL/system/l2.exe");
         for (int i = 0; i < 30; ++i) l.append_log(0, "Аккаунт сохранён (логин=player" + std::to_string(i) + ", сервер=2)");
       }},
  };
  // "loading" and "empty" both have no entries; only the loaded flag tells them apart.
  const State feed_states[] = {
      {"loading", false, [](Launcher&) {}},
      {"empty", false, [](Launcher& l) { l.feed.loaded = true; }},
      {"not-found", false, [](Launcher& l) { l.feed.failure = mirval::feed::FeedFailure::not_found(); }},
      {"entries-more", false,
       [](Launcher& l) {
         l.feed.loaded = true;
         l.feed.entries = {entry(3, "Обновление клиента: новые зоны и <b>исправления</b>", "2.9.1"),
                           entry(2, "Техническое обслуживание серверов", nullptr),
                           entry(1, "Праздничное событие", "2.9.0")};
         l.feed.next_cursor = "next";
         l.feed.load_more_failed = true;
       }},
      {"rate-limited-held", false,
       [](Launcher& l) {
         l.feed.loaded = true;
         l.feed.failure = mirval::feed::FeedFailure::rate_limited(std::chrono::seconds(30));
         l.feed.frozen = true;
         // The article is put only in the frozen list, while the ordinary entries stay empty.
         l.feed.frozen_entries = {entry(2, "Техническое обслуживание серверов", "2.9.0")};
       }},
      {"long-article", false,
       [](Launcher& l) {
         l.feed.loaded = true;
         mirval::feed::Entry patch = entry(4, "Большой патч: все изменения", "3.0");
         for (int part = 1; part <= 40; ++part) {
           patch.body += "## Часть " + std::to_string(part) + "\n\n";
           for (int n = 0; n < 12; ++n) {
             // Part and item make the number: part 1 gives 100 to 111 and part 40 gives 4000 to
             // 4011, so all 480 paragraphs differ.
             patch.body += "**Исправлено:** умение " + std::to_string(part * 100 + n) +
                           " больше не тратит ману во время осады; подробности в [заметках](https://mirval.example/news/" +
                           std::to_string(part) + ").\n\n";
           }
           patch.body += "- Новый предмет\n- Новое умение\n\n";
         }
         l.feed.entries = {patch, entry(3, "Обновление клиента: новые зоны и <b>исправления</b>", "2.9.1")};
       }},
      {"long-article-end", false,
       [](Launcher& l) {
         l.feed.loaded = true;
         // Wide capitals, which take more room than their length suggests, to the last line.
         mirval::feed::Entry capitals = entry(5, "ВСЕ ИЗМЕНЕНИЯ ОСАДЫ", "3.1");
         capitals.body.clear();
         // Sixty paragraphs of forty words each, far taller than a card.
         for (int part = 1; part <= 60; ++part) {
           capitals.body += "ШЖЮ " + std::to_string(part) + ": ";
           for (int word = 0; word < 40; ++word) capitals.body += "MWMW ";
           capitals.body += "\n\n";
         }
         // A closing line to look for in the picture: it is missing if the body's height was
         // measured too small or the scrolling stopped short.
         capitals.body += "ПОСЛЕДНЯЯ СТРОКА СТАТЬИ.";
         l.feed.entries = {capitals};
       }},
      {"bodies-rendering", false,
       [](Launcher& l) {
         l.feed.loaded = true;
         // The page as it arrives: the entries at once, their bodies still being rendered.
         l.feed.entries = {entry(3, "Обновление клиента: новые зоны и <b>исправления</b>", "2.9.1"),
                           entry(2, "Техническое обслуживание серверов", nullptr)};
         for (mirval::feed::Entry& e : l.feed.entries) {
           e.rendering = std::make_shared<const mirval::feed::EntryRendering>(mirval::feed::EntryRendering{{}, true});
         }
       }},
      {"reconnecting-loading-more", false,
       [](Launcher& l) {
         l.feed.loaded = true;
         l.feed.realtime_lost = true;
         l.feed.entries = {entry(1, "Праздничное событие", "2.9.0")};
         l.feed.next_cursor = "next";
         l.feed.loading_more = true;
       }},
  };

  bool ok = true;
  for (Language language : {Language::Russian, Language::English}) {
    const QString lang = language == Language::English ? QStringLiteral("en") : QStringLiteral("ru");
    for (const Size size : {Size{1050, 700}, Size{860, 600}}) {
      const QString dims = QStringLiteral("%1x%2").arg(size.window_width).arg(size.window_height);
      for (const State& state : settings_states) {
        // New for each picture, so no state carries over, and held here because the page has only
        // a weak reference to it.
        std::shared_ptr<Launcher> launcher = make_launcher(language);
        launcher->ui.settings_log_tab = state.log_tab;
        state.set(*launcher);
        ok &= draw<mirval::ui::SettingsPage>(
            folder, QStringLiteral("settings-%1-%2-%3.png").arg(lang, dims, QString::fromLatin1(state.name)), size,
            launcher);
      }
      for (const State& state : feed_states) {
        std::shared_ptr<Launcher> launcher = make_launcher(language);
        state.set(*launcher);
        // True for "long-article-end" and false for "long-article".
        const bool to_end = std::string_view(state.name).ends_with("-end");
        ok &= draw<mirval::ui::GameUpdatesPage>(
            folder, QStringLiteral("game-updates-%1-%2-%3.png").arg(lang, dims, QString::fromLatin1(state.name)), size,
            launcher, to_end);
      }
    }
  }
  return ok;
}
