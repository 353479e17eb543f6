#include "app/model/body_worker.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "app/model/body_worker_protocol.h"
#include "platform/executable_path.h"
#include "platform/process.h"

namespace mirval::app {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

// How often a wait for the worker looks at the stop, the budget and the clock.
constexpr milliseconds kTick{10};

// The sanitizer build runs the walk over the parser's events several times slower (the
// parser, a system library, is not instrumented): ordinary notes cost it up to about three
// quarters of a second per mebibyte.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSlowdown = 2;
#else
constexpr int kSlowdown = 1;
#endif

UpdateBody shown_as_written(std::optional<std::string_view> title, std::string_view body) {
  UpdateBody shown;
  if (title) shown.title = std::string(*title);
  shown.blocks.push_back(UpdateBlock{std::string(body), {}, {}, std::nullopt, false});
  return shown;
}

// The worker asks the system to end it when its parent ends, and the system counts the
// thread that started it as its parent: were that a thread that ends before the launcher
// (a feed service's), the worker would end with it. Every worker is therefore started by one
// thread that lives as long as the program, whichever thread asks for it.
class LastingStarter {
 public:
  static platform::IoResult<platform::StartedProcess> start(const platform::SpawnOptions& spawn,
                                                            const platform::ChildSetup& setup) {
    // Made once and never destroyed: the thread waits on it until the program ends.
    static LastingStarter* const starter = new LastingStarter();
    std::packaged_task<platform::IoResult<platform::StartedProcess>()> task(
        [&spawn, &setup] { return platform::start_process(spawn, setup); });
    auto started = task.get_future();
    {
      std::lock_guard lock(starter->mutex_);
      starter->tasks_.push_back(std::move(task));
    }
    starter->changed_.notify_one();
    return started.get();
  }

 private:
  LastingStarter() {
    std::thread([this] {
      // Named for itself: a thread takes its starter's name otherwise.
      ::pthread_setname_np(::pthread_self(), "body-starter");
      for (;;) {
        std::packaged_task<platform::IoResult<platform::StartedProcess>()> task;
        {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [this] { return !tasks_.empty(); });
          task = std::move(tasks_.front());
          tasks_.pop_front();
        }
        task();
      }
    }).detach();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::packaged_task<platform::IoResult<platform::StartedProcess>()>> tasks_;
};

}  // namespace

// Ordinary patch notes cost about a quarter of a second per mebibyte on one core of the
// shipped build, so a second per mebibyte leaves them four times the room, and a body that
// needs more is one of the parser's slow shapes. The allowance of a quarter second covers
// the fixed cost of a body (its copy to and from the worker, the first touch of its memory)
// and the granularity of the processor-time clock; a small body thus never runs over.
milliseconds BodyWorkerOptions::default_allowance() { return milliseconds(250 * kSlowdown); }
milliseconds BodyWorkerOptions::default_per_mib() { return milliseconds(1000 * kSlowdown); }
milliseconds BodyWorkerOptions::default_quiet_limit() { return milliseconds(30000); }

BodyWorker::BodyWorker(BodyWorkerOptions options) : options_(std::move(options)) {}

BodyWorker::~BodyWorker() { end(); }

std::optional<std::uint32_t> BodyWorker::process_id() const {
  return worker_ ? std::optional<std::uint32_t>(worker_->process.id()) : std::nullopt;
}

void BodyWorker::end() {
  if (!worker_) return;
  (void)worker_->process.terminate_and_wait();
  worker_.reset();
}

bool BodyWorker::start(const std::stop_token& stop) {
  platform::SpawnOptions spawn;
  // This program's own image, not the file it was started from: that file may have been
  // replaced on disk since (by an update or a package manager).
  spawn.program = options_.program.empty() ? platform::running_image_path() : options_.program;
  spawn.args = options_.args;
  platform::ChildSetup setup(platform::StreamMode::Pipe, platform::StreamMode::Pipe, platform::StreamMode::Inherit);
  setup.environment.push_back({std::string(kBodyWorkerOwnerVariable), std::to_string(::getpid())});
  auto started = LastingStarter::start(spawn, setup);
  if (!started) return false;
  worker_ = std::move(*started);
  const std::optional<std::string> hello =
      read_frame(kBodyWorkerHello.size(), begin(stop, std::nullopt, BodyWorkerOptions::default_quiet_limit()));
  if (hello == kBodyWorkerHello) return true;
  end();
  return false;
}

