#include "core/net/http_client.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include <unistd.h>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/common/ascii_case.h"
#include "core/net/lazy_ca_bundle.h"

namespace mirval::net {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Body bytes held for the caller before the transfer is paused; a pause leaves at most one
// more network chunk (the curl buffer below) on top.
constexpr std::size_t body_high_water = 256 * 1024;
constexpr long curl_buffer_size = 64 * 1024;

constexpr std::string_view body_timeout = "timed out waiting for response data";

// How often a wait looks at its request's cancel flag when nothing arrives.
constexpr milliseconds cancel_poll{250};

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

struct CurlUrl {
  CurlUrl() : handle(curl_url()) {}
  ~CurlUrl() { curl_url_cleanup(handle); }
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;

  bool set(std::string_view url) {
    const std::string text(url);
    return handle && curl_url_set(handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) == CURLUE_OK;
  }
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(handle, part, &out, 0) != CURLUE_OK) return std::nullopt;
    std::string text(out);
    curl_free(out);
    return text;
  }
  CURLU* handle;
};

// The absolute HTTPS address `url`, or why it may not be requested.
std::expected<std::string, std::string> https_url(CurlUrl& parsed, std::string_view refusal) {
  const std::optional<std::string> scheme = parsed.get(CURLUPART_SCHEME);
  if (!scheme || !equal_ignore_ascii_case(*scheme, "https")) return std::unexpected(std::string(refusal));
  std::optional<std::string> absolute = parsed.get(CURLUPART_URL);
  if (!absolute) return std::unexpected(std::string("invalid URL"));
  return std::move(*absolute);
}

bool is_followed_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The system's description of `code` without the number, for matching it in curl's words.
std::string_view errno_description(int code) {
  const char* text = strerrordesc_np(code);
  return text ? std::string_view(text) : std::string_view();
}

// The socket error behind a failure: curl reports it for failures of its own socket
// calls, and only inside its message for failures that OpenSSL met on the socket.
int failure_errno(CURL* easy, const char* message) {
  long os_errno = 0;
  if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0) return static_cast<int>(os_errno);
  const std::string_view words(message);
  for (int code : {ECONNRESET, EPIPE, ECONNREFUSED, ENETUNREACH, EHOSTUNREACH, ETIMEDOUT}) {
    const std::string_view description = errno_description(code);
    if (!description.empty() && words.find(description) != std::string_view::npos) return code;
  }
  return 0;
}

// The client's text for a failed transfer. curl's own message is not used: it may quote
// the host name, and its words ("Could not resolve host") are not the classifier's.
std::string describe_failure(CURL* easy, CURLcode code, const char* message) {
  const int os_errno = failure_errno(easy, message);
  const std::string os = os_errno != 0 ? fmt::format(" (os error {})", os_errno) : std::string();
  switch (os_errno) {
    case ECONNRESET:
    case EPIPE: return "connection reset by the server" + os;
    case ECONNREFUSED: return "connection refused" + os;
    case ENETUNREACH: return "network unreachable" + os;
    case EHOSTUNREACH: return "host unreachable" + os;
    case ETIMEDOUT: return "connection timed out" + os;
    default: break;
  }
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: return "dns error: the server's host name could not be resolved";
    case CURLE_COULDNT_RESOLVE_PROXY: return "dns error: the proxy's host name could not be resolved";
    case CURLE_COULDNT_CONNECT: return "could not connect to the server" + os;
    case CURLE_OPERATION_TIMEDOUT: return "connection timed out";
    case CURLE_PEER_FAILED_VERIFICATION: {
      // curl checks the host name itself, after OpenSSL accepted the chain.
      if (std::strstr(message, "host name")) return "TLS certificate verification failed: the certificate does not name the server";
      long verify = X509_V_OK;
      curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
      return fmt::format("TLS certificate verification failed: {}", X509_verify_cert_error_string(verify));
    }
    case CURLE_SSL_CONNECT_ERROR: return "TLS handshake failed" + os;
    case CURLE_GOT_NOTHING: return "connection reset: the server closed the connection without answering";
    case CURLE_PARTIAL_FILE:
      return "connection reset: the server closed the connection before the end of the response";
    case CURLE_RECV_ERROR:
      return std::strstr(message, "SSL") ? "TLS failure while receiving data" + os : "failure while receiving data" + os;
    case CURLE_SEND_ERROR:
      return std::strstr(message, "SSL") ? "TLS failure while sending the request" + os
                                          : "failure while sending the request" + os;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_CONTENT_ENCODING: return "invalid HTTP response from the server";
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT: return fmt::format("TLS failure: {}", curl_easy_strerror(code));
    default: return curl_easy_strerror(code);
  }
}

}  // namespace

