#include "app/self_update/self_update_worker.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "app/self_update/self_update_result.h"
#include "platform/executable_path.h"
#include "updater/update_feed.h"

namespace mirval::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNeedsHttps = "Для обновления требуется HTTPS feed без credentials";
constexpr std::string_view kNoInstallFolder = "Нет каталога установки";
constexpr std::string_view kUpdaterUnavailable = "Helper недоступен: ";
constexpr std::string_view kUpdaterElsewhere = "Helper должен находиться рядом с лаунчером";
constexpr std::string_view kCancelled = "Обновление отменено";
constexpr std::string_view kNoOutputPipe = "Нет pipe helper";
constexpr std::string_view kBadVersion = "Неверная версия helper";
constexpr std::string_view kEndedBeforeCommit = "Helper завершился до COMMIT";
constexpr std::string_view kNoInputPipe = "Нет stdin helper";
constexpr std::string_view kBadSequence = "Неверная последовательность handoff";
constexpr std::string_view kReaderGone = "Pipe helper закрыт";
constexpr std::string_view kEndedWhilePreparing = "Helper завершился до подготовки обновления";
constexpr std::string_view kTimedOut = "Истёк срок подготовки обновления";
constexpr std::string_view kIncompleteLine = "Incomplete or oversized handoff message";
constexpr std::string_view kUpdaterName = "keelhaul";

constexpr std::size_t kReaderBuffer = 8192;
constexpr std::size_t kReaderChannel = 16;
constexpr std::size_t kEventChannel = 16;
constexpr std::size_t kMaxVersionBytes = 128;
// How long the updater's last words are waited for once it has ended: its output closes with
// its end, unless a process of its own still holds it.
constexpr std::chrono::milliseconds kLastWordsWait{2'000};

std::string os_text(const std::error_code& error) { return platform::io_error_text(platform::os_error(error.value())); }

// The updater from its spawn until the hand-over: stopped and reaped on every way out
// unless released.
class UpdaterGuard {
 public:
  explicit UpdaterGuard(platform::StartedProcess& child) : child_(&child) {}
  ~UpdaterGuard() {
    // Stopped before its input closes: an updater that saw the end of its input first
    // could still write a final status over the previous run's.
    if (child_ != nullptr) {
      child_->process.terminate_and_wait();
      child_->input.close();
    }
  }
  UpdaterGuard(const UpdaterGuard&) = delete;
  UpdaterGuard& operator=(const UpdaterGuard&) = delete;
  void release() { child_ = nullptr; }

 private:
  platform::StartedProcess* child_;
};

}  // namespace

std::expected<UpdaterCommand, std::string> start_updater(const SelfUpdateSettings& settings,
                                                         const fs::path& launcher_exe) {
  if (auto https = updater::require_https_url(settings.feed_url); !https) {
    // The parser's own text for what is no URL; the rule's text for a URL of another kind.
    const std::string text = https.error().text();
    if (text.starts_with("invalid URL")) return std::unexpected(text);
    return std::unexpected(std::string(kNeedsHttps));
  }
  std::error_code error;
  const fs::path launcher = fs::canonical(launcher_exe, error);
  if (error) return std::unexpected(os_text(error));
  if (!launcher.has_parent_path() || launcher.parent_path() == launcher) {
    return std::unexpected(std::string(kNoInstallFolder));
  }
  const fs::path install = launcher.parent_path();
  const fs::path updater = fs::canonical(install / kUpdaterName, error);
  if (error) return std::unexpected(std::string(kUpdaterUnavailable) + os_text(error));
  if (!updater.has_parent_path() || !platform::same_path_components(updater.parent_path(), install)) {
    return std::unexpected(std::string(kUpdaterElsewhere));
  }
  auto result_file = self_update_result_path();
  if (!result_file) return std::unexpected(result_file.error());
  UpdaterCommand command;
  command.program = updater;
  command.working_dir = install;
  command.args = {"--feed-url",       settings.feed_url,  "--public-key-blob", settings.public_key,
                  "--current-version", settings.version,  "--stdio-handoff",   "--launcher-exe",
                  launcher.string(),   "--install-dir",   install.string(),    "--result-file",
                  result_file->string()};
  return command;
}