BodyWorker::Conversation BodyWorker::begin(const std::stop_token& stop, std::optional<nanoseconds> cpu_budget,
                                           milliseconds quiet_limit) {
  Conversation talk;
  talk.stop = stop;
  talk.cpu_budget = cpu_budget;
  if (cpu_budget) talk.cpu_at_start = worker_->process.cpu_time().value_or(nanoseconds(0));
  talk.give_up = Clock::now() + quiet_limit +
                 10 * std::chrono::duration_cast<milliseconds>(cpu_budget.value_or(nanoseconds(0)));
  return talk;
}

void BodyWorker::measure(const Conversation& talk) {
  if (!talk.cpu_at_start) return;
  if (auto used = worker_->process.cpu_time()) last_cpu_time_ = *used - *talk.cpu_at_start;
}

bool BodyWorker::must_end(const Conversation& talk) {
  if (talk.stop.stop_requested()) {
    last_end_ = BodyRenderEnd::Stopped;
    return true;
  }
  measure(talk);
  if (talk.cpu_budget && last_cpu_time_ > *talk.cpu_budget) {
    last_end_ = BodyRenderEnd::OverBudget;
    return true;
  }
  if (Clock::now() > talk.give_up) {
    last_end_ = BodyRenderEnd::Failed;
    return true;
  }
  return false;
}

// The request is handed over as the worker takes it, never with a write that waits for the
// worker: a body larger than the pipe holds would otherwise hold this thread for as long as
// a worker that does not read (stopped, frozen, traced) keeps it waiting.
bool BodyWorker::write_request(std::string_view request, const Conversation& talk) {
  for (;;) {
    auto put = worker_->input.write_some(request);
    if (!put) {  // the worker ended
      last_end_ = BodyRenderEnd::Failed;
      return false;
    }
    request.remove_prefix(*put);
    if (request.empty()) return true;
    if (must_end(talk)) return false;
    if (*put == 0 && !worker_->input.wait_writable(kTick)) {
      last_end_ = BodyRenderEnd::Failed;
      return false;
    }
  }
}

std::optional<std::string> BodyWorker::read_frame(std::size_t limit, const Conversation& talk) {
  std::string received;
  std::size_t wanted = kFrameHeaderBytes;
  bool header = true;
  char buffer[64 * 1024];
  for (;;) {
    if (talk.stop.stop_requested()) {
      last_end_ = BodyRenderEnd::Stopped;
      return std::nullopt;
    }
    auto readable = worker_->output.wait_readable(kTick);
    if (!readable) {
      last_end_ = BodyRenderEnd::Failed;
      return std::nullopt;
    }
    if (*readable) {
      auto got = worker_->output.read(std::span<char>(buffer, std::min(sizeof buffer, wanted - received.size())));
      if (!got || *got == 0) {  // the worker ended
        last_end_ = BodyRenderEnd::Failed;
        return std::nullopt;
      }
      received.append(buffer, *got);
      if (received.size() == wanted) {
        if (!header) {
          measure(talk);
          return received;
        }
        const std::uint32_t length = frame_length(received);
        if (length > limit) {
          last_end_ = BodyRenderEnd::Failed;
          return std::nullopt;
        }
        header = false;
        wanted = length;
        received.clear();
        if (wanted == 0) return received;
      }
      continue;
    }
    if (must_end(talk)) return std::nullopt;
  }
}

UpdateBody BodyWorker::render(std::optional<std::string_view> title, std::string_view body, std::stop_token stop) {
  last_end_ = BodyRenderEnd::Failed;
  last_cpu_time_ = nanoseconds(0);
  const std::string request = frame(encode_body_request(title, body));
  if (request.size() - kFrameHeaderBytes <= kMaxBodyRequestBytes && !stop.stop_requested() &&
      (worker_ || start(stop))) {
    const auto budget = options_.allowance + options_.per_mib * static_cast<double>(body.size()) / (1 << 20);
    const Conversation talk = begin(stop, std::chrono::duration_cast<nanoseconds>(budget), options_.quiet_limit);
    if (write_request(request, talk)) {
      std::optional<std::string> answer = read_frame(max_body_answer_bytes(body.size()), talk);
      if (answer) {
        if (std::optional<UpdateBody> rendered = decode_update_body(*answer)) {
          last_end_ = BodyRenderEnd::Rendered;
          return std::move(*rendered);
        }
        last_end_ = BodyRenderEnd::Failed;
      }
    }
  }
  if (stop.stop_requested()) last_end_ = BodyRenderEnd::Stopped;
  // Whatever the worker was doing, it is no longer in step with this side.
  end();
  return shown_as_written(title, body);
}

}  // namespace mirval::app