// The trusted certificates, parsed once per process and shared by every connection of every
// client: left to itself curl reads the system bundle again for each session's connections
// (and for each connection when the store is amended), which costs more than the handshake.
// A store is built per distinct set of extra CAs, in practice one per process; the stores live
// until the process ends.
class TrustStores {
 public:
  // `key` names the extra CAs (their DER bytes); the store holds curl's own default bundle and
  // folder plus those CAs, with the flags curl sets on the stores it builds.
  static X509_STORE* get(const std::string& key, const std::vector<X509*>& extra_cas) {
    static TrustStores* stores = new TrustStores;  // never freed: connections may outlive statics
    std::lock_guard lock(stores->mutex_);
    auto found = stores->by_key_.find(key);
    if (found != stores->by_key_.end()) return found->second;
    X509_STORE* store = build(extra_cas);
    if (store) stores->by_key_.emplace(key, store);
    return store;
  }

 private:
  static X509_STORE* build(const std::vector<X509*>& extra_cas) {
    std::string ca_file;
    std::string ca_path;
    if (CURL* probe = curl_easy_init()) {
      char* value = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &value) == CURLE_OK && value) ca_file = value;
      value = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &value) == CURLE_OK && value) ca_path = value;
      curl_easy_cleanup(probe);
    }
    X509_STORE* store = X509_STORE_new();
    bool ok = store != nullptr;
    if (ok && !ca_file.empty()) ok = add_lazy_ca_bundle(store, ca_file);
    if (ok && !ca_path.empty()) ok = X509_STORE_load_path(store, ca_path.c_str()) == 1;
    if (ok) {
      X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
      for (X509* cert : extra_cas) X509_STORE_add_cert(store, cert);  // a duplicate is no failure
    }
    ERR_clear_error();
    if (!ok && store) {
      X509_STORE_free(store);
      store = nullptr;
    }
    return store;
  }

  std::mutex mutex_;
  std::map<std::string, X509_STORE*> by_key_;
};

// One connection cache (a curl multi handle), used by one request at a time.
struct Session {
  Session() : multi(curl_multi_init()) {
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 2L);
  }
  ~Session() {
    if (multi) curl_multi_cleanup(multi);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  CURLM* multi;
};

struct ClientState {
  ClientState() = default;
  ClientState(const ClientState&) = delete;
  ClientState& operator=(const ClientState&) = delete;
  ~ClientState() {
    idle.clear();  // their connections go before the shared lookups and TLS sessions
    if (share) curl_share_cleanup(share);
    curl_slist_free_all(connect_to);
    for (X509* cert : extra_cas) X509_free(cert);
  }

  std::expected<std::unique_ptr<Session>, std::string> take_session() {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        std::unique_ptr<Session> session = std::move(idle.back());
        idle.pop_back();
        return session;
      }
    }
    auto session = std::make_unique<Session>();
    if (!session->multi) return std::unexpected(std::string("could not create an HTTP session: out of memory"));
    return session;
  }

  void give_back(std::unique_ptr<Session> session) {
    std::unique_lock lock(pool_mutex);
    if (idle.size() < settings.max_idle_connections) idle.push_back(std::move(session));
    lock.unlock();
    // A session beyond the limit closes its connections here, outside the lock.
  }

  static void lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<ClientState*>(self)->share_locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock_shared(CURL*, curl_lock_data data, void* self) {
    static_cast<ClientState*>(self)->share_locks[static_cast<std::size_t>(data)].unlock();
  }
  // Puts the process's shared store on the connection's TLS context in place of the one curl
  // would fill; the context takes its own reference.
  static CURLcode use_trust_store(CURL*, void* ssl_ctx, void* self) {
    const auto* state = static_cast<ClientState*>(self);
    X509_STORE* store = TrustStores::get(state->trust_key, state->extra_cas);
    if (!store) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
    return CURLE_OK;
  }

  HttpClientSettings settings;
  curl_slist* connect_to = nullptr;
  std::vector<X509*> extra_cas;
  std::string trust_key;  // the DER bytes of extra_cas
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex pool_mutex;
  std::vector<std::unique_ptr<Session>> idle;
};

