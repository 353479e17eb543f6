#pragma once

// The launcher's side of a self-update: it starts the updater beside it, follows the
// updater's status lines, answers a prepared update with "COMMIT\n" and hands the running
// updater with its input pipe to the launcher state, which keeps it until the launcher
// ends. The end of that input is the updater's signal to replace the launcher.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "app/model/self_update_client.h"
#include "core/common/bounded_channel.h"
#include "core/self_update/status_message.h"
#include "platform/process.h"

namespace mirval::app {

// The fixed values of one launcher build and the hand-over's timing.
struct SelfUpdateSettings {
  std::string feed_url;    // "https://<web host>/launcher-updates/latest.yml"
  std::string public_key;  // the update-signing key's public-key blob in base64
  std::string version;     // this launcher's own version
  std::chrono::milliseconds limit{180'000};  // the longest wait for the updater's final status
  std::chrono::milliseconds pass{50};        // the longest wait for one status line
};

// What the launcher runs: the updater, its working folder and its arguments.
struct UpdaterCommand {
  std::filesystem::path program;
  std::filesystem::path working_dir;
  std::vector<std::string> args;
};

// Builds the updater's command for the launcher at `launcher_exe` (the running executable
// in the program): the updater must lie in the launcher's own folder, links resolved.
std::expected<UpdaterCommand, std::string> start_updater(const SelfUpdateSettings& settings,
                                                         const std::filesystem::path& launcher_exe);

// The updater after the hand-over: still running, "COMMIT\n" written to its input, which
// stays open while this object lives. Dropping it closes the input and the handles and
// never stops the updater.
class RunningUpdater final : public PreparedUpdater {
 public:
  RunningUpdater(platform::Process process, platform::PipeEnd input)
      : process_(std::move(process)), input_(std::move(input)) {}
  std::expected<bool, std::string> has_ended() override;
  void end() override;
  std::uint32_t id() const { return process_.id(); }

 private:
  platform::Process process_;
  platform::PipeEnd input_;
};

// Whether the prepared update's updater still runs (never waits); the system's text when
// that cannot be told.
std::expected<bool, std::string> updater_still_running(PreparedUpdate& update);

struct UpToDate {};
using HandoffOutcome = std::variant<PreparedUpdate, UpToDate>;

// Runs the updater and follows it until its final status, a raised cancel flag or the time
// limit. Every outcome but a prepared update ends with the updater stopped and reaped.
std::expected<HandoffOutcome, std::string> run_update_handoff(const UpdaterCommand& command, const SharedFlag& cancel,
                                                              std::chrono::milliseconds limit,
                                                              const std::function<void(std::uint8_t)>& progress,
                                                              std::chrono::milliseconds pass = std::chrono::milliseconds(50));

using HandoffRead = std::expected<Message, std::string>;

// The status-line reader: each line of 1 to 4096 bytes ending in "\n" is parsed and sent
// on; the first failure is sent and ends the reading. Ends too when the receiver is gone;
// closes the pipe when it ends.
void read_handoff_messages(ChannelSender<HandoffRead> sender, platform::PipeEnd output);

// One self-update check: the command for the running launcher, the hand-over, and the
// events (any number of Progress, then exactly one final event) on `events`.
void run_self_update_worker(ChannelSender<SelfUpdateEvent> events, SharedFlag cancel, const SelfUpdateSettings& settings);

// Starts the check on a thread of its own; gives the receiving end of its 16 events.
SelfUpdateReceiver spawn_self_update_worker(SharedFlag cancel, const SelfUpdateSettings& settings);

}  // namespace mirval::app
