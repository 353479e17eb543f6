// Each preview job state in the real launcher on an X server, photographed for the gallery:
// the launcher starts in the state, shows its window and keeps running until it is killed.
#include <gtest/gtest.h>

#include <signal.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/window_enumerator.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/x_program.h"

namespace mirval {
namespace {

using namespace std::chrono_literals;

bool has_window(pid_t pid) {
  auto windows = platform::system_window_enumerator()->top_level_windows();
  if (!windows) return false;
  for (const platform::WindowInfo& window : *windows) {
    if (window.visible && window.process_id == static_cast<std::uint32_t>(pid)) return true;
  }
  return false;
}

struct State {
  const char* name;
  std::vector<std::string> args;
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
  std::unique_ptr<test::ChildProcess> launcher;
  const test::XProgramStart x = test::start_on_own_x({
      .start = [&] {
        launcher = std::make_unique<test::ChildProcess>(MIRVAL_BRIGHTGATE, args);
        launcher->close_input();
      },
      .shown = [&] { return has_window(launcher->pid()); },
      .ended = [&] { return launcher->ended(); },
      .error = [&] { return launcher->read_error(); },
  });
  ASSERT_EQ(x.failure, "");

  static int argc = 1;
  static char name[] = "preview-screens";
  static char* argv[] = {name, nullptr};
  QGuiApplication app(argc, argv);
  // Let the launcher paint what it shows in that state before the picture is taken.
  std::this_thread::sleep_for(500ms);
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
    ::testing::Values(State{"running", {"--ui-preview-update=running"}},
                      State{"paused", {"--ui-preview-update=paused"}},
                      State{"cancelling", {"--ui-preview-update=cancelling"}},
                      State{"cancel-client", {"--ui-preview-cancel-client"}},
                      State{"compact", {"--ui-preview-compact"}}),
    [](const ::testing::TestParamInfo<State>& info) {
      std::string name = info.param.name;
      std::erase(name, '-');
      return name;
    });

}  // namespace
}  // namespace mirval
