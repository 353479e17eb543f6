#pragma once

// Which addresses client files may be downloaded from: HTTPS on the service's web host
// only, without user name or password. Addresses on the service's former web host under
// "/client/files/" are moved to the service's web host first. An address is read as a
// browser reads it (blanks around it, backslashes, blanks and letters outside ASCII in the
// path, escapes in the host), and the rules look at what that reading gives.

#include <expected>
#include <string>
#include <string_view>

namespace mirval {

struct DownloadHosts {
  std::string service;  // the only host client files come from
  std::string former;   // its former name, whose client file addresses are moved over
};

// The hosts of the service.
const DownloadHosts& service_download_hosts();

// The address to request (the reading written back with its escapes, possibly moved to the
// service's web host), or "Некорректный URL: " and why it cannot be read, or
// "Загрузка разрешена только с HTTPS {service host}".
std::expected<std::string, std::string> allowed_download_url(std::string_view url,
                                                             const DownloadHosts& hosts = service_download_hosts());

}  // namespace mirval
