#pragma once

// The launcher's side of the body worker: article bodies are rendered in a process of their
// own, so that a fault of the Markdown parser (a crash, or an input that keeps it busy for
// minutes) costs only the bodies it was rendering. One worker serves one body after the other
// and is started again after it ended; a body whose render crashed, ran over its budget or
// was stopped is shown as the parser's refusal is: one plain block.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/body_worker_protocol.h"
#include "app/model/update_body.h"
#include "platform/process.h"

namespace mirval::app {

struct BodyWorkerOptions {
  // The worker's program and its arguments; an empty program is this program, which the
  // argument makes a worker.
  std::filesystem::path program;
  std::vector<std::string> args = {std::string(kBodyWorkerArgument)};
  // The processor time a body may cost the worker: `allowance` plus `per_mib` for each
  // mebibyte of the body (see the definition for the figures).
  std::chrono::milliseconds allowance = default_allowance();
  std::chrono::milliseconds per_mib = default_per_mib();
  // A worker that takes no request and says nothing (stopped, frozen, or waiting on
  // something) is given up this long plus ten times the body's budget after the body is
  // begun: only a broken worker waits that long. A starting worker's hello is waited for
  // the default time whatever this says: its start is not the body's.
  std::chrono::milliseconds quiet_limit = default_quiet_limit();

  static std::chrono::milliseconds default_allowance();
  static std::chrono::milliseconds default_per_mib();
  static std::chrono::milliseconds default_quiet_limit();
};

// How the last render ended.
enum class BodyRenderEnd { Rendered, Failed, OverBudget, Stopped };

// Not for use from two threads at once. The worker ends with the launcher, whatever state it
// is in, never earlier because a thread that used it has ended.
class BodyWorker {
 public:
  explicit BodyWorker(BodyWorkerOptions options = {});
  ~BodyWorker();
  BodyWorker(const BodyWorker&) = delete;
  BodyWorker& operator=(const BodyWorker&) = delete;

  // The body rendered by the worker, or shown as written when the worker could not be
  // started, crashed, answered out of protocol, ran over the budget or `stop` was
  // requested; in the last two cases the worker is ended at once and a later body starts
  // a new one. Returns within a few tens of milliseconds of the stop, also while the request
  // is still being handed to a worker that does not take it.
  UpdateBody render(std::optional<std::string_view> title, std::string_view body, std::stop_token stop = {});

  BodyRenderEnd last_end() const { return last_end_; }
  // The worker's processor time for the last body, as far as it was measured.
  std::chrono::nanoseconds last_cpu_time() const { return last_cpu_time_; }
  // The running worker's process id, none between workers.
  std::optional<std::uint32_t> process_id() const;

 private:
  // One exchange with the worker, the request written and the answer read, under one set of
  // bounds: the stop, the worker's processor time and the quiet limit.
  struct Conversation {
    std::stop_token stop;
    std::optional<std::chrono::nanoseconds> cpu_budget;
    std::optional<std::chrono::nanoseconds> cpu_at_start;
    std::chrono::steady_clock::time_point give_up;
  };

  bool start(const std::stop_token& stop);
  void end();
  Conversation begin(const std::stop_token& stop, std::optional<std::chrono::nanoseconds> cpu_budget,
                     std::chrono::milliseconds quiet_limit);
  // The worker's processor time in this conversation into `last_cpu_time_`, as far as it
  // can be measured.
  void measure(const Conversation& talk);
  // True, with `last_end_` saying why, when the conversation must end now: stopped, over
  // its budget or quiet for too long.
  bool must_end(const Conversation& talk);
  // The whole request written; false when it could not be (`last_end_` says why).
  bool write_request(std::string_view request, const Conversation& talk);
  // One frame's payload of at most `limit` bytes; none when it could not be read
  // (`last_end_` says why).
  std::optional<std::string> read_frame(std::size_t limit, const Conversation& talk);

  BodyWorkerOptions options_;
  std::optional<platform::StartedProcess> worker_;
  BodyRenderEnd last_end_ = BodyRenderEnd::Rendered;
  std::chrono::nanoseconds last_cpu_time_{0};
};

}  // namespace mirval::app