// One request's exchange on a borrowed session: the current hop's curl handle, the header
// block of its answer and the body bytes not yet handed to the caller.
class Transfer {
 public:
  Transfer(std::shared_ptr<ClientState> client, std::unique_ptr<Session> session, curl_slist* headers,
           milliseconds timeout, const std::atomic<bool>* cancel)
      : client_(std::move(client)),
        session_(std::move(session)),
        request_headers_(headers),
        timeout_(timeout),
        cancel_(cancel) {}

  ~Transfer() {
    drop_hop();
    curl_slist_free_all(request_headers_);
    client_->give_back(std::move(session_));
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sends the request for `url` and waits for the final header block of its answer.
  std::expected<void, std::string> send(const std::string& url) {
    drop_hop();
    url_ = url;
    easy_ = curl_easy_init();
    if (!easy_) return std::unexpected(std::string("could not create an HTTP request: out of memory"));
    configure();
    if (curl_multi_add_handle(session_->multi, easy_) != CURLM_OK) {
      return std::unexpected(std::string("could not start the HTTP request"));
    }
    added_ = true;
    const Wait waited = pump([this] { return headers_done_; });
    if (!headers_done_) {
      if (waited == Wait::Cancelled) return std::unexpected(std::string(kRequestCancelled));
      if (waited == Wait::TimedOut) return std::unexpected(std::string("timed out waiting for the server's response"));
      return std::unexpected(failure_text());
    }
    content_length_ = announced_length();
    return {};
  }

  std::expected<std::size_t, std::string> read(std::span<std::byte> out) {
    if (timed_out_) return std::unexpected(std::string(body_timeout));
    if (cancelled_) return std::unexpected(std::string(kRequestCancelled));
    if (buffered() == 0 && !done_) {
      // Nothing is held: curl hands what arrives straight to the caller's buffer, and only
      // what does not fit there to the held bytes.
      direct_ = out;
      direct_filled_ = 0;
      resume();
      const Wait waited = pump([this] { return direct_filled_ > 0 || buffered() > 0; });
      const std::size_t filled = std::exchange(direct_filled_, 0);
      direct_ = {};
      if (waited == Wait::Cancelled) return std::unexpected(std::string(kRequestCancelled));
      if (filled > 0) return filled;
      if (waited == Wait::TimedOut) {
        timed_out_ = true;
        return std::unexpected(std::string(body_timeout));
      }
    } else if (buffered() < out.size() && !done_) {
      // Take in whatever else has already arrived, without waiting.
      resume();
      int running = 0;
      curl_multi_perform(session_->multi, &running);
      collect_done();
    }
    if (buffered() > 0) {
      const std::size_t n = std::min(out.size(), buffered());
      std::memcpy(out.data(), body_.data() + head_, n);
      head_ += n;
      if (head_ == body_.size()) {
        body_.clear();
        head_ = 0;
      }
      return n;
    }
    if (result_ != CURLE_OK) return std::unexpected(failure_text());
    return 0;
  }

  std::uint16_t status_ = 0;
  std::vector<HttpHeader> headers_;
  std::optional<std::uint64_t> content_length_;
  std::string url_;

 private:
  void configure() {
    const HttpClientSettings& settings = client_->settings;
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed here, hop by hop
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    // The limit counts the name lookup too. curl looks names up on a thread of its own and,
    // when a transfer ends (failed, timed out or cancelled), would wait for that thread to
    // finish a lookup that hangs; told to exit quickly it leaves the thread to end by itself.
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    curl_easy_setopt(easy_, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy_, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // the body is handed out as sent
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, curl_buffer_size);
    curl_easy_setopt(easy_, CURLOPT_SHARE, client_->share);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_.data());
    if (!settings.user_agent.empty()) curl_easy_setopt(easy_, CURLOPT_USERAGENT, settings.user_agent.c_str());
    if (request_headers_) curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, request_headers_);
    if (client_->connect_to) {
      curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, client_->connect_to);
      curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");
    }
    // curl loads no certificates itself: the shared store replaces them on each connection.
    curl_easy_setopt(easy_, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &ClientState::use_trust_store);
    curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, client_.get());
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    if (cancel_) {
      // curl asks between its own steps too (name lookup, connect, handshake), and drops
      // the connection itself when told to stop.
      curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
      curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
    }
  }

  void drop_hop() {
    if (easy_) {
      if (added_) curl_multi_remove_handle(session_->multi, easy_);
      curl_easy_cleanup(easy_);
    }
    easy_ = nullptr;
    added_ = false;
    paused_ = false;
    done_ = false;
    result_ = CURLE_OK;
    headers_done_ = false;
    status_ = 0;
    headers_.clear();
    content_length_.reset();
    body_.clear();
    head_ = 0;
    error_buffer_[0] = '\0';
  }

  std::size_t buffered() const { return body_.size() - head_; }

  void resume() {
    if (paused_) {
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);  // may hand over held bytes at once
    }
  }

  enum class Wait { Ready, TimedOut, Cancelled };

  bool cancel_raised() const { return cancel_ && cancel_->load(std::memory_order_relaxed); }

  // Drives the transfer until `ready` holds or it ends (Ready), the time-out passes first
  // (TimedOut) or the cancel flag is seen raised (Cancelled, which sticks).
  template <class Ready>
  Wait pump(Ready ready) {
    const Clock::time_point deadline = Clock::now() + timeout_;
    const milliseconds slice = cancel_ ? cancel_poll : milliseconds(1000);
    for (;;) {
      if (cancel_raised()) {
        cancelled_ = true;
        return Wait::Cancelled;
      }
      int running = 0;
      const CURLMcode code = curl_multi_perform(session_->multi, &running);
      collect_done();
      if (code != CURLM_OK && !done_) {
        done_ = true;
        result_ = CURLE_OUT_OF_MEMORY;
      }
      if (result_ == CURLE_ABORTED_BY_CALLBACK) {
        cancelled_ = true;
        return Wait::Cancelled;
      }
      if (ready() || done_) return Wait::Ready;
      const Clock::time_point now = Clock::now();
      if (now >= deadline) return Wait::TimedOut;
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - now).count() + 1;
      curl_multi_poll(session_->multi, nullptr, 0, static_cast<int>(std::min<long long>(left, slice.count())), nullptr);
    }
  }

  void collect_done() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(session_->multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) {
        done_ = true;
        result_ = message->data.result;
      }
    }
  }

  std::string failure_text() const {
    if (result_ == CURLE_ABORTED_BY_CALLBACK) return std::string(kRequestCancelled);
    if (result_ == CURLE_OK) return "connection reset: the server closed the connection without answering";
    return describe_failure(easy_, result_, error_buffer_.data());
  }

  std::optional<std::uint64_t> announced_length() const {
    std::optional<std::uint64_t> length;
    for (const HttpHeader& header : headers_) {
      if (equal_ignore_ascii_case(header.name, "Transfer-Encoding")) return std::nullopt;
      if (equal_ignore_ascii_case(header.name, "Content-Length")) {
        std::optional<std::uint64_t> value = parse_decimal(trim_ows(header.value));
        if (!value || (length && *length != *value)) return std::nullopt;
        length = value;
      }
    }
    return length;
  }

  static std::size_t on_header(char* data, std::size_t, std::size_t size, void* self_pointer) {
    auto& self = *static_cast<Transfer*>(self_pointer);
    if (self.headers_done_) return size;  // trailers of a chunked body
    std::string_view line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new header block: an informational answer's block is replaced by the next one.
      self.headers_.clear();
      self.status_ = 0;
      const std::size_t blank = line.find(' ');
      if (blank != std::string_view::npos) {
        std::optional<std::uint64_t> code = parse_decimal(line.substr(blank + 1, 3));
        if (code && *code < 1000) self.status_ = static_cast<std::uint16_t>(*code);
      }
    } else if (line.empty()) {
      if (self.status_ >= 200) self.headers_done_ = true;
    } else if ((line.front() == ' ' || line.front() == '\t') && !self.headers_.empty()) {
      self.headers_.back().value += ' ';
      self.headers_.back().value += trim_ows(line);
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      self.headers_.push_back({std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
    }
    return size;
  }

  static int on_progress(void* self_pointer, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(self_pointer)->cancel_raised() ? 1 : 0;
  }

  static std::size_t on_body(char* data, std::size_t, std::size_t size, void* self_pointer) {
    auto& self = *static_cast<Transfer*>(self_pointer);
    const auto* bytes = reinterpret_cast<const std::byte*>(data);
    const std::size_t direct = std::min(size, self.direct_.size() - self.direct_filled_);
    if (direct > 0) {
      std::memcpy(self.direct_.data() + self.direct_filled_, bytes, direct);
      self.direct_filled_ += direct;
      if (direct == size) return size;
      // The rest of this chunk is held (nothing else is): curl cannot take back a part.
      self.body_.insert(self.body_.end(), bytes + direct, bytes + size);
      return size;
    }
    if (self.buffered() >= body_high_water) {
      self.paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (self.head_ > 0 && self.head_ >= self.body_.size() / 2) {
      self.body_.erase(self.body_.begin(), self.body_.begin() + static_cast<std::ptrdiff_t>(self.head_));
      self.head_ = 0;
    }
    self.body_.insert(self.body_.end(), bytes, bytes + size);
    return size;
  }

  std::shared_ptr<ClientState> client_;
  std::unique_ptr<Session> session_;
  curl_slist* request_headers_;
  milliseconds timeout_;
  const std::atomic<bool>* cancel_;
  CURL* easy_ = nullptr;
  bool added_ = false;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  bool headers_done_ = false;
  bool timed_out_ = false;
  bool cancelled_ = false;
  std::vector<std::byte> body_;
  std::size_t head_ = 0;
  // The caller's buffer while a read waits with nothing held, and how much of it is filled.
  std::span<std::byte> direct_;
  std::size_t direct_filled_ = 0;
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};
};

