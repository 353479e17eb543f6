#include "updater/updater_main.h"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "core/self_update/status_message.h"
#include "platform/file.h"
#include "platform/executable_path.h"
#include "platform/file_system.h"
#include "updater/installed_launcher.h"
#include "updater/launcher_layout.h"
#include "updater/update_leftovers.h"
#include "updater/update_lock.h"
#include "updater/update_options.h"
#include "updater/updater_context.h"

namespace mirval::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxErrorCharacters = 1000;

void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The length of the UTF-8 sequence starting at `s[i]`, or 0 when it is not valid there.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (length == 0 || i + length > s.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  unsigned char second = byte(i + 1);
  if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) || (c == 0xF0 && second < 0x90) ||
      (c == 0xF4 && second > 0x8F)) {
    return 0;
  }
  return length;
}

// The recover and launch modes work on the launcher that lies beside this program.
int run_installation_mode(std::span<const std::string> args, const UpdaterEnvironment& environment) {
  const bool launch = args[0] == "--launch";
  // A failure is printed once, in both modes. The launch mode's error box has no
  // counterpart on this system: standard error is where its text goes.
  auto report = [&](const UpdaterError& error) {
    write_fd(environment.error_fd, error.text() + "\n");
    return 1;
  };
  bool valid = launch ? (args.size() == 1 || (args.size() == 2 && args[1] == "--electron-transition"))
                      : args.size() == 1;
  if (!valid) return report(UpdaterError("invalid startup arguments"));
  auto self = platform::current_executable_path();
  if (!self) return report(UpdaterError::from_io(self.error()));
  if (!self->has_parent_path()) return report(UpdaterError("missing install directory"));
  const fs::path launcher = self->parent_path() / kLauncherFileName;
  auto outcome = launch ? open_installed_launcher(launcher, args.size() == 2) : recover_launcher(launcher);
  if (!outcome) return report(outcome.error());
  return 0;
}

// Before an update run: what ended updaters left beside the launcher goes, unless another
// updater holds the update lock (it may be working in its attempt folder); the lock is taken
// only for this moment. The package files of the download folder go in any case when no
// running updater holds them.
void remove_leftovers_before_update(const UpdateOptions& options) {
  auto layout = resolve_launcher_layout(options.launcher_exe);
  if (layout) {
    if (auto lock = lock_launcher_update(*layout)) remove_update_leftovers(*layout, *lock);
  }
  auto download_folder = platform::canonical_path(options.install_dir);
  if (download_folder && (!layout || *download_folder != layout->folder)) remove_abandoned_packages(*download_folder);
}

UpdaterResult<Message> run_update(const UpdateOptions& options, UpdaterContext& context,
                                  const UpdaterEnvironment& environment) {
  auto feed = fetch_update_feed(context, environment.make_http_client);
  if (!feed) return std::unexpected(feed.error());
  if (!*feed) return Message{Message::UpToDate{}};
  auto progress = [&](std::uint8_t percent) { report_progress(environment.streams, options.stdio_handoff, percent); };
  auto package = download_and_verify_package(context, **feed, progress, environment.make_http_client);
  if (!package) return std::unexpected(package.error());
  UpdaterResult<void> installed = environment.replace_launcher
                                      ? install_verified_package(context, *package, options, **feed,
                                                                 environment.replace_launcher)
                                      : fail("launcher replacement is not available in this build");
  if (!installed) {
    (void)platform::remove_file(*package);
    return std::unexpected(installed.error());
  }
  return Message{Message::Completed{(*feed)->version}};
}

}  // namespace

std::string status_error_text(std::string_view text) {
  std::string out;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size() && characters < kMaxErrorCharacters; ++characters) {
    std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

int run_updater_main(std::span<const std::string> args, const UpdaterEnvironment& environment) {
  if (!args.empty() && (args[0] == "--recover" || args[0] == "--launch")) {
    return run_installation_mode(args, environment);
  }
  if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "-h" || a == "--help"; })) {
    write_fd(environment.streams.output_fd, std::string(kUsageLine) + "\n");
    return 0;
  }
  const bool reporting = std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--stdio-handoff"; });

  auto options = parse_update_options(args);
  std::optional<UpdaterError> error;
  Message final_status{Message::UpToDate{}};
  if (!options) {
    error = options.error();
  } else {
    remove_leftovers_before_update(*options);
    UpdaterContext context(*options);
    auto outcome = run_update(*options, context, environment);
    if (outcome) {
      final_status = std::move(*outcome);
    } else {
      error = outcome.error();
    }
  }
  if (error) final_status = Message{Message::Error{status_error_text(error->text())}};

  if (options && options->result_file) {
    std::string json;
    if (write_message_json(final_status, json)) {
      platform::OpenOptions create;
      create.read = false;
      create.write = true;
      create.create = true;
      create.truncate = true;
      create.no_follow = false;
      if (auto file = platform::File::open(*options->result_file, create)) (void)file->write_all(json);
    }
  }
  if (reporting) {
    if (!final_status.is<Message::Completed>()) (void)write_handoff_line(environment.streams.output_fd, final_status);
  } else {
    write_fd(environment.streams.output_fd, message_text_form(final_status) + "\n");
  }
  // A rejected new launcher whose predecessor is back: the launcher that started this run
  // has exited, so start the restored one again.
  if (reporting && options && error && error->has_candidate_rejected()) {
    (void)open_installed_launcher(options->launcher_exe, false);
  }
  return final_status.is<Message::Error>() ? 1 : 0;
}

}  // namespace mirval::updater