std::expected<bool, std::string> RunningUpdater::has_ended() {
  auto running = process_.try_wait();
  if (!running) return std::unexpected(platform::io_error_text(running.error()));
  return !*running;
}

void RunningUpdater::end() { (void)process_.terminate(); }

std::expected<bool, std::string> updater_still_running(PreparedUpdate& update) {
  if (!update.updater) return false;
  auto ended = update.updater->has_ended();
  if (!ended) return std::unexpected(ended.error());
  return !*ended;
}

void read_handoff_messages(ChannelSender<HandoffRead> sender, platform::PipeEnd output) {
  std::string buffer;
  buffer.reserve(kReaderBuffer);
  std::array<char, kReaderBuffer> chunk;
  for (;;) {
    // A line is taken up to and including its "\n", but no further than one byte past
    // the longest line, which already makes it too long.
    const std::size_t window = std::min(buffer.size(), kMaxStatusLineBytes + 1);
    const std::size_t end = std::string_view(buffer).substr(0, window).find('\n');
    if (end != std::string_view::npos) {
      const std::size_t length = end + 1;
      if (length > kMaxStatusLineBytes) {
        (void)sender.send(std::unexpected(std::string(kIncompleteLine)));
        return;
      }
      auto message = parse_message(std::string_view(buffer).substr(0, length));
      buffer.erase(0, length);
      const bool failed = !message.has_value();
      if (!sender.send(std::move(message)) || failed) return;
      continue;
    }
    if (buffer.size() > kMaxStatusLineBytes) {
      (void)sender.send(std::unexpected(std::string(kIncompleteLine)));
      return;
    }
    auto got = output.read(chunk);
    if (!got) {
      (void)sender.send(std::unexpected(platform::io_error_text(got.error())));
      return;
    }
    if (*got == 0) {
      // The end of the stream before a line, or after a last line without "\n".
      (void)sender.send(std::unexpected(std::string(kIncompleteLine)));
      return;
    }
    buffer.append(chunk.data(), *got);
  }
}