namespace {

std::expected<std::vector<X509*>, std::string> read_certificates(const std::filesystem::path& file) {
  BIO* bio = BIO_new_file(file.c_str(), "r");
  if (!bio) {
    ERR_clear_error();
    return std::unexpected(std::string("could not read the file of trusted certificates"));
  }
  std::vector<X509*> certs;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
  ERR_clear_error();  // the end of the file reads as an error
  BIO_free(bio);
  if (certs.empty()) return std::unexpected(std::string("the file of trusted certificates holds no certificate"));
  return certs;
}

curl_slist* append_header(curl_slist* list, const HttpHeader& header, bool& ok) {
  // "Name;" is curl's way of sending a header with an empty value.
  const std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
  curl_slist* grown = curl_slist_append(list, line.c_str());
  if (!grown) ok = false;
  return grown ? grown : list;
}

}  // namespace
}  // namespace detail

HttpResponse::HttpResponse(std::unique_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

std::uint16_t HttpResponse::status() const { return transfer_->status_; }

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const HttpHeader& header : transfer_->headers_) {
    if (equal_ignore_ascii_case(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

const std::vector<HttpHeader>& HttpResponse::headers() const { return transfer_->headers_; }
std::optional<std::uint64_t> HttpResponse::content_length() const { return transfer_->content_length_; }
const std::string& HttpResponse::url() const { return transfer_->url_; }

std::expected<std::size_t, std::string> HttpResponse::read(std::span<std::byte> buffer) {
  return transfer_->read(buffer);
}

std::expected<HttpClient, std::string> HttpClient::build(HttpClientSettings settings, HttpRouting routing) {
  detail::init_curl_once();
#ifdef MIRVAL_TEST_HOOKS
  // Test builds only: the process tests of a slow connection shorten the connect limit.
  if (const char* limit = std::getenv("MIRVAL_TEST_CONNECT_LIMIT_MS")) {
    settings.connect_timeout = std::chrono::milliseconds(std::atol(limit));
  }
#endif
  auto state = std::make_shared<detail::ClientState>();
  state->settings = std::move(settings);
  for (const std::string& route : routing.connect_to) {
    curl_slist* grown = curl_slist_append(state->connect_to, route.c_str());
    if (!grown) return std::unexpected(std::string("could not build the HTTP client: out of memory"));
    state->connect_to = grown;
  }
  if (!routing.extra_ca_file.empty()) {
    auto certs = detail::read_certificates(routing.extra_ca_file);
    if (!certs) return std::unexpected(std::move(certs.error()));
    state->extra_cas = std::move(*certs);
    for (X509* cert : state->extra_cas) {
      unsigned char* der = nullptr;
      const int size = i2d_X509(cert, &der);
      if (size < 0) return std::unexpected(std::string("could not build the HTTP client: out of memory"));
      state->trust_key.append(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
      OPENSSL_free(der);
    }
  }
  state->share = curl_share_init();
  if (!state->share) return std::unexpected(std::string("could not build the HTTP client: out of memory"));
  curl_share_setopt(state->share, CURLSHOPT_LOCKFUNC, &detail::ClientState::lock_shared);
  curl_share_setopt(state->share, CURLSHOPT_UNLOCKFUNC, &detail::ClientState::unlock_shared);
  curl_share_setopt(state->share, CURLSHOPT_USERDATA, state.get());
  // Connections themselves stay with each session: curl cannot share a connection cache
  // between threads that use it at the same time.
  if (curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
      curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    return std::unexpected(std::string("could not build the HTTP client: sharing refused"));
  }
  return HttpClient(std::move(state));
}

const HttpClientSettings& HttpClient::settings() const { return state_->settings; }

std::expected<HttpResponse, std::string> HttpClient::get(std::string_view url) const {
  return get(HttpRequest{.url = std::string(url), .headers = {}, .timeout = std::nullopt, .cancel = nullptr});
}

std::expected<HttpResponse, std::string> HttpClient::get(const HttpRequest& request) const {
  detail::CurlUrl current;
  if (!current.set(request.url)) return std::unexpected(std::string("invalid URL"));
  auto url = detail::https_url(current, "only HTTPS addresses may be requested");
  if (!url) return std::unexpected(std::move(url.error()));

  bool headers_ok = true;
  curl_slist* headers = nullptr;
  for (const HttpHeader& header : state_->settings.default_headers) headers = detail::append_header(headers, header, headers_ok);
  for (const HttpHeader& header : request.headers) headers = detail::append_header(headers, header, headers_ok);
  if (!headers_ok) {
    curl_slist_free_all(headers);
    return std::unexpected(std::string("could not build the HTTP request: out of memory"));
  }
  auto session = state_->take_session();
  if (!session) {
    curl_slist_free_all(headers);
    return std::unexpected(std::move(session.error()));
  }
  auto transfer = std::make_unique<detail::Transfer>(state_, std::move(*session), headers,
                                                     request.timeout.value_or(state_->settings.response_timeout),
                                                     request.cancel);
  for (unsigned redirects = 0;; ++redirects) {
    if (auto sent = transfer->send(*url); !sent) return std::unexpected(std::move(sent.error()));
    HttpResponse response(std::move(transfer));
    const std::optional<std::string_view> location = response.header("Location");
    if (!detail::is_followed_redirect(response.status()) || !location) return response;
    if (redirects == state_->settings.max_redirects) {
      return std::unexpected(fmt::format("too many redirects (more than {})", state_->settings.max_redirects));
    }
    if (!current.set(*location)) return std::unexpected(std::string("invalid redirect address"));
    url = detail::https_url(current, "redirect to an address other than HTTPS refused");
    if (!url) return std::unexpected(std::move(url.error()));
    transfer = std::move(response.transfer_);
  }
}

HttpClientSettings blocking_http_client_settings() {
  HttpClientSettings settings;
  settings.user_agent = "MIRVAL-Korund-Prototype/0.1";
  settings.connect_timeout = std::chrono::seconds(10);
  settings.response_timeout = std::chrono::seconds(30);
  settings.max_redirects = 3;
  settings.max_idle_connections = 8;
  return settings;
}

std::expected<HttpClient, std::string> build_blocking_http_client(const HttpRouting& routing) {
  return HttpClient::build(blocking_http_client_settings(), routing);
}

}  // namespace mirval::net
