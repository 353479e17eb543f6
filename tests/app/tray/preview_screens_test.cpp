// Each preview job state in the real launcher on an X server, photographed for the gallery:
// the launcher starts in the state, shows its window and keeps running until it is killed.
// The state is told by what the window shows of it (the text of the job's bar or of the
// status line, the window's size), read by the preview's test script once a frame that
// shows it has been painted; the picture is taken after that frame.
#include <gtest/gtest.h>

#include <signal.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/ui/main_window.h"
#include "platform/window_enumerator.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/x_program.h"

namespace mirval {
namespace {

using namespace std::chrono_literals;

std::optional<platform::WindowInfo> shown_window(pid_t pid) {
  auto windows = platform::system_window_enumerator()->top_level_windows();
  if (!windows) return std::nullopt;
  for (const platform::WindowInfo& window : *windows) {
    if (window.visible && window.process_id == static_cast<std::uint32_t>(pid)) return window;
  }
  return std::nullopt;
}

struct State {
  const char* name;
  std::vector<std::string> args;
  // The preview script's step that waits until the window shows the state; empty when the
  // size alone tells it.
  std::string shows;
  std::pair<int, int> size{ui::kWindowWidth, ui::kWindowHeight};
};

class PreviewScreens : public ::testing::TestWithParam<State> {};

TEST_P(PreviewScreens, StartsInItsStateAndIsPhotographed) {
  const State& state = GetParam();
  test::TempDir local;
  test::TempDir suppressions;
  test::write_file(suppressions / "lsan.supp", "leak:libdbus-1.so\n");
  // Each test runs as its own process: the launcher inherits these.
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  ::setenv("LOCALAPPDATA", local.path().c_str(), 1);
  ::setenv("LSAN_OPTIONS", ("print_suppressions=0:suppressions=" + (suppressions / "lsan.supp").string()).c_str(), 1);
  std::vector<std::string> args{"--ui-preview"};
  args.insert(args.end(), state.args.begin(), state.args.end());
  const std::filesystem::path painted = local / "painted";
  std::unique_ptr<test::ChildProcess> launcher;
  const test::XProgramStart x = test::start_on_own_x({
      .start = [&] {
        std::filesystem::remove(painted);
        launcher = std::make_unique<test::ChildProcess>(
            MIRVAL_BRIGHTGATE, args,
            std::vector<std::string>{"MIRVAL_TEST_PREVIEW_PAINTED=" + painted.string(),
                                     "MIRVAL_TEST_PREVIEW_STEPS=" + state.shows});
        launcher->close_input();
      },
      // The frame that shows the state has been painted.
      .shown = [&] { return shown_window(launcher->pid()) && test::read_file(painted).ends_with("done\n"); },
      .ended = [&] { return launcher->ended(); },
      // Read to its end: a launcher still running (no state shown in time) is ended first.
      .error = [&] {
        launcher->signal(SIGKILL);
        (void)launcher->wait();
        return launcher->read_error();
      },
  });
  ASSERT_EQ(x.failure, "") << "the window never showed " << (state.shows.empty() ? "up" : state.shows);
  const auto window = shown_window(launcher->pid());
  ASSERT_TRUE(window);
  EXPECT_EQ(window->client_size, state.size);

  static int argc = 1;
  static char name[] = "preview-screens";
  static char* argv[] = {name, nullptr};
  QGuiApplication app(argc, argv);
  const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
  std::filesystem::create_directories(MIRVAL_GALLERY_DIR);
  const std::string path = std::string(MIRVAL_GALLERY_DIR) + "/preview-" + state.name + ".png";
  EXPECT_TRUE(screen.save(QString::fromStdString(path))) << path;
  EXPECT_FALSE(screen.toImage().isNull());

  // The job states have no worker behind them, so the launcher would wait for ever for a
  // job to stop before it quits: it is killed, and must have run until then.
  launcher->signal(SIGKILL);
  EXPECT_EQ(launcher->wait(), 128 + SIGKILL);
  EXPECT_EQ(launcher->read_error(), "");
}

INSTANTIATE_TEST_SUITE_P(
    States, PreviewScreens,
    ::testing::Values(
        State{"running", {"--ui-preview-update=running"}, "shows:home-update-label=Обновление"},
        State{"paused", {"--ui-preview-update=paused"}, "shows:home-update-label=На паузе"},
        State{"cancelling", {"--ui-preview-update=cancelling"}, "shows:home-update-label=Остановка…"},
        State{"cancel-client", {"--ui-preview-cancel-client"}, "shows:client-status=Отменено."},
        State{"compact", {"--ui-preview-compact"}, "", {ui::kCompactWidth, ui::kCompactHeight}}),
    [](const ::testing::TestParamInfo<State>& info) {
      std::string name = info.param.name;
      std::erase(name, '-');
      return name;
    });

}  // namespace
}  // namespace mirval
