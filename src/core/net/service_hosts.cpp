/*
 * Supplies the host names compiled in through macros and builds https addresses; `path` must bring
 * its own leading slash.
 */
#include "core/net/service_hosts.h"

#include <fmt/format.h>

namespace mirval::net {

std::string_view service_web_host() { return MIRVAL_SERVICE_WEB_HOST; }
std::string_view former_web_host() { return MIRVAL_FORMER_WEB_HOST; }

std::string service_url(std::string_view path) { return fmt::format("https://{}{}", service_web_host(), path); }

}  // namespace mirval::net
