/*
 * Serves scripted answers on three loopback listeners: one for TLS, one for plain HTTP and one
 * that resets its connections. Each accepted connection runs on its own thread, which reads
 * requests in a loop, records each one, picks a Reply for its path and writes it with answer() and
 * send_body(). Tests change the scripted answers under `mutex` while those threads run, so a
 * change takes effect from the next lookup. Stopping wakes sleeping answers, ends the accept loops
 * and only then shuts down and joins the connections, so that none can be added behind its back.
 */
#include "support/https_server/https_test_server.h"
#include "support/https_server/https_test_server_upgrade.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

#include "core/common/ascii_case.h"
#include "core/common/sha256.h"
#include "core/net/service_hosts.h"

namespace mirval::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Decodes a request path: "/a%20b" becomes "/a b". A "+" stays a plus here, unlike in a form, and
// a "%" without two hexadecimal digits after it is copied as it stands.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const std::string hex(text.substr(i + 1, 2));
      char* end = nullptr;
      const long value = std::strtol(hex.c_str(), &end, 16);
      if (end == hex.c_str() + 2) {
        out += static_cast<char>(value);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // Nineteen digits are the most that cannot overflow: 9999999999999999999 is still below 2^64,
  // while twenty digits may not be.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// A single range "bytes=FIRST-" or "bytes=FIRST-LAST"; anything else is ignored, as the
// protocol allows.
struct ByteRange {
  std::uint64_t first;
  // The last byte wanted, itself included; none means up to the end.
  std::optional<std::uint64_t> last;
};
// "bytes=100-199" gives 100 and 199, "bytes=100-" gives 100 and no last byte. "bytes=-500" has no
// first number and "bytes=5-2" runs backwards, so both give nothing and the whole file is sent.
std::optional<ByteRange> parse_range(std::string_view value) {
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  const std::size_t dash = value.find('-');
  if (dash == std::string_view::npos || value.find(',') != std::string_view::npos) return std::nullopt;
  const auto first = parse_u64(value.substr(0, dash));
  if (!first) return std::nullopt;
  const std::string_view rest = value.substr(dash + 1);
  if (rest.empty()) return ByteRange{*first, std::nullopt};
  const auto last = parse_u64(rest);
  if (!last || *last < *first) return std::nullopt;
  return ByteRange{*first, *last};
}

// What becomes of the connection after an answer: read the next request, end it in good order, or
// leave it as it is because it was cut, failed or was handed to an upgrade handler.
enum class Outcome { KeepAlive, Close, Dropped };

// The bytes of one answer's body: a file in memory or on disk, a part of it, or a text.
struct BodySource {
  // When null, send_body() reads from `file` instead.
  std::shared_ptr<const std::string> memory;
  std::filesystem::path file;
  // The part to send, counted in bytes from the start of the memory or file.
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct FileEntry {
  // Shared with answers being sent, so replacing or removing the file does not pull the bytes away
  // from them.
  std::shared_ptr<const std::string> content;
  std::string etag;
};

}  // namespace

std::filesystem::path TestCertificates::folder() { return MIRVAL_TEST_CERT_DIR; }
std::filesystem::path TestCertificates::ca_file() { return folder() / "test-ca.pem"; }
std::filesystem::path TestCertificates::server_chain() { return folder() / "server.pem"; }
std::filesystem::path TestCertificates::server_key() { return folder() / "server.key"; }
std::filesystem::path TestCertificates::untrusted_chain() { return folder() / "untrusted-server.pem"; }
std::filesystem::path TestCertificates::untrusted_key() { return folder() / "untrusted-server.key"; }

Reply Reply::with_status(unsigned status, std::string body) {
  Reply reply;
  // A set status makes answer() send this reply's own body and not look for a file.
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

Reply Reply::redirect(std::string location, unsigned status) {
  Reply reply = with_status(status);
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

std::optional<std::string> RequestRecord::header(std::string_view name) const {
  // The first field of that name wins.
  for (const auto& [key, value] : headers) {
    if (equal_ignore_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

std::string RequestRecord::path() const { return target.substr(0, target.find('?')); }

struct HttpsTestServer::State {
  explicit State(Options options) : tls(asio::ssl::context::tls_server) {
    tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3);
    std::filesystem::path chain = options.certificate_chain;
    std::filesystem::path key = options.private_key;
    // Without a chain of its own the server takes a test pair, and the key is replaced along with
    // the chain because the two must match.
    if (chain.empty()) {
      chain = options.untrusted_certificate ? TestCertificates::untrusted_chain() : TestCertificates::server_chain();
      key = options.untrusted_certificate ? TestCertificates::untrusted_key() : TestCertificates::server_key();
    }
    tls.use_certificate_chain_file(chain.string());
    tls.use_private_key_file(key.string(), asio::ssl::context::pem);
  }

  // --- listeners and connection threads ---------------------------------------------

  std::uint16_t listen(tcp::acceptor& acceptor) {
    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    // Port 0 lets the system choose a free port, so several servers can run side by side.
    acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen();
    return acceptor.local_endpoint().port();
  }

  // The ports are stored before any thread starts, so they can be read later without a lock.
  void start() {
    https_port = listen(https_acceptor);
    http_port = listen(http_acceptor);
    reset_port = listen(reset_acceptor);
    acceptor_threads.emplace_back([this] { accept_loop(https_acceptor, &State::serve_tls); });
    acceptor_threads.emplace_back([this] { accept_loop(http_acceptor, &State::serve_plain); });
    acceptor_threads.emplace_back([this] { accept_loop(reset_acceptor, &State::serve_reset); });
  }

  // The order matters: the flag, the listeners, the acceptor threads, then the connections.
  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    // This ends a blocked accept() with an error, which makes accept_loop() return.
    for (tcp::acceptor* acceptor : {&https_acceptor, &http_acceptor, &reset_acceptor}) {
      ::shutdown(acceptor->native_handle(), SHUT_RDWR);
    }
    // Once these threads are joined, the connection list can no longer grow, so the sweep below
    // meets every connection.
    for (std::thread& thread : acceptor_threads) thread.join();
    std::list<Connection> finishing;
    {
      std::lock_guard lock(connections_mutex);
      for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
      // The list is moved out and joined after the lock is released, because a connection thread
      // needs the same lock in forget_fd() before it can end.
      finishing.swap(connections);
    }
    for (Connection& connection : finishing) connection.thread.join();
  }

  struct Connection {
    std::thread thread;
    // Set by the thread as its last step, so that accept_loop() can tell which threads it may join
    // without a real wait.
    std::shared_ptr<std::atomic<bool>> finished;
  };

  // Runs until the listener is shut down. Each new connection also clears away those that have
  // finished; the remaining ones are joined by stop().
  void accept_loop(tcp::acceptor& acceptor, void (State::*serve)(tcp::socket&)) {
    for (;;) {
      tcp::socket socket(io);
      beast::error_code ec;
      acceptor.accept(socket, ec);
      if (ec || is_stopping()) return;
      // Answers go out as a head and a body in separate writes: without this, the body's
      // last small segment waits for the client's delayed acknowledgement (about 40 ms).
      socket.set_option(tcp::no_delay(true), ec);
      std::lock_guard lock(connections_mutex);
      // Joining under the lock cannot deadlock: a thread sets `finished` after its last use of
      // connections_mutex.
      std::erase_if(connections, [](Connection& c) {
        if (!c.finished->load()) return false;
        c.thread.join();
        return true;
      });
      // Registered before the socket moves into the thread, and under the lock that forget_fd()
      // takes, so even a connection that ends at once is entered first and erased afterwards.
      open_fds.insert(socket.native_handle());
      auto finished = std::make_shared<std::atomic<bool>>(false);
      connections.push_back(Connection{
          std::thread([this, serve, finished, socket = std::move(socket)]() mutable {
            (this->*serve)(socket);
            forget_fd(socket);
            beast::error_code ignored;
            socket.close(ignored);
            finished->store(true);
          }),
          finished});
    }
  }

  // The stop shuts down every registered descriptor, so one is forgotten before it closes.
  void forget_fd(tcp::socket& socket) {
    // drop() has already forgotten and closed its socket. The number of a closed descriptor may
    // belong to a newer connection by now, which must stay registered.
    if (!socket.is_open()) return;
    std::lock_guard lock(connections_mutex);
    open_fds.erase(socket.native_handle());
  }

  bool is_stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  // Waits `duration` or until the server stops; false when it stopped.
  bool sleep_for(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    // The condition is tested before waiting too, so a stop that came earlier ends the sleep at
    // once.
    return !wake.wait_for(lock, duration, [this] { return stopping; });
  }

  void serve_tls(tcp::socket& socket) {
    // The stream only refers to the socket, which accept_loop()'s thread still owns and closes.
    asio::ssl::stream<tcp::socket&> stream(socket, tls);
    beast::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    // A client that refuses the certificate during the handshake ends up here, and no request is
    // recorded.
    if (ec) return;
    // Only an orderly end sends close_notify. After a drop the client must see the TLS stream
    // break off.
    if (serve_requests(stream, true) == Outcome::Close) {
      stream.shutdown(ec);  // close_notify, then wait for the client's
    }
  }

  void serve_plain(tcp::socket& socket) {
    if (serve_requests(socket, false) == Outcome::Close) {
      beast::error_code ec;
      // Closes the sending side only: the client reads the whole answer and then the end of the
      // stream.
      socket.shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  void serve_reset(tcp::socket& socket) {
    // Wait for the client's first bytes so that the reset meets a connection in use.
    std::array<char, 512> buffer;
    beast::error_code ec;
    socket.read_some(asio::buffer(buffer), ec);
    drop(socket, true);
  }

  // Ends a connection abruptly: a FIN without the TLS close_notify, or a RST.
  void drop(tcp::socket& socket, bool reset) {
    forget_fd(socket);
    beast::error_code ec;
    if (reset) {
      // Lingering for zero seconds makes close() discard unsent data and send a RST instead of a
      // FIN.
      socket.set_option(asio::socket_base::linger(true, 0), ec);
    } else {
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }
    socket.close(ec);
  }

  // Handles the requests of one connection in turn, until an answer ends it or a read fails. The
  // client closing the connection counts as a failed read.
  template <class Stream>
  Outcome serve_requests(Stream& stream, bool tls_used) {
    // Counted from 1 over the TLS and plain listeners together. Requests with the same number came
    // over the same connection, which shows whether a client reused it.
    const std::uint64_t connection = ++connection_count;
    // Kept across requests, since a read may already take in the first bytes of the next one.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser reads a single message, so each request gets a new one. With an empty body type,
      // a request that carries a body fails the read.
      http::request_parser<http::empty_body> parser;
      beast::error_code ec;
      http::read(stream, buffer, parser, ec);
      if (ec) return Outcome::Dropped;
      const auto& request = parser.get();
      RequestRecord record;
      record.method = std::string(request.method_string());
      record.target = std::string(request.target());
      record.tls = tls_used;
      record.connection = connection;
      for (const auto& field : request) record.headers.emplace_back(field.name_string(), field.value());
      // Upgrades are offered on TLS only; a plain connection gets the usual replies for the same
      // request.
      if constexpr (std::is_same_v<Stream, asio::ssl::stream<tcp::socket&>>) {
        if (auto upgrade = upgrade_handler_for(record); upgrade && beast::websocket::is_upgrade(request)) {
          {
            std::lock_guard lock(mutex);
            // take_reply() records the other requests, but an upgrade does not pass through it.
            log.push_back(record);
          }
          // The buffer goes along because it may hold bytes the client sent right after its
          // request. The last argument lets a long-running handler notice that the server is
          // stopping.
          UpgradedConnection connection{stream, parser.release(), buffer, [this] { return is_stopping(); }};
          upgrade(connection);
          // The handler has had the stream to itself, so no further request is read and
          // serve_tls() adds no close of its own.
          return Outcome::Dropped;
        }
      }
      const Reply reply = take_reply(record);
      const Outcome outcome = answer(stream, record, reply, request.keep_alive());
      if (outcome != Outcome::KeepAlive) return outcome;
    }
  }

  // Picks the reply for a path: first the queue, then a handler, then the standing reply, and last
  // an empty one that leaves the choice to answer(). With 503 and 500 queued beside a standing
  // reply, the first two requests get 503 and 500 and later ones the standing reply. A queued
  // reply is used up, a standing one is not.
  Reply take_reply(const RequestRecord& record) {
    std::unique_lock lock(mutex);
    log.push_back(record);
    const std::string path = percent_decode(record.path());
    if (auto queued = queues.find(path); queued != queues.end() && !queued->second.empty()) {
      Reply reply = std::move(queued->second.front());
      queued->second.pop_front();
      return reply;
    }
    if (auto handler = handlers.find(path); handler != handlers.end()) {
      // Copied and called without the lock, so a handler may take its time or call the server's
      // own methods, which lock the same mutex.
      const HttpsTestServer::Handler answer = handler->second;
      lock.unlock();
      return answer(record);
    }
    if (auto standing = standing_replies.find(path); standing != standing_replies.end()) return standing->second;
    return Reply{};
  }

  // The file at a request path and its entity tag, from memory or from a served folder.
  std::optional<std::pair<BodySource, std::string>> find_file(const std::string& path) {
    std::lock_guard lock(mutex);
    // Files in memory come before folders, and folders are tried in the order they were added.
    if (auto it = files.find(path); it != files.end()) {
      return std::pair{BodySource{it->second.content, {}, 0, it->second.content->size()}, it->second.etag};
    }
    for (const auto& [prefix, root] : folders) {
      if (!path.starts_with(prefix)) continue;
      const std::filesystem::path relative(path.substr(prefix.size()));
      if (std::ranges::any_of(relative, [](const auto& part) { return part == ".."; })) continue;
      const std::filesystem::path file = root / relative;
      std::error_code ec;
      if (!std::filesystem::is_regular_file(file, ec)) continue;
      const std::uint64_t size = std::filesystem::file_size(file, ec);
      const auto mtime = std::filesystem::last_write_time(file, ec).time_since_epoch().count();
      // The tag is built from time and size, so the content need not be read. A file of 4096 bytes
      // gets a tag ending in "-1000".
      return std::pair{BodySource{nullptr, file, 0, size}, fmt::format("\"{:x}-{:x}\"", mtime, size)};
    }
    return std::nullopt;
  }

  // Writes one complete answer. A reply with a status sends its own body as it is; otherwise the
  // file at the path is sent, whole or in the range asked for, or a 404 if there is none. Framing,
  // lengths and drops from the reply apply to all three.
  template <class Stream>
  Outcome answer(Stream& stream, const RequestRecord& request, const Reply& reply, bool keep_alive) {
    // The wait comes before the file is looked up, so a file changed during the stall is served in
    // its new state.
    if (reply.stall_before_headers.count() > 0 && !sleep_for(reply.stall_before_headers)) return Outcome::Dropped;

    unsigned status = 200;
    BodySource body;
    std::string etag;
    std::vector<std::pair<std::string, std::string>> headers;
    if (reply.status) {
      status = *reply.status;
      body.memory = std::make_shared<const std::string>(reply.body);
      body.length = reply.body.size();
    } else if (auto found = find_file(percent_decode(request.path()))) {
      body = std::move(found->first);
      etag = std::move(found->second);
      // Replaced before If-Range is judged, so the client's tag is compared with the one this
      // answer carries.
      if (reply.etag) etag = *reply.etag;
      headers.emplace_back("Accept-Ranges", "bytes");
      const std::uint64_t size = body.length;
      const std::optional<std::string> range_header = request.header("Range");
      const std::optional<std::string> if_range = request.header("If-Range");
      // A client resuming with an outdated tag gets the whole file with 200, so it cannot join
      // parts of two versions. An empty tag matches nothing.
      const bool range_allowed = !reply.ignore_range && (!if_range || (!etag.empty() && *if_range == etag));
      if (range_header && range_allowed) {
        if (const std::optional<ByteRange> range = parse_range(*range_header)) {
          // An empty file always ends here, since any first byte is at or past its size of 0; that
          // keeps `size - 1` below from wrapping round.
          if (range->first >= size) {
            status = 416;
            headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
            body.length = 0;
          } else {
            // Cut to the end of the file: for 1000 bytes, "bytes=900-1999" gives last 999, length
            // 100 and "bytes 900-999/1000".
            const std::uint64_t last = std::min(range->last.value_or(size - 1), size - 1);
            status = 206;
            headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range->first, last, size));
            body.offset = range->first;
            body.length = last - range->first + 1;
          }
        }
      }
    } else {
      status = 404;
      body.memory = std::make_shared<const std::string>("not found");
      body.length = body.memory->size();
    }
    // Changes only the header; the bytes sent stay those chosen above.
    if (reply.content_range) {
      std::erase_if(headers, [](const auto& h) { return h.first == "Content-Range"; });
      headers.emplace_back("Content-Range", *reply.content_range);
    }
    if (!etag.empty()) headers.emplace_back("ETag", etag);
    // Added after the server's own headers without replacing any of the same name.
    for (const auto& header : reply.headers) headers.push_back(header);

    // Any length set by the reply counts as false, even one that happens to be right, so the
    // connection is not used again after it.
    const bool lying_length = reply.framing == BodyFraming::Length && reply.content_length.has_value();
    // Without a length or chunks only the end of the connection marks the end of the body, and
    // after a planned drop there is no connection to keep.
    const bool ends_with_close = reply.framing == BodyFraming::Close || reply.drop_after.has_value() || lying_length ||
                                 !keep_alive;
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status,
                                   std::string_view(http::obsolete_reason(static_cast<http::status>(status))));
    head += "Content-Type: application/octet-stream\r\n";
    for (const auto& [name, value] : headers) head += fmt::format("{}: {}\r\n", name, value);
    if (reply.framing == BodyFraming::Length) {
      // The reply's length is text and goes out as given, so it need not be a number.
      head += fmt::format("Content-Length: {}\r\n", reply.content_length.value_or(std::to_string(body.length)));
    } else if (reply.framing == BodyFraming::Chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    }
    if (ends_with_close) head += "Connection: close\r\n";
    head += "\r\n";
    beast::error_code ec;
    asio::write(stream, asio::buffer(head), ec);
    if (ec) return Outcome::Dropped;

    const Outcome sent = send_body(stream, body, reply);
    if (sent != Outcome::KeepAlive) return sent;
    if (reply.framing == BodyFraming::Chunked) {
      // The chunk of size zero that ends the body. It is not sent when send_body() broke off, so
      // the client can tell the body is incomplete.
      asio::write(stream, asio::buffer(std::string_view("0\r\n\r\n")), ec);
      if (ec) return Outcome::Dropped;
    }
    if (lying_length) {
      // The client may still be waiting for the bytes it was promised, so the connection is cut
      // without close_notify.
      drop(beast::get_lowest_layer(stream), false);
      return Outcome::Dropped;
    }
    return ends_with_close ? Outcome::Close : Outcome::KeepAlive;
  }

  // Sends the body piece by piece, cutting pieces short so that `sent` lands exactly on the drop
  // and stall points. KeepAlive means that the whole body went out and the connection still
  // stands.
  template <class Stream>
  Outcome send_body(Stream& stream, const BodySource& body, const Reply& reply) {
    std::ifstream file;
    // A body of length 0, as with a 416, needs no file.
    if (!body.memory && body.length > 0) {
      file.open(body.file, std::ios::binary);
      file.seekg(static_cast<std::streamoff>(body.offset));
    }
    const std::size_t piece_size = reply.drip_bytes > 0 ? reply.drip_bytes : 64 * 1024;
    std::vector<char> piece(piece_size);
    std::uint64_t sent = 0;
    bool stalled = false;
    for (;;) {
      // Tested first, so a drop after 0 bytes follows right after the headers, and a drop wins
      // over a stall at the same point.
      if (reply.drop_after && sent == *reply.drop_after) {
        drop(beast::get_lowest_layer(stream), reply.reset);
        return Outcome::Dropped;
      }
      // Tested before the end of the body, so a stall at its full length holds back the final
      // chunk or the close. A point past the end is never reached.
      if (reply.stall_after && sent == *reply.stall_after && !stalled) {
        stalled = true;
        if (!sleep_for(reply.stall)) return Outcome::Dropped;
      }
      if (sent == body.length) break;
      std::uint64_t n = std::min<std::uint64_t>(piece_size, body.length - sent);
      // With a body of 200000 bytes and a drop after 100000, the pieces are 65536 and 34464 bytes.
      if (reply.drop_after && *reply.drop_after > sent) n = std::min(n, *reply.drop_after - sent);
      if (reply.stall_after && !stalled && *reply.stall_after > sent) n = std::min(n, *reply.stall_after - sent);
      if (body.memory) {
        std::copy_n(body.memory->data() + body.offset + sent, n, piece.data());
      } else {
        file.read(piece.data(), static_cast<std::streamsize>(n));
        // The file became shorter after its size was taken, so the announced length can no longer
        // be met.
        if (static_cast<std::uint64_t>(file.gcount()) != n) return Outcome::Dropped;
      }
      beast::error_code ec;
      if (reply.framing == BodyFraming::Chunked) {
        // The size is hexadecimal: a piece of 65536 bytes is announced as "10000".
        asio::write(stream, asio::buffer(fmt::format("{:x}\r\n", n)), ec);
      }
      if (!ec) asio::write(stream, asio::buffer(piece.data(), n), ec);
      if (!ec && reply.framing == BodyFraming::Chunked) asio::write(stream, asio::buffer(std::string_view("\r\n")), ec);
      if (ec) return Outcome::Dropped;
      sent += n;
      // Waits between pieces only, not after the last one.
      if (reply.drip_interval.count() > 0 && sent < body.length && !sleep_for(reply.drip_interval)) {
        return Outcome::Dropped;
      }
    }
    if (reply.drop_after) {  // a drop point at or past the end: the body, then the drop
      drop(beast::get_lowest_layer(stream), reply.reset);
      return Outcome::Dropped;
    }
    return Outcome::KeepAlive;
  }

  // Declared before the acceptors, which are built from it. The socket calls in State block, so no
  // thread has to run it.
  asio::io_context io;
  asio::ssl::context tls;
  tcp::acceptor https_acceptor{io};
  tcp::acceptor http_acceptor{io};
  tcp::acceptor reset_acceptor{io};
  std::uint16_t https_port = 0;
  std::uint16_t http_port = 0;
  std::uint16_t reset_port = 0;
  std::vector<std::thread> acceptor_threads;
  std::atomic<std::uint64_t> connection_count{0};

  // Guards the two members below. It is separate from `mutex`, and no method of State holds both
  // at once.
  std::mutex connections_mutex;
  std::list<Connection> connections;
  // Descriptors of connections still open, which stop() shuts down to end their blocked reads and
  // writes.
  std::set<int> open_fds;

  std::mutex mutex;  // guards everything below
  std::condition_variable wake;
  bool stopping = false;
  std::map<std::string, FileEntry> files;
  std::vector<std::pair<std::string, std::filesystem::path>> folders;
  // Keyed by the decoded path, like the standing replies and handlers.
  std::map<std::string, std::deque<Reply>> queues;
  std::map<std::string, Reply> standing_replies;
  std::map<std::string, HttpsTestServer::Handler> handlers;
  std::vector<std::pair<std::string, std::function<void(UpgradedConnection&)>>> upgrade_handlers;
  std::vector<RequestRecord> log;

  // The first handler added whose prefix fits wins. The path is compared as sent, without
  // decoding. An empty function means that none fits.
  std::function<void(UpgradedConnection&)> upgrade_handler_for(const RequestRecord& record) {
    std::lock_guard lock(mutex);
    for (const auto& [prefix, handler] : upgrade_handlers) {
      if (record.path().starts_with(prefix)) return handler;
    }
    return {};
  }
};

HttpsTestServer::HttpsTestServer() : HttpsTestServer(Options{}) {}

// The threads start only after State is fully built.
HttpsTestServer::HttpsTestServer(Options options) : state_(std::make_shared<State>(options)) { state_->start(); }

HttpsTestServer::~HttpsTestServer() { state_->stop(); }

std::uint16_t HttpsTestServer::port() const { return state_->https_port; }
std::uint16_t HttpsTestServer::plain_http_port() const { return state_->http_port; }
std::uint16_t HttpsTestServer::reset_port() const { return state_->reset_port; }

// Nothing reserves the port afterwards, so another program could take it.
std::uint16_t HttpsTestServer::closed_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();  // closed again when the acceptor goes
}

void HttpsTestServer::add_file(std::string path, std::string content) {
  // Computed before the content is moved away. Equal content gets an equal tag, so adding the same
  // file again does not change it.
  const std::string etag = fmt::format("\"{}\"", sha256_hex(content).substr(0, 32));
  std::lock_guard lock(state_->mutex);
  state_->files[std::move(path)] = FileEntry{std::make_shared<const std::string>(std::move(content)), etag};
}

void HttpsTestServer::remove_file(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  state_->files.erase(path);
}

void HttpsTestServer::serve_folder(std::filesystem::path root, std::string prefix) {
  std::lock_guard lock(state_->mutex);
  state_->folders.emplace_back(std::move(prefix), std::move(root));
}

// Takes the decoded path and gives the tag with its quotes, or an empty text if there is no file.
// A tag set by a Reply does not show here.
std::string HttpsTestServer::etag_of(const std::string& path) const {
  auto found = state_->find_file(path);
  return found ? found->second : std::string();
}

void HttpsTestServer::queue(const std::string& path, Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->queues[path].push_back(std::move(reply));
}

void HttpsTestServer::queue_statuses(const std::string& path, std::initializer_list<unsigned> statuses) {
  // queue() locks for each status by itself, so the lock must not be held here.
  for (unsigned status : statuses) queue(path, Reply::with_status(status, fmt::format("status {}", status)));
}

void HttpsTestServer::set_reply(const std::string& path, Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->standing_replies[path] = std::move(reply);
}

void HttpsTestServer::set_handler(const std::string& path, Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handlers[path] = std::move(handler);
}

void HttpsTestServer::set_upgrade_handler(std::string prefix, std::function<void(UpgradedConnection&)> handler) {
  std::lock_guard lock(state_->mutex);
  state_->upgrade_handlers.emplace_back(std::move(prefix), std::move(handler));
}

// Handlers and files stay, so the path falls back to them.
void HttpsTestServer::clear_replies(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  state_->standing_replies.erase(path);
  state_->queues.erase(path);
}

std::vector<RequestRecord> HttpsTestServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

std::size_t HttpsTestServer::request_count(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  // Compares the path as sent, without its query: "/a?x=1" counts for "/a", but "/a%20b" does not
  // count for "/a b".
  return static_cast<std::size_t>(
      std::ranges::count_if(state_->log, [&](const RequestRecord& r) { return r.path() == path; }));
}

void HttpsTestServer::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->log.clear();
}

// Names no port, so a client reaches this server only through the redirections of routing().
std::string HttpsTestServer::url(std::string_view path) const { return fmt::format("https://{}{}", test_service_host, path); }

std::string HttpsTestServer::url_with_port(std::string_view path) const {
  return fmt::format("https://{}:{}{}", test_service_host, port(), path);
}

net::HttpRouting HttpsTestServer::routing() const {
  net::HttpRouting routing;
  for (std::string_view host : {net::service_web_host(), net::former_web_host(), test_service_host, test_former_host}) {
    // Both ports lead to the TLS listener, so url() and url_with_port() reach the same server.
    for (std::uint16_t from : {std::uint16_t{443}, port()}) {
      routing.connect_to.push_back(fmt::format("{}:{}:127.0.0.1:{}", host, from, port()));
    }
    routing.connect_to.push_back(fmt::format("{}:{}:127.0.0.1:{}", host, plain_http_port(), plain_http_port()));
    // Plain HTTP on its usual port goes to the listener without TLS.
    routing.connect_to.push_back(fmt::format("{}:80:127.0.0.1:{}", host, plain_http_port()));
  }
  routing.extra_ca_file = TestCertificates::ca_file();
  return routing;
}

}  // namespace mirval::test
