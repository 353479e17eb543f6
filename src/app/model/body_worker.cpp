#include "app/model/body_worker.h"

#include <algorithm>

#include "app/model/body_worker_protocol.h"
#include "platform/executable_path.h"

namespace mirval::app {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

// How often a wait for the worker looks at the stop, the budget and the clock.
constexpr milliseconds kTick{10};
// A worker that uses no processor time and says nothing (stopped, or waiting on something)
// is given up after this long plus ten times the body's budget: only a broken worker waits.
constexpr milliseconds kQuietLimit{30000};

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

}  // namespace

// Ordinary patch notes cost about a quarter of a second per mebibyte on one core of the
// shipped build, so a second per mebibyte leaves them four times the room, and a body that
// needs more is one of the parser's slow shapes. The allowance of a quarter second covers
// the fixed cost of a body (its copy to and from the worker, the first touch of its memory)
// and the granularity of the processor-time clock; a small body thus never runs over.
milliseconds BodyWorkerOptions::default_allowance() { return milliseconds(250 * kSlowdown); }
milliseconds BodyWorkerOptions::default_per_mib() { return milliseconds(1000 * kSlowdown); }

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
  spawn.program = options_.program;
  if (spawn.program.empty()) {
    auto own = platform::current_executable_path();
    if (!own) return false;
    spawn.program = *own;
  }
  spawn.args = options_.args;
  auto started = platform::start_process(
      spawn, platform::ChildSetup(platform::StreamMode::Pipe, platform::StreamMode::Pipe, platform::StreamMode::Inherit));
  if (!started) return false;
  worker_ = std::move(*started);
  const std::optional<std::string> hello = read_frame(kBodyWorkerHello.size(), std::nullopt, stop);
  if (hello == kBodyWorkerHello) return true;
  end();
  return false;
}

std::optional<std::string> BodyWorker::read_frame(std::size_t limit, std::optional<nanoseconds> cpu_budget,
                                                  const std::stop_token& stop) {
  const std::optional<nanoseconds> cpu_at_start =
      cpu_budget ? std::optional<nanoseconds>(worker_->process.cpu_time().value_or(nanoseconds(0))) : std::nullopt;
  const Clock::time_point give_up =
      Clock::now() + kQuietLimit + 10 * std::chrono::duration_cast<milliseconds>(cpu_budget.value_or(nanoseconds(0)));
  std::string received;
  std::size_t wanted = kFrameHeaderBytes;
  bool header = true;
  char buffer[64 * 1024];
  auto measure = [&] {
    auto used = worker_->process.cpu_time();
    if (used && cpu_at_start) last_cpu_time_ = *used - *cpu_at_start;
    return used.has_value();
  };
  for (;;) {
    if (stop.stop_requested()) {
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
          measure();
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
    if (cpu_budget) {
      if (measure() && last_cpu_time_ > *cpu_budget) {
        last_end_ = BodyRenderEnd::OverBudget;
        return std::nullopt;
      }
    }
    if (Clock::now() > give_up) {
      last_end_ = BodyRenderEnd::Failed;
      return std::nullopt;
    }
  }
}

UpdateBody BodyWorker::render(std::optional<std::string_view> title, std::string_view body, std::stop_token stop) {
  last_end_ = BodyRenderEnd::Failed;
  last_cpu_time_ = nanoseconds(0);
  const std::string request = frame(encode_body_request(title, body));
  if (request.size() - kFrameHeaderBytes <= kMaxBodyRequestBytes && !stop.stop_requested() &&
      (worker_ || start(stop))) {
    if (!worker_->input.write_all(request)) {
      last_end_ = BodyRenderEnd::Failed;
    } else {
      const auto budget = options_.allowance + options_.per_mib * static_cast<double>(body.size()) / (1 << 20);
      std::optional<std::string> answer =
          read_frame(max_body_answer_bytes(body.size()), std::chrono::duration_cast<nanoseconds>(budget), stop);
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
