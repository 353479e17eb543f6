#include "core/repair/check_job.h"

#include <thread>

#include "core/repair/check_run.h"

namespace mirval {

CheckEventReceiver spawn_check_job(CheckJobOptions options) {
  auto [sender, receiver] = make_channel<CheckEvent>(kCheckEventCapacity);
  CheckRequest request;
  request.root = std::move(options.root);
  request.profile = std::move(options.profile);
  request.manifest_path = std::move(options.manifest_path);
  request.overlay_path = std::move(options.overlay_path);
  request.client_factory = options.client_factory
                               ? std::move(options.client_factory)
                               : net::HttpClientFactory([] { return net::build_blocking_http_client(); });
  if (options.cancel) request.cancel = std::move(options.cancel);
  if (options.pause) request.pause = std::move(options.pause);
  request.events = std::move(sender);
  request.mode = options.mode;
  request.full_verify = options.full_verify;
  request.quick = options.quick;
  request.repair = options.repair;
  request.install = options.install;
  // A second sending end, kept only until the thread runs, to report a thread that the
  // system refuses to start.
  CheckEventSender fallback = request.events;
  try {
    std::thread(check_job_thread, std::move(request)).detach();
  } catch (const std::system_error& error) {
    fallback.send(CheckEvent{CheckEvent::Failed{error.what()}});
  }
  return std::move(receiver);
}

void check_job_thread(CheckRequest request) {
  auto outcome = run_check_and_update(request);
  if (!outcome) {
    if (request.cancel->load() && !request.install) {
      CheckSummary summary;
      summary.cancelled = true;
      request.events.send(CheckEvent{CheckEvent::Finished{summary}});
    } else {
      request.events.send(CheckEvent{CheckEvent::Failed{std::move(outcome.error())}});
    }
  }
}

}  // namespace mirval
