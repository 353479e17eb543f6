#pragma once

// A check job: one check (and, when asked, repair) of a client folder on a worker thread
// of its own, reporting to the user interface over a bounded channel.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/net/http_client.h"
#include "core/repair/check_events.h"

namespace mirval {

// The kind of run: 2 checks every file; 1 checks the server files only, with the
// fingerprint of the common files recorded by the last clean check; 0 checks the server
// files only, without one.
struct CheckMode {
  std::uint8_t kind = 2;
  std::array<std::uint8_t, 32> fingerprint{};
};

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

struct CheckRequest {
  std::filesystem::path root;  // as the launcher holds it, not canonical
  std::string profile;         // "2", "1" or "26"
  std::optional<std::filesystem::path> manifest_path;
  std::optional<std::filesystem::path> overlay_path;  // read only with a local manifest
  net::HttpClientFactory client_factory;
  SharedFlag cancel = std::make_shared<std::atomic<bool>>(false);
  SharedFlag pause = std::make_shared<std::atomic<bool>>(false);
  CheckEventSender events;
  CheckMode mode;
  bool full_verify = false;
  bool quick = false;
  bool repair = false;
  bool install = false;
};

// What the launcher state hands over to start a job.
struct CheckJobOptions {
  std::filesystem::path root;
  std::optional<std::filesystem::path> manifest_path;
  std::optional<std::filesystem::path> overlay_path;
  std::string profile;
  SharedFlag cancel;
  SharedFlag pause;
  bool full_verify = false;
  bool quick = false;
  bool repair = false;
  bool install = false;
  CheckMode mode;
  // How the job builds its HTTP client; the product's client when empty.
  net::HttpClientFactory client_factory;
};

// A started job: the receiving end of its messages and the thread that runs it. Whoever
// holds the handle (the launcher state, a tool, a test) drains `events`, and once the last
// message has come awaits the thread with `wait`; the thread ends right after that message.
// Dropping the handle of a job still under way stops it first (`stop`), so no job thread
// outlives its handle, and a process that drops its handles before it returns from `main`
// has no job thread left running.
class CheckJobHandle {
 public:
  CheckJobHandle() = default;  // holds no job
  // The messages of a job whose thread someone else runs and awaits (a scripted job in
  // tests): the handle only drains them, and counts as finished at once.
  explicit CheckJobHandle(CheckEventReceiver events) : events_(std::move(events)) {}
  CheckJobHandle(CheckJobHandle&&) noexcept = default;
  // Stops and awaits the job held before.
  CheckJobHandle& operator=(CheckJobHandle&& other) noexcept;
  CheckJobHandle(const CheckJobHandle&) = delete;
  CheckJobHandle& operator=(const CheckJobHandle&) = delete;
  ~CheckJobHandle() { stop(); }

  CheckEventReceiver& events() { return events_; }

  // True once the job's thread has sent its last message, dropped its request (which closes
  // the channel) and released its per-thread state; `wait` then returns at once. True for a
  // handle without a job.
  bool finished() const;

  // Awaits the end of the job's thread. Take the messages first: a thread blocked on a full
  // channel ends only once they are taken, or once the receiving end is dropped.
  void wait();

  // Ends the job as soon as it can and awaits it: raises the cancel flag of a job that has
  // not finished, drops the receiving end (a blocked or later send fails) and waits. The
  // job stops at its next poll of the flag; an HTTP wait gives up within a second.
  void stop();

 private:
  friend CheckJobHandle spawn_check_job(CheckJobOptions options);

  SharedFlag cancel_;
  std::shared_ptr<std::atomic<bool>> finished_;
  CheckEventReceiver events_;
  std::thread thread_;
};

// Starts the job on a thread of its own and gives its handle. A thread that the system
// refuses to start is reported as the job's only message, `Failed`.
CheckJobHandle spawn_check_job(CheckJobOptions options);

// The job's thread body: runs the check and turns its failure into the last message.
void check_job_thread(CheckRequest request);

}  // namespace mirval
