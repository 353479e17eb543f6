#pragma once

// External links: the rule a link must pass before a browser is asked to open it, the
// launcher's fixed links, and the opener that hands a link to the system's browser.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/bounded_channel.h"

namespace mirval::app {

// The trimmed link when it is an "http://" or "https://" address of at most 2048 bytes made
// only of ASCII letters, digits and the allowed punctuation; "Недопустимая ссылка" otherwise.
std::expected<std::string, std::string> check_link(std::string_view text);

enum class FixedLink { Root, Support, Forum, Dashboard, Wiki, Rating };
// The address of a fixed link: a page of the service's web host, or the rating page.
std::string fixed_link_url(FixedLink link);

using LinkResult = std::expected<void, std::string>;

class LinkOpener {
 public:
  virtual ~LinkOpener() = default;
  // Starts opening an accepted link off the user-interface thread; the result arrives once
  // over the channel (closed without a value when the opener ended without one). An error
  // when the opener cannot be started.
  virtual std::expected<ChannelReceiver<LinkResult>, std::string> open(std::string link) = 0;
};

// On Linux: a thread "open-external-link" runs "xdg-open" with the link as its one
// argument (never through a shell) and answers once it has exited.
std::shared_ptr<LinkOpener> system_link_opener();

}  // namespace mirval::app
