// The demo build's routing: compiled only with MIRVAL_DEMO_ROUTING.
#include "app/demo_routing.h"

#include <QAbstractButton>
#include <QImage>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

#include "app/demo_update_catch_up.h"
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

void watch_demo_run(QWidget& window, std::weak_ptr<Launcher> launcher) {
  const char* target = std::getenv("MIRVAL_DEMO_SCREENSHOT");
  const QString path = target != nullptr ? QString::fromUtf8(target) : QString();
  auto* poll = new QTimer(&window);
  auto catch_up = std::make_shared<DemoUpdateCatchUp>();
  QObject::connect(poll, &QTimer::timeout, &window, [&window, launcher, catch_up, poll, path] {
    const std::shared_ptr<Launcher> state = launcher.lock();
    if (state == nullptr) return;
    switch (catch_up->observe(state->job_running(), state->self_update_running)) {
      case DemoUpdateCatchUp::Step::Wait:
        return;
      case DemoUpdateCatchUp::Step::RunCheck:
        state->start_self_update();
        return;
      case DemoUpdateCatchUp::Step::Settled:
        break;
    }
    poll->stop();
    if (path.isEmpty()) return;
    // The picture shows what the player sees a while after the repair: the self-update check
    // has ended by then and the status shows it.
    QTimer::singleShot(10'000, &window, [&window, launcher, path] {
      save_demo_screenshot(window, path, launcher);
      play_demo_game(window, launcher, path);
    });
  });
  poll->start(100);
}

}  // namespace mirval::app