std::expected<HandoffOutcome, std::string> run_update_handoff(const UpdaterCommand& command, const SharedFlag& cancel,
                                                              std::chrono::milliseconds limit,
                                                              const std::function<void(std::uint8_t)>& progress,
                                                              std::chrono::milliseconds pass) {
  auto cancelled = [&] { return cancel && cancel->load(); };
  if (cancelled()) return std::unexpected(std::string(kCancelled));

  // Standard error goes nowhere: the updater has no console, and a pipe nobody reads
  // would fill.
  auto started = platform::start_process(
      {command.program, command.args, command.working_dir},
      platform::ChildSetup(platform::StreamMode::Pipe, platform::StreamMode::Pipe, platform::StreamMode::Null));
  if (!started) return std::unexpected(platform::io_error_text(started.error()));
  platform::StartedProcess& child = *started;
  UpdaterGuard guard(child);
  if (!child.output.is_open()) return std::unexpected(std::string(kNoOutputPipe));

  auto [sender, reader] = make_channel<HandoffRead>(kReaderChannel);
  std::thread(read_handoff_messages, std::move(sender), std::move(child.output)).detach();

  const auto start = std::chrono::steady_clock::now();
  // Once the updater is seen to have ended, what it wrote before its end may still be on its
  // way through the pipe and the reader (a loaded machine runs the reader late): its last
  // words are waited for, up to the end of its output or a short bound, before its end is
  // told in place of them.
  std::optional<std::chrono::steady_clock::time_point> ended_at;
  for (;;) {
    if (cancelled()) return std::unexpected(std::string(kCancelled));
    HandoffRead read{std::unexpected(std::string())};
    switch (reader.receive_for(read, pass)) {
      case ChannelReceiver<HandoffRead>::Status::Closed:
        return std::unexpected(std::string(ended_at ? kEndedWhilePreparing : kReaderGone));
      case ChannelReceiver<HandoffRead>::Status::Empty:
        break;
      case ChannelReceiver<HandoffRead>::Status::Value: {
        // After the end, the end of its output is the end it was seen to reach.
        if (!read) return std::unexpected(ended_at ? std::string(kEndedWhilePreparing) : std::move(read.error()));
        Message& message = *read;
        if (auto* step = std::get_if<Message::Progress>(&message.value)) {
          if (progress) progress(step->percent);
          break;
        }
        if (auto* prepared = std::get_if<Message::Prepared>(&message.value)) {
          if (prepared->version.empty() || prepared->version.size() > kMaxVersionBytes) {
            return std::unexpected(std::string(kBadVersion));
          }
          if (cancelled()) return std::unexpected(std::string(kCancelled));
          auto running = child.process.try_wait();
          if (!running) return std::unexpected(platform::io_error_text(running.error()));
          if (!*running) return std::unexpected(std::string(kEndedBeforeCommit));
          if (!child.input.is_open()) return std::unexpected(std::string(kNoInputPipe));
          if (auto written = child.input.write_all("COMMIT\n"); !written) {
            return std::unexpected(platform::io_error_text(written.error()));
          }
          guard.release();
          PreparedUpdate update;
          update.version = std::move(prepared->version);
          update.updater = std::make_unique<RunningUpdater>(std::move(child.process), std::move(child.input));
          return HandoffOutcome(std::move(update));
        }
        if (message.is<Message::UpToDate>()) return HandoffOutcome(UpToDate{});
        if (message.is<Message::Completed>()) return std::unexpected(std::string(kBadSequence));
        return std::unexpected(std::move(std::get<Message::Error>(message.value).message));
      }
    }
    if (ended_at) {
      if (std::chrono::steady_clock::now() - *ended_at >= kLastWordsWait) {
        return std::unexpected(std::string(kEndedWhilePreparing));
      }
      continue;
    }
    auto running = child.process.try_wait();
    if (!running) return std::unexpected(platform::io_error_text(running.error()));
    if (!*running) {
      ended_at = std::chrono::steady_clock::now();
      continue;
    }
    if (std::chrono::steady_clock::now() - start >= limit) return std::unexpected(std::string(kTimedOut));
  }
}

void run_self_update_worker(ChannelSender<SelfUpdateEvent> events, SharedFlag cancel,
                            const SelfUpdateSettings& settings) {
  auto finish = [&](SelfUpdateEvent event) { (void)events.send(std::move(event)); };
  auto launcher = platform::current_executable_path();
  if (!launcher) return finish({SelfUpdateEvent::Failed{platform::io_error_text(launcher.error())}});
  auto command = start_updater(settings, *launcher);
  if (!command) return finish({SelfUpdateEvent::Failed{std::move(command.error())}});
  auto outcome = run_update_handoff(
      *command, cancel, settings.limit,
      [&](std::uint8_t percent) { (void)events.send({SelfUpdateEvent::Progress{percent}}); }, settings.pass);
  if (!outcome) return finish({SelfUpdateEvent::Failed{std::move(outcome.error())}});
  if (auto* update = std::get_if<PreparedUpdate>(&*outcome)) {
    // A prepared update that cannot be delivered is dropped here, which releases it.
    return finish({SelfUpdateEvent::Prepared{std::move(*update)}});
  }
  finish({SelfUpdateEvent::UpToDate{}});
}

SelfUpdateReceiver spawn_self_update_worker(SharedFlag cancel, const SelfUpdateSettings& settings) {
  auto [sender, receiver] = make_channel<SelfUpdateEvent>(kEventChannel);
  std::thread(run_self_update_worker, std::move(sender), std::move(cancel), settings).detach();
  return std::move(receiver);
}

}  // namespace mirval::app
