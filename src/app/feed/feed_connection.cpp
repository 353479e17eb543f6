/*
 * Decides where a feed connection goes and which TLS rules it runs under. Routing is a pure parse
 * of the route list, done afresh on each call. The TLS configuration is instead built under a lock
 * and kept in a map for the life of the process, keyed by the extra CA file's path, so later calls
 * with the same path get the same shared object.
 */
#include "app/feed/feed_connection.h"

#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "core/net/lazy_ca_bundle.h"
#include "platform/fault_injection.h"

namespace mirval::feed {

namespace ssl = boost::asio::ssl;

Endpoint route_endpoint(const net::HttpRouting& routing, std::string_view host, std::uint16_t port) {
  for (std::string_view route : routing.connect_to) {
    // HOST:PORT:TO-HOST:TO-PORT
    const std::size_t a = route.find(':');
    const std::size_t b = route.find(':', a + 1);
    const std::size_t c = route.rfind(':');
    if (a == std::string_view::npos || b == std::string_view::npos || c <= b) continue;
    std::uint16_t from_port = 0;
    std::uint16_t to_port = 0;
    const std::string_view from = route.substr(a + 1, b - a - 1);
    const std::string_view to = route.substr(c + 1);
    if (std::from_chars(from.data(), from.data() + from.size(), from_port).ec != std::errc{}) continue;
    if (std::from_chars(to.data(), to.data() + to.size(), to_port).ec != std::errc{}) continue;
    // The host is compared exactly, case included, and the first matching route wins.
    if (route.substr(0, a) == host && from_port == port) {
      return Endpoint{std::string(route.substr(b + 1, c - b - 1)), to_port};
    }
  }
  return Endpoint{std::string(host), port};
}

std::expected<std::shared_ptr<ssl::context>, std::string> feed_tls_config(const net::HttpRouting& routing) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<ssl::context>> configs;
  std::lock_guard lock(mutex);
  // Tested before the cache, so an injected failure also hits callers whose configuration already
  // exists.
  if (const int error = platform::fault::should_fail(platform::fault::Op::Tls, "feed")) {
    return std::unexpected(std::system_category().message(error));
  }
  const std::string key = routing.extra_ca_file.string();
  if (auto found = configs.find(key); found != configs.end()) return found->second;
  std::shared_ptr<ssl::context> config;
  try {
    config = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  // The system's default bundle and folder, as OpenSSL's default paths name them; the
  // bundle is parsed at the first handshake that needs it, on the feed's thread, instead
  // of while the window starts. Either may be missing.
  X509_STORE* store = SSL_CTX_get_cert_store(config->native_handle());
  const char* bundle = std::getenv(X509_get_default_cert_file_env());
  (void)net::add_lazy_ca_bundle(store, bundle ? bundle : X509_get_default_cert_file());
  if (X509_LOOKUP* folder = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
    (void)X509_LOOKUP_add_dir(folder, nullptr, X509_FILETYPE_DEFAULT);
  }
  // OpenSSL's error queue belongs to the thread; entries left by a missing bundle or folder could
  // be taken for the failure of a later TLS operation.
  ERR_clear_error();
  boost::system::error_code ignored;
  // An unreadable extra file is not an error here: servers that only it vouches for then fail at
  // the handshake.
  if (!routing.extra_ca_file.empty()) config->load_verify_file(routing.extra_ca_file.string(), ignored);
  // This checks the certificate chain only; the host name is checked per stream, in
  // FeedHttpClient::get.
  config->set_verify_mode(ssl::verify_peer);
  configs.emplace(key, config);
  return config;
}

}  // namespace mirval::feed
