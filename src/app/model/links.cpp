#include "app/model/links.h"

#include <fmt/format.h>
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

LinkResult open_in_browser(const std::string& link) {
  auto program = find_xdg_open();
  if (!program) return std::unexpected(fmt::format(fmt::runtime(msg::kLinkOpenFailedWith), program.error()));
  auto process = platform::spawn_process({.program = *program, .args = {link}, .working_dir = "/"});
  if (!process) return std::unexpected(fmt::format(fmt::runtime(msg::kLinkOpenFailedWith), process.error().message));
  auto status = process->wait();
  if (!status) return std::unexpected(fmt::format(fmt::runtime(msg::kLinkOpenFailedWith), status.error().message));
  if (*status != 0) return std::unexpected(std::string(msg::kLinkOpenFailed));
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
