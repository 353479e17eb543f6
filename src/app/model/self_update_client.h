#pragma once

// The launcher's self-update client as the launcher state uses it: a worker that prepares an
// update and answers over a channel, the prepared update the launcher keeps until it ends,
// and the result of the previous run.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/common/bounded_channel.h"
#include "core/repair/check_job.h"

namespace mirval::app {

// The updater that keeps running after the hand-over, with the pipe to its input.
// Releasing it closes the pipe; the updater installs once the launcher has ended.
class PreparedUpdater {
 public:
  virtual ~PreparedUpdater() = default;
  // Whether the updater process has ended; an error when its state cannot be queried.
  virtual std::expected<bool, std::string> has_ended() = 0;
  // Tells the updater to end without installing (an update replaced by a newer one).
  virtual void end() = 0;
};

struct PreparedUpdate {
  std::string version;
  std::unique_ptr<PreparedUpdater> updater;
};

struct SelfUpdateEvent {
  struct Prepared {
    PreparedUpdate update;
  };
  struct UpToDate {};
  struct Progress {
    std::uint8_t percent = 0;
  };
  struct Failed {
    std::string text;
  };
  // Any number of Progress, then one of Prepared, UpToDate or Failed.
  std::variant<Prepared, UpToDate, Progress, Failed> value;
};

using SelfUpdateReceiver = ChannelReceiver<SelfUpdateEvent>;

class SelfUpdateClient {
 public:
  virtual ~SelfUpdateClient() = default;
  // Starts the worker; a raised cancel flag ends the hand-over with Failed.
  virtual SelfUpdateReceiver spawn_self_update_worker(SharedFlag cancel) = 0;
  // The notice of the previous self-update run for the operation log, if any.
  virtual std::optional<std::string> read_self_update_result() = 0;
};

}  // namespace mirval::app
