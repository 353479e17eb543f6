#pragma once

// A loopback HTTPS server for tests, on its own threads, bound to 127.0.0.1 on a free
// port. It serves files from memory or from a folder with strong entity tags, byte ranges
// and If-Range, and answers any path with scripted faults: status sequences, ignored
// ranges, lying lengths, chunked or close-delimited bodies, dropped connections (FIN or
// RST), stalls, slow drips and redirects. Every request it sees is logged.
//
// Besides the HTTPS port it listens on a plain-HTTP port (same content) and on a port that
// accepts connections and resets them; `closed_port` names a port nobody listens on.
//
// Clients reach it under real host names: `routing()` maps the service's web host, its
// former host and "svc.test"/"old.svc.test" (all on port 443 and on the server's port) to
// the server and trusts the test certificate authority, whose server certificate names
// those hosts.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/net/http_client.h"

namespace mirval::test {

// Certificates made at build time.
struct TestCertificates {
  static std::filesystem::path folder();
  static std::filesystem::path ca_file();         // the test authority (PEM)
  static std::filesystem::path server_chain();    // server certificate + authority
  static std::filesystem::path server_key();
  static std::filesystem::path untrusted_chain(); // signed by an authority no test trusts
  static std::filesystem::path untrusted_key();
};

inline constexpr std::string_view test_service_host = "svc.test";
inline constexpr std::string_view test_former_host = "old.svc.test";

enum class BodyFraming {
  Length,   // Content-Length
  Chunked,  // Transfer-Encoding: chunked
  Close,    // no length; the body ends when the server closes the connection
};

// How the server answers one request. The defaults serve the path's file normally.
struct Reply {
  // Answer with this status and `body` (or an empty body) instead of the file.
  std::optional<unsigned> status;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // added to the answer
  std::optional<std::string> etag;            // replaces the file's tag; "" sends none
  bool ignore_range = false;                  // answer a range request with 200 and all
  std::optional<std::string> content_length;  // announced instead of the true length
  std::optional<std::string> content_range;   // sent instead of the true range
  BodyFraming framing = BodyFraming::Length;
  // Close the connection after this many body bytes: with a FIN, or a RST when `reset`.
  std::optional<std::uint64_t> drop_after;
  bool reset = false;
  std::chrono::milliseconds stall_before_headers{0};  // silence before the answer
  std::optional<std::uint64_t> stall_after;           // silence after this many body bytes
  std::chrono::milliseconds stall{0};
  std::size_t drip_bytes = 0;                         // send the body in pieces this small
  std::chrono::milliseconds drip_interval{0};         // with this pause between them

  static Reply with_status(unsigned status, std::string body = {});
  static Reply redirect(std::string location, unsigned status = 302);
};

struct RequestRecord {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  bool tls = true;
  std::uint64_t connection = 0;  // numbers the server's connections from 1, in accept order

  // The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
  std::string path() const;  // the target without its query
};

// A TLS connection whose request asked for a websocket upgrade (https_test_server_upgrade.h).
struct UpgradedConnection;

class HttpsTestServer {
 public:
  struct Options {
    bool untrusted_certificate = false;  // present the certificate of the untrusted authority
    // Present this certificate chain (PEM, server certificate first) and key instead of the
    // test certificates; the demo host serves with certificates of its own.
    std::filesystem::path certificate_chain{};
    std::filesystem::path private_key{};
  };

  HttpsTestServer();
  explicit HttpsTestServer(Options options);
  ~HttpsTestServer();  // stops every listener and connection and joins their threads
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  std::uint16_t port() const;
  std::uint16_t plain_http_port() const;
  std::uint16_t reset_port() const;
  static std::uint16_t closed_port();

  // Content. A path is the request target without its query, e.g. "/client/manifest.xml".
  void add_file(std::string path, std::string content);
  void remove_file(const std::string& path);
  // Serves the files under `root` at `prefix` + their relative path, read from disk per
  // request.
  void serve_folder(std::filesystem::path root, std::string prefix = "/");
  // The strong entity tag the server gives the file at `path` now.
  std::string etag_of(const std::string& path) const;

  // Scripts: the replies queued for a path answer its next requests, one each, in order;
  // once they are used up the path's standing reply (or the plain file) answers.
  void queue(const std::string& path, Reply reply);
  void queue_statuses(const std::string& path, std::initializer_list<unsigned> statuses);
  void set_reply(const std::string& path, Reply reply);
  void clear_replies(const std::string& path);

  // Answers the requests of a path that no queued reply answers, computed per request (for
  // example from its query); it takes the place of the path's standing reply.
  using Handler = std::function<Reply(const RequestRecord&)>;
  void set_handler(const std::string& path, Handler handler);
  // Hands every TLS request for a path starting with `prefix` that asks for a websocket
  // upgrade to `handler`, which owns the connection on its thread from then on.
  void set_upgrade_handler(std::string prefix, std::function<void(UpgradedConnection&)> handler);

  std::vector<RequestRecord> requests() const;
  std::size_t request_count(std::string_view path) const;
  void clear_requests();

  // "https://svc.test" + path: a URL routed to this server by `routing()`.
  std::string url(std::string_view path) const;
  // The same host with this server's port in the URL.
  std::string url_with_port(std::string_view path) const;
  net::HttpRouting routing() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace mirval::test
