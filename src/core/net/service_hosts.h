#pragma once

// The service's web host, which serves the client manifest and the client files, and the
// host it used before, whose client file addresses still appear in older manifests. Both
// are fixed when the launcher is built (MIRVAL_SERVICE_WEB_HOST, MIRVAL_FORMER_WEB_HOST).

#include <string>
#include <string_view>

namespace mirval::net {

std::string_view service_web_host();
std::string_view former_web_host();

inline constexpr std::string_view manifest_path = "/client/manifest.xml";
inline constexpr std::string_view servers_path = "/client/files/servers.xml";

// "https://" + the service's web host + `path`.
std::string service_url(std::string_view path);

}  // namespace mirval::net
