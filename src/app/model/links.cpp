#include "app/model/links.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/model/messages.h"
#include "core/common/unicode.h"
#include "core/net/service_hosts.h"
#include "platform/process.h"

namespace mirval::app {
namespace {

inline constexpr std::size_t kMaxLinkBytes = 2048;
// The rating site's page of the service, fixed when the launcher is built.
inline constexpr std::string_view kRatingPage = MIRVAL_RATING_PAGE_URL;

bool allowed_link_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  auto code = static_cast<unsigned char>(c);
  return code == 0x21 || (code >= 0x23 && code <= 0x2F) || code == 0x3A || code == 0x3B || code == 0x3D ||
         code == 0x3F || code == 0x40 || code == 0x5B || code == 0x5D || code == 0x5F || code == 0x7E;
}

// The first executable "xdg-open" on PATH.
std::expected<std::filesystem::path, std::string> find_xdg_open() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(dir) / "xdg-open";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::unexpected(std::string(std::strerror(ENOENT)));
}

// The most of the opener's standard error that is kept: its first line is all that is shown.
inline constexpr std::size_t kMaxOpenerErrorBytes = 4096;

// Waits for the opener's end while taking what it writes to standard error. The browser it
// starts may inherit that stream and keep it open for hours, so the end of the process,
// not the end of the stream, ends the wait; what is written beyond the kept part is read
// and dropped, so that the opener never blocks on a full pipe.
platform::IoResult<int> wait_keeping_errors(platform::StartedProcess& started, std::string& kept) {
  const int fd = started.error.fd();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  char buffer[4096];
  bool open = true;
  const auto drain = [&] {
    while (open) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        kept.append(buffer, std::min(static_cast<std::size_t>(got), kMaxOpenerErrorBytes - kept.size()));
      } else if (got < 0 && errno == EAGAIN) {
        return;
      } else if (got == 0 || errno != EINTR) {
        open = false;  // the end of the stream, or an error: nothing more to read
      }
    }
  };
  for (;;) {
    auto running = started.process.try_wait();
    if (!running) return std::unexpected(running.error());
    drain();
    if (!*running) break;
    pollfd waiter{fd, POLLIN, 0};
    ::poll(&waiter, open ? 1 : 0, 50);
  }
  return *started.process.exit_status();
}

// Why the opener failed, as it told: the first line of its standard error, else its code.
std::string opener_failure_cause(std::string_view errors, int status) {
  for (std::string_view rest = errors; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    std::string_view line = trim_white_space(rest.substr(0, end));
    if (!line.empty()) {
      const std::size_t valid = first_invalid_utf8(line);
      return std::string(line.substr(0, valid == std::string_view::npos ? line.size() : valid));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return fmt::format(fmt::runtime(msg::kOpenerExitCode), status);
}

LinkResult open_in_browser(const std::string& link) {
  auto program = find_xdg_open();
  if (!program) return std::unexpected(fmt::format(fmt::runtime(msg::kLinkOpenFailedWith), program.error()));
  auto started = platform::start_process({.program = *program, .args = {link}, .working_dir = "/"},
                                         platform::ChildSetup(platform::StreamMode::Inherit,
                                                              platform::StreamMode::Inherit, platform::StreamMode::Pipe));
  if (!started) return std::unexpected(fmt::format(fmt::runtime(msg::kLinkOpenFailedWith), started.error().message));
  std::string errors;
  auto status = wait_keeping_errors(*started, errors);
  if (!status) return std::unexpected(fmt::format(fmt::runtime(msg::kLinkOpenFailedWith), status.error().message));
  if (*status != 0) {
    return std::unexpected(fmt::format(fmt::runtime(msg::kLinkOpenFailedWith), opener_failure_cause(errors, *status)));
  }
  return {};
}

class XdgLinkOpener final : public LinkOpener {
 public:
  std::expected<ChannelReceiver<LinkResult>, std::string> open(std::string link) override {
    auto [sender, receiver] = make_channel<LinkResult>(1);
    try {
      std::thread([link = std::move(link), sender = std::move(sender)]() mutable {
        ::pthread_setname_np(::pthread_self(), "open-external-l");
        sender.send(open_in_browser(link));
      }).detach();
    } catch (const std::system_error& error) {
      return std::unexpected(fmt::format(fmt::runtime(msg::kLinkOpenFailedWith), error.what()));
    }
    return std::move(receiver);
  }
};

}  // namespace

std::expected<std::string, std::string> check_link(std::string_view text) {
  std::string_view link = trim_white_space(text);
  bool ok = link.size() <= kMaxLinkBytes && (link.starts_with("https://") || link.starts_with("http://")) &&
            std::ranges::all_of(link, allowed_link_char);
  if (!ok) return std::unexpected(std::string(msg::kLinkRefused));
  return std::string(link);
}

std::string fixed_link_url(FixedLink link) {
  switch (link) {
    case FixedLink::Root:
      return net::service_url("/");
    case FixedLink::Support:
      return net::service_url("/support");
    case FixedLink::Forum:
      return net::service_url("/forum");
    case FixedLink::Dashboard:
      return net::service_url("/dashboard");
    case FixedLink::Wiki:
      return net::service_url("/wiki");
    case FixedLink::Rating:
      break;
  }
  return std::string(kRatingPage);
}

std::shared_ptr<LinkOpener> system_link_opener() { return std::make_shared<XdgLinkOpener>(); }

}  // namespace mirval::app
