#include "core/repair/downloads/download_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/net/service_hosts.h"

namespace mirval {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Parses an absolute URL the way browsers normalise it: scheme and host lower-cased, the
// scheme's default port dropped, an empty path made "/". Hosts with percent escapes or
// non-ASCII characters are refused rather than guessed at.
std::expected<boost::urls::url, std::string> parse_normalised(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected("Некорректный URL: " + parsed.error().message());
  boost::urls::url url(*parsed);
  url.set_scheme(ascii_lower(url.scheme()));
  if (!url.has_authority()) return std::unexpected(std::string("Некорректный URL: нет хоста"));
  std::string host(url.encoded_host());
  if (host.empty()) return std::unexpected(std::string("Некорректный URL: пустой хост"));
  for (unsigned char c : host) {
    if (c == '%' || c >= 0x80) return std::unexpected(std::string("Некорректный URL: недопустимый хост"));
  }
  if (url.host_type() == boost::urls::host_type::name) url.set_encoded_host(ascii_lower(host));
  if (url.has_port()) {
    const std::string_view port = url.port();
    const std::string_view scheme = url.scheme();
    if (port.empty() || (scheme == "https" && port == "443") || (scheme == "http" && port == "80")) url.remove_port();
  }
  if (url.has_userinfo() && url.encoded_user().empty() && url.encoded_password().empty()) url.remove_userinfo();
  if (url.encoded_path().empty()) url.set_path_absolute(true);
  return url;
}

bool has_credentials(const boost::urls::url& url) {
  return !url.encoded_user().empty() || !url.encoded_password().empty();
}

}  // namespace

const DownloadHosts& service_download_hosts() {
  static const DownloadHosts hosts{std::string(net::service_web_host()), std::string(net::former_web_host())};
  return hosts;
}

std::expected<std::string, std::string> allowed_download_url(std::string_view text, const DownloadHosts& hosts) {
  auto parsed = parse_normalised(text);
  if (!parsed) return std::unexpected(parsed.error());
  boost::urls::url& url = *parsed;
  if (url.scheme() == "https" && url.encoded_host() == hosts.former && !url.has_port() && !has_credentials(url) &&
      url.encoded_path().starts_with("/client/files/")) {
    url.set_encoded_host(hosts.service);
  }
  if (has_credentials(url) || url.scheme() != "https" || url.encoded_host() != hosts.service) {
    return std::unexpected("Загрузка разрешена только с HTTPS " + hosts.service);
  }
  return std::string(url.buffer());
}

}  // namespace mirval
