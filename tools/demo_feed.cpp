/*
 * Serves a fixed set of news articles as cursor-linked JSON pages and later adds one more while
 * clients are connected. The constructor fills the pages for each server and language, then starts
 * a thread that waits for a first push subscription, lets the delay pass, rebuilds the pages with
 * the late article in front and announces the change. After that the thread only sends pings until
 * the destructor stops it. `stopping_` is shared between the two threads and guarded by `mutex_`;
 * `stop_changed_` cuts the thread's long waits short.
 */
#include "tools/demo_feed.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/common/date_time.h"
#include "core/common/strict_json.h"
#include "core/net/service_hosts.h"

namespace mirval::demo {

namespace {

using namespace std::chrono_literals;

// Holds pointers to string literals only, so the table can be constexpr and copies stay valid for
// the whole run.
struct Article {
  const char* version;  // nullptr: none
  const char* title_ru;
  const char* title_en;
  const char* body_ru;  // "{host}" stands for the service's web host
  const char* body_en;
};

// Newest first. Server 1 shows them all, server 3 the first five.
constexpr std::array kArticles = {
    Article{"2.14.0", "Осенний сезон: новые подземелья", "Autumn season: new dungeons",
            "## Что нового\n\n- Два подземелья для групп от трёх игроков\n- Награды сезона в "
            "[магазине](https://{host}/shop)\n- Новый предмет: <https://{host}/wiki/items/blessed-scroll-of-the-ancients-1234>"
            "\n\n### Исправления\n\n1. Персонаж больше не застревает в дверях\n2. Чат не теряет сообщения",
            "## What's new\n\n- Two dungeons for groups of three or more\n- Season rewards in the "
            "[shop](https://{host}/shop)\n- A new item: <https://{host}/wiki/items/blessed-scroll-of-the-ancients-1234>"
            "\n\n### Fixes\n\n1. Characters no longer get stuck in doorways\n2. Chat no longer loses messages"},
    Article{"2.13.2", "Исправления после обновления", "Fixes after the update",
            "Исправлены **вылеты** при смене карты и *подвисания* в торговом окне.\n\n"
            "Подробности — на [форуме](https://{host}/forum).",
            "Fixed **crashes** on map changes and *stalls* in the trade window.\n\n"
            "Details are on the [forum](https://{host}/forum)."},
    Article{nullptr, "Турнир гильдий", "Guild tournament",
            "# Как участвовать\n\nРегистрация открыта до воскресенья.\n\n- Бои по субботам\n- Призы: "
            "<https://{host}/wiki/npcs/keeper-of-the-gate-17>",
            "# How to take part\n\nSign-up is open until Sunday.\n\n- Fights on Saturdays\n- Prizes: "
            "<https://{host}/wiki/npcs/keeper-of-the-gate-17>"},
    Article{"2.13.0", "Новый навык для магов", "A new skill for mages",
            "### Навык\n\nМаги получили <https://{host}/wiki/skills/storm-of-the-north-42>.\n\n"
            "> Перезарядка — 30 секунд.",
            "### Skill\n\nMages gain <https://{host}/wiki/skills/storm-of-the-north-42>.\n\n"
            "> Cool-down: 30 seconds."},
    Article{nullptr, "Профилактика серверов", "Server maintenance",
            "Серверы будут недоступны в четверг с 06:00 до 08:00 (МСК).",
            "The servers will be down on Thursday from 03:00 to 05:00 UTC."},
    Article{"2.12.5", "Баланс классов", "Class balance",
            "## Изменения\n\n- Воины: +5 % к защите\n- Лучники: дальность выстрела уменьшена\n\n"
            "Полный список — в [вики](https://{host}/wiki).",
            "## Changes\n\n- Warriors: +5 % defence\n- Archers: shorter range\n\n"
            "The full list is in the [wiki](https://{host}/wiki)."},
    Article{"2.12.0", "Летнее обновление", "Summer update",
            "Добавлены ездовые животные и рыбалка.", "Mounts and fishing are here."},
    Article{nullptr, "Добро пожаловать!", "Welcome!",
            "Здесь появляются новости игры. Ссылки открываются в браузере: https://{host}/",
            "Game news appears here. Links open in your browser: https://{host}/"},
};

// Server 1's eight articles make pages of 3, 3 and 2; server 3's five make pages of 3 and 2.
constexpr std::size_t kPageSize = 3;
constexpr std::array kLocales = {"ru", "en"};
constexpr std::array kServers = {1u, 3u};

std::string with_host(std::string_view text) {
  std::string out(text);
  const std::string host(net::service_web_host());
  // The search resumes behind the inserted host, so inserted text is never searched again and the
  // loop ends whatever the host contains. The 6 below is the length of the placeholder.
  for (std::size_t at = out.find("{host}"); at != std::string::npos; at = out.find("{host}", at + host.size())) {
    out.replace(at, 6, host);
  }
  return out;
}

std::string instant_text(std::chrono::sys_seconds at) { return write_rfc3339(UtcInstant{at, 0}); }

// Builds one article as the API gives it. Any locale but "ru" gets the English text, and a missing
// version becomes an explicit null rather than an absent field.
Json entry_json(std::uint64_t id, unsigned server, std::string_view locale, const Article& article,
                std::chrono::sys_seconds published) {
  const bool ru = locale == "ru";
  Json entry = Json::object();
  entry["id"] = id;
  entry["server_id"] = server;
  entry["version"] = article.version == nullptr ? Json(nullptr) : Json(article.version);
  entry["title"] = ru ? article.title_ru : article.title_en;
  entry["body"] = with_host(ru ? article.body_ru : article.body_en);
  entry["content_locale"] = std::string(locale);
  entry["published_at"] = instant_text(published);
  entry["updated_at"] = instant_text(published + 1h);
  return entry;
}

std::string realtime_url() { return fmt::format("wss://{}/app/demo-key", net::service_web_host()); }

// The page number counts from 1, so the second page of server 1 in Russian is "1/ru/p2+=". The
// optional return type lets callers pair the result with std::nullopt in a conditional expression.
std::optional<std::string> page_cursor(unsigned server, std::string_view locale, std::size_t page) {
  // Opaque to the launcher; "+", "/" and "=" show that it is sent encoded.
  return fmt::format("{}/{}/p{}+=", server, locale, page);
}

// Wraps the entries in the reply's envelope. The last page has no "next_cursor" field at all,
// which is how a reader knows to stop, and only the first page carries the push connection's
// details.
std::string page_text(unsigned server, std::string_view locale, std::vector<Json> entries,
                      std::optional<std::string> next_cursor, bool first) {
  Json page = Json::object();
  page["locale"] = std::string(locale);
  page["server"] = Json::object({{"id", server}});
  page["data"] = Json::array();
  for (Json& entry : entries) page["data"].push_back(std::move(entry));
  if (next_cursor) page["next_cursor"] = *next_cursor;
  if (first) {
    page["realtime"] = Json::object({{"url", realtime_url()},
                                     {"channel", fmt::format("launcher-game-updates.{}", server)},
                                     {"event", "game-updates.changed"}});
  }
  return to_compact_json(page);
}

std::size_t article_count(unsigned server) { return server == 1 ? kArticles.size() : 5; }

// The pages of a server and language, the first one led by `late` when given.
void set_pages(test::FeedApiFixture& api, unsigned server, std::string_view locale, std::optional<Json> late) {
  using namespace std::chrono;
  // Article i is dated 7 * i days before this, so the second is from 23 November and the eighth
  // from 12 October.
  const sys_seconds newest = sys_days(2026y / November / 30) + 10h;
  const std::size_t count = article_count(server);
  for (std::size_t page = 0; page * kPageSize < count; ++page) {
    std::vector<Json> entries;
    // The late article is an extra entry: the first page grows to four while the others keep their
    // articles and cursors, so a client that is halfway through the pages neither skips nor
    // repeats one.
    if (page == 0 && late) entries.push_back(*late);
    for (std::size_t i = page * kPageSize; i < std::min(count, (page + 1) * kPageSize); ++i) {
      // Ids fall with age: server 1 runs from 108 down to 101, server 3 from 305 to 301. Both
      // languages of an article share its id.
      entries.push_back(entry_json(server * 100 + count - i, server, locale, kArticles[i], newest - days(7 * i)));
    }
    // With >=, a count that is an exact multiple of the page size ends on a full page instead of
    // pointing to an empty one.
    const bool last = (page + 1) * kPageSize >= count;
    // `page` counts from 0 and cursors from 1, so a page is stored under page + 1 and links to
    // page + 2. The first is stored without a cursor, as a client asks for it without one.
    api.set_page(std::to_string(server), std::string(locale), page == 0 ? std::nullopt : page_cursor(server, locale, page + 1),
                 page_text(server, locale, std::move(entries), last ? std::nullopt : page_cursor(server, locale, page + 2),
                           page == 0));
  }
}

// The condition run_publisher waits on. It searches the text of the recorded frames without
// parsing them, and one matching frame on any connection is enough.
bool anyone_subscribed(const std::vector<test::PusherConnectionRecord>& connections) {
  for (const auto& connection : connections) {
    for (const auto& frame : connection.frames) {
      if (frame.kind == test::ClientFrame::Kind::Text && frame.payload.find("pusher:subscribe") != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

DemoFeed::DemoFeed(test::HttpsTestServer& server, std::chrono::milliseconds publish_after)
    : api_(server), pusher_(server) {
  for (unsigned id : kServers) {
    for (const char* locale : kLocales) set_pages(api_, id, locale, std::nullopt);
  }
  // Started last, when the pages are in place and the members it uses exist.
  publisher_ = std::thread([this, publish_after] { run_publisher(publish_after); });
}

DemoFeed::~DemoFeed() {
  {
    // Setting the flag under the lock keeps the publisher from missing the notification between
    // testing the flag and going to sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_changed_.notify_all();
  // The thread uses this object's members, so it must have ended before they are destroyed;
  // destroying a std::thread that is still joinable would also end the program.
  publisher_.join();
}

void DemoFeed::run_publisher(std::chrono::milliseconds publish_after) {
  // Counted from the first subscription, so the article arrives by push, not with a
  // launcher's first fetch.
  for (;;) {
    // `stop_changed_` does not wake this wait, so it is cut into short slices with a look at
    // `stopping_` after each.
    if (pusher_.wait_until(anyone_subscribed, 200ms)) break;
    std::lock_guard lock(mutex_);
    if (stopping_) return;
  }
  std::unique_lock lock(mutex_);
  // Returns true only when stopping; false means that the delay has passed and the article is due.
  if (stop_changed_.wait_for(lock, publish_after, [this] { return stopping_; })) return;
  // publish() runs without the lock, so the destructor can set the flag meanwhile instead of
  // waiting for it.
  lock.unlock();
  publish();
  // Keep idle push connections alive, as the real service does, so the launcher stays
  // subscribed rather than falling back to polling.
  lock.lock();
  // The predicate is tested before each sleep, so a stop requested while a ping was being sent,
  // with the lock released, is noticed at once.
  while (!stop_changed_.wait_for(lock, 60s, [this] { return stopping_; })) {
    lock.unlock();
    pusher_.send_text(R"({"event":"pusher:ping","data":"{}"})");
    lock.lock();
  }
}

// Rebuilds a server's pages in both languages before announcing the change on its channel. In the
// reverse order a client that fetches on the event could still get the old first page.
void DemoFeed::publish() {
  // Cut to whole seconds, the precision that entry_json takes.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const Article late{"2.14.1", kLateArticleTitleRu, kLateArticleTitleEn,
                     "## Исправлено\n\n- Вход в игру после смены пароля\n- Загрузка карты "
                     "<https://{host}/wiki/items/blessed-scroll-of-the-ancients-1234>",
                     "## Fixed\n\n- Logging in after a password change\n- Loading the map of "
                     "<https://{host}/wiki/items/blessed-scroll-of-the-ancients-1234>"};
  for (unsigned server : kServers) {
    for (const char* locale : kLocales) {
      // Id 150 for server 1 and 350 for server 3 lie above those of the fixed articles, in keeping
      // with the newest-first order.
      set_pages(api_, server, locale, entry_json(server * 100 + 50, server, locale, late, now));
    }
    pusher_.send_event("game-updates.changed", fmt::format("launcher-game-updates.{}", server));
  }
  fmt::print("Демо-хост: опубликована новая запись игровых обновлений\n");
  // Output to a pipe or file is usually buffered, and the thread may idle for a long time after
  // this line.
  std::fflush(stdout);
}

}  // namespace mirval::demo
