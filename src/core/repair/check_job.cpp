/*
 * Runs a check on its own thread and ties that thread's life to a handle. The request, with the
 * sending end, moves to the thread; the handle keeps the receiving end and shares the cancel and
 * finished flags with it.
 */
#include "core/repair/check_job.h"

#include <thread>

#include "core/net/thread_state.h"
#include "core/repair/check_run.h"

namespace mirval {

namespace {

// The thread: the job, then the release of what OpenSSL keeps for the thread, then the
// mark that `CheckJobHandle::finished` reads.
void run_job_thread(CheckRequest request, std::shared_ptr<std::atomic<bool>> finished) {
  {
    // The inner scope makes this destructor run before the finished mark is set below.
    net::OpensslThreadStateRelease release;
    check_job_thread(std::move(request));
  }
  // Pairs with the acquire load in `finished`: whoever reads true also sees what the job's thread
  // wrote before it.
  finished->store(true, std::memory_order_release);
}

}  // namespace

CheckJobHandle& CheckJobHandle::operator=(CheckJobHandle&& other) noexcept {
  if (this != &other) {
    // Must come first: assigning to a `std::thread` that is still joinable terminates the process.
    stop();
    cancel_ = std::move(other.cancel_);
    finished_ = std::move(other.finished_);
    events_ = std::move(other.events_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

bool CheckJobHandle::finished() const { return !finished_ || finished_->load(std::memory_order_acquire); }

void CheckJobHandle::wait() {
  // A thread can be joined only once; the test lets the destructor's `stop` follow an earlier
  // `wait`.
  if (thread_.joinable()) thread_.join();
}

void CheckJobHandle::stop() {
  if (cancel_ && !finished()) cancel_->store(true);
  // Closed before the join, or a thread blocked on a full channel would never end and the join
  // would hang.
  events_.close();
  wait();
}

CheckJobHandle spawn_check_job(CheckJobOptions options) {
  auto [sender, receiver] = make_channel<CheckEvent>(kCheckEventCapacity);
  CheckRequest request;
  request.root = std::move(options.root);
  request.profile = std::move(options.profile);
  request.manifest_path = std::move(options.manifest_path);
  request.overlay_path = std::move(options.overlay_path);
  request.client_factory = options.client_factory
                               ? std::move(options.client_factory)
                               : net::HttpClientFactory([] { return net::build_blocking_http_client(); });
  // A null flag in the options leaves the request's own default flag in place, because the run
  // dereferences both flags without a test.
  if (options.cancel) request.cancel = std::move(options.cancel);
  if (options.pause) request.pause = std::move(options.pause);
  request.events = std::move(sender);
  request.mode = options.mode;
  request.full_verify = options.full_verify;
  request.quick = options.quick;
  request.repair = options.repair;
  request.install = options.install;
  CheckJobHandle job;
  // Copied, not moved, and before the request goes to the thread, so both sides share one flag.
  job.cancel_ = request.cancel;
  job.finished_ = std::make_shared<std::atomic<bool>>(false);
  job.events_ = std::move(receiver);
  // A second sending end, kept only until the thread runs, to report a thread that the
  // system refuses to start.
  CheckEventSender fallback = request.events;
  try {
    job.thread_ = std::thread(run_job_thread, std::move(request), job.finished_);
  } catch (const std::system_error& error) {
    fallback.send(CheckEvent{CheckEvent::Failed{error.what()}});
    // The thread body never ran to set this, so it is set here and `stop` sees a finished job.
    job.finished_->store(true);
  }
  return job;
}

void check_job_thread(CheckRequest request) {
  auto outcome = run_check_and_update(request);
  if (!outcome) {
    // An error after a cancel counts as a cancelled check, not a failure; an installing run still
    // reports the error itself.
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
