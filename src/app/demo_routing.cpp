// The demo build's routing: compiled only with MIRVAL_DEMO_ROUTING.
#include "app/demo_routing.h"

#include <QAbstractButton>
#include <QImage>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

#include "app/model/launcher.h"
#include "platform/file.h"
#include "platform/io_error.h"

namespace mirval::app {

net::HttpRouting program_http_routing(const std::filesystem::path& data_folder) {
  const std::filesystem::path file = data_folder / kDemoRoutingFileName;
  std::error_code missing;
  if (!std::filesystem::exists(file, missing)) return {};
  auto text = platform::read_file_limited(file, 65'536, "the routing file is too large");
  auto routing = text ? parse_demo_routing(*text) : std::unexpected(platform::io_error_text(text.error()));
  if (!routing) {
    std::fprintf(stderr, "Demo routing: %s: %s; using the system's routing\n", file.c_str(), routing.error().c_str());
    return {};
  }
  std::fprintf(stderr, "Demo routing: %s: %zu route(s), also trusting %s\n", file.c_str(), routing->connect_to.size(),
               routing->extra_ca_file.c_str());
  return *routing;
}

namespace {

// Says on standard error where the picture went and which status line it shows.
void save_demo_screenshot(QWidget& window, const QString& path, const std::weak_ptr<Launcher>& launcher) {
  const bool saved = window.grab().save(path, "PNG");
  const std::shared_ptr<Launcher> state = launcher.lock();
  std::fprintf(stderr, "Demo screenshot%s: %s (status: %s)\n", saved ? "" : " could not be saved",
               path.toUtf8().constData(), state ? state->status.c_str() : "");
}

// Opens the game-updates page once the feed's first page has arrived (or 30 s have
// passed), saves its picture too and quits.
void show_demo_news(QWidget& window, std::weak_ptr<Launcher> launcher, QString path) {
  auto* poll = new QTimer(&window);
  auto polls = std::make_shared<int>(0);
  QObject::connect(poll, &QTimer::timeout, &window, [&window, launcher, path, polls, poll] {
    const std::shared_ptr<Launcher> state = launcher.lock();
    if (state == nullptr) return;
    if (!state->feed.loaded && ++*polls < 300) return;
    poll->stop();
    state->open_game_updates();
    QTimer::singleShot(300, &window, [&window, launcher, path] {
      save_demo_screenshot(window, path, launcher);
      window.close();
    });
  });
  poll->start(100);
}

// Presses Play as the player would, waits until the game start has ended (or two minutes
// have passed), saves that picture ("…-game.png") and goes on to the game-updates page. The
// self-update check has cleared the record of the last verified check, so Play checks the
// client first and starts the game when that check ends.
void play_demo_game(QWidget& window, std::weak_ptr<Launcher> launcher, QString path) {
  auto* play = window.findChild<QAbstractButton*>(QStringLiteral("home-play"));
  if (play == nullptr) {
    std::fprintf(stderr, "Demo: no Play button on the page shown\n");
  } else {
    play->click();
  }
  auto* poll = new QTimer(&window);
  auto polls = std::make_shared<int>(0);
  QObject::connect(poll, &QTimer::timeout, &window, [&window, launcher, path, polls, poll] {
    const std::shared_ptr<Launcher> state = launcher.lock();
    if (state == nullptr) return;
    if ((state->game_start_pending || state->job_running()) && ++*polls < 1'200) return;
    poll->stop();
    // A moment for the game's window to come up beside the launcher's.
    QTimer::singleShot(1'000, &window, [&window, launcher, path] {
      const QString game_path = QString(path).replace(QStringLiteral(".png"), QStringLiteral("-game.png"));
      save_demo_screenshot(window, game_path, launcher);
      show_demo_news(window, launcher, QString(path).replace(QStringLiteral(".png"), QStringLiteral("-updates.png")));
    });
  });
  poll->start(100);
}

}  // namespace

void watch_demo_screenshot(QWidget& window, std::weak_ptr<Launcher> launcher) {
  const char* target = std::getenv("MIRVAL_DEMO_SCREENSHOT");
  if (target == nullptr || *target == '\0') return;
  auto* poll = new QTimer(&window);
  auto seen_job = std::make_shared<bool>(false);
  auto seen_update = std::make_shared<bool>(false);
  QObject::connect(poll, &QTimer::timeout, &window, [&window, launcher, seen_job, seen_update, poll, path = QString::fromUtf8(target)] {
    const std::shared_ptr<Launcher> state = launcher.lock();
    if (state == nullptr) return;
    if (state->self_update_running) *seen_update = true;
    if (state->job_running()) {
      *seen_job = true;
      return;
    }
    if (!*seen_job) return;
    // On a slow machine the repair still runs when the self-update check is due, and the
    // check waits for the next hour: the demo runs it now, as the player's button would.
    if (!*seen_update) {
      *seen_update = true;
      state->start_self_update();
      return;
    }
    // The picture shows what the player sees a while after the repair: the hourly
    // self-update check (5 s after the start) has ended by then and the status shows it.
    QTimer::singleShot(10'000, &window, [&window, launcher, path] {
      save_demo_screenshot(window, path, launcher);
      play_demo_game(window, launcher, path);
    });
    *seen_job = false;
    poll->stop();
  });
  poll->start(100);
}

}  // namespace mirval::app
