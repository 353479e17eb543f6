#pragma once

#include "core/net/http_client.h"
#include "updater/http_client.h"

namespace mirval::updater {

// The updater's HTTPS client on the launcher's network client: a fresh client per request,
// HTTPS only, at most 3 redirects, 10 s to connect, 60 s for the answer and for each body
// read, "Accept: */*" as the only default header, no User-Agent, no decompression.
// Certificates are verified against the system's trust store; a certificate file named by
// the standard OpenSSL variable SSL_CERT_FILE is trusted besides it. `routing` sends host
// names elsewhere and may name the authority to trust in place of SSL_CERT_FILE's (the demo's
// build only; the product routes nothing).
HttpClientFactory updater_http_client_factory(net::HttpRouting routing = {});

}  // namespace mirval::updater
