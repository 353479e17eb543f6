// The job states of the preview mode: shown without the work that normally leads there.
// The cancel-client and close-self-update previews feed the real job tasks from short
// threads that wait 300 ms and send one final message; the update states have no worker.

#include <chrono>
#include <thread>

#include "app/model/launcher.h"

namespace mirval::app {
namespace {

constexpr std::chrono::milliseconds kPreviewDelay{300};
constexpr std::string_view kPreviewDownloading = "Загрузка файлов клиента…";

// Waits, sends the one message and drops its end of the channel.
template <class Event>
void send_after_delay(ChannelSender<Event> sender, Event event) {
  std::thread([sender = std::move(sender), event = std::move(event)]() mutable {
    std::this_thread::sleep_for(kPreviewDelay);
    (void)sender.send(std::move(event));
  }).detach();
}

}  // namespace

void Launcher::apply_preview_states(const UiPreviewOptions& preview) {
  // A job already shown keeps its state; each simulation still starts its task and its
  // ending, so that the exit it previews is reached whatever ran before it.
  if (preview.cancel_client) {
    if (!job_running()) {
      job_phase = JobPhase::Running;
      job_percent = 0;
    }
    auto [sender, receiver] = make_channel<CheckEvent>(kCheckEventCapacity);
    follow_check_job(CheckJobHandle(std::move(receiver)), CheckRun{});
    stop_job();
    CheckSummary cancelled;
    cancelled.cancelled = true;
    send_after_delay(std::move(sender), CheckEvent{CheckEvent::Finished{cancelled}});
  }
  if (preview.close_self_update) {
    if (!job_running()) {
      job_phase = JobPhase::Running;
      job_percent = 0;
    }
    self_update_running = true;
    auto [sender, receiver] = make_channel<SelfUpdateEvent>(1);
    auto events = std::make_shared<SelfUpdateReceiver>(std::move(receiver));
    every(std::chrono::milliseconds(100), [events](Launcher& self) { return self.pump_self_update_job(*events); });
    request_exit();
    send_after_delay(std::move(sender), SelfUpdateEvent{SelfUpdateEvent::Failed{"preview cancellation"}});
  }
  if (preview.update) {
    if (!job_running()) {
      job_phase = JobPhase::Running;
      job_percent = 0;
      job_without_worker = true;
    }
    job_percent = 57;
    status = std::string(kPreviewDownloading);
    if (*preview.update == PreviewUpdate::Cancelling) {
      stop_job();
    } else if (*preview.update == PreviewUpdate::Paused) {
      toggle_pause();
    }
  }
}

}  // namespace mirval::app
