// The preview's job states, fed by the real job tasks.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "launcher_fixture.h"

namespace mirval::app::test {
namespace {

using namespace std::chrono_literals;

class PreviewTest : public LauncherTest {
 public:
  std::shared_ptr<Launcher> start(UiPreviewOptions preview) {
    LauncherStart start;
    start.preview = preview;
    start.ui_preview = true;
    return build(std::move(start));
  }
  // Lets the job tasks poll until the preview thread's message has been handled.
  template <class Done>
  bool drive_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
      time_->advance(100ms);
    }
    return true;
  }
};

TEST_F(PreviewTest, UpdateStatesWithoutAWorker) {
  struct Case {
    PreviewUpdate update;
    bool paused;
    std::string status;
  };
  for (const Case& c : {Case{PreviewUpdate::Running, false, "Загрузка файлов клиента…"},
                        Case{PreviewUpdate::Paused, true, "Загрузка файлов клиента…"},
                        Case{PreviewUpdate::Cancelling, false, "Остановка обновления…"}}) {
    UiPreviewOptions preview;
    preview.update = c.update;
    auto launcher = start(preview);
    EXPECT_EQ(launcher->job_phase, JobPhase::Running);
    EXPECT_EQ(launcher->job_percent, 57);
    EXPECT_EQ(launcher->paused, c.paused);
    EXPECT_EQ(launcher->status, c.status);
    EXPECT_EQ(launcher->cancel_flag->load(), c.update == PreviewUpdate::Cancelling);
    EXPECT_TRUE(check_jobs_->started.empty());
    // No worker will ever report the end an exit would wait for: the exit is at once.
    const int quits = window_->quits;
    launcher->request_exit();
    EXPECT_EQ(window_->quits, quits + 1);
  }
}

// With the cancel-client preview's job behind the update state, an exit waits for that
// job's end as it does for a real one.
TEST_F(PreviewTest, AnUpdateStateOverTheCancelledCheckWaitsForItsEndOnExit) {
  UiPreviewOptions preview;
  preview.cancel_client = true;
  preview.update = PreviewUpdate::Running;
  auto launcher = start(preview);
  launcher->request_exit();
  EXPECT_EQ(window_->quits, 0);
  EXPECT_TRUE(launcher->exit_after_stop);
  ASSERT_TRUE(drive_until([&] { return window_->quits > 0; }));
  EXPECT_EQ(window_->quits, 1);
}

TEST_F(PreviewTest, CancelClientEndsAsACancelledCheck) {
  UiPreviewOptions preview;
  preview.cancel_client = true;
  auto launcher = start(preview);
  EXPECT_EQ(launcher->status, "Остановка обновления…");
  EXPECT_TRUE(launcher->job_running());
  ASSERT_TRUE(drive_until([&] { return !launcher->job_running(); }));
  EXPECT_EQ(launcher->job_phase, JobPhase::Stopped);
  EXPECT_TRUE(launcher->status.starts_with("Отменено.")) << launcher->status;
  EXPECT_EQ(window_->quits, 0);
  EXPECT_EQ(launcher->invariant_violations(), std::vector<std::string>{});
}

TEST_F(PreviewTest, CloseSelfUpdateQuitsOnceTheJobHasEnded) {
  UiPreviewOptions preview;
  preview.close_self_update = true;
  auto launcher = start(preview);
  EXPECT_TRUE(launcher->self_update_running);
  EXPECT_TRUE(launcher->exit_after_stop);
  EXPECT_EQ(window_->quits, 0);
  ASSERT_TRUE(drive_until([&] { return window_->quits > 0; }));
  EXPECT_EQ(window_->quits, 1);
  EXPECT_EQ(launcher->status, "Обновление лаунчера не выполнено: preview cancellation");
  EXPECT_FALSE(launcher->self_update_running);
  EXPECT_TRUE(self_update_->cancel_flags.empty());  // no real worker was asked for
}

}  // namespace
}  // namespace mirval::app::test
