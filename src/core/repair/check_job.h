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

// Starts the job on a detached thread and gives the receiving end of its messages.
CheckEventReceiver spawn_check_job(CheckJobOptions options);

// The job's thread body: runs the check and turns its failure into the last message.
void check_job_thread(CheckRequest request);

}  // namespace mirval
