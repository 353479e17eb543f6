#include "app/feed/feed_realtime.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "app/feed/feed_awaitable.h"
#include "app/feed/feed_connection.h"
#include "core/common/strict_json.h"

namespace mirval::feed {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct WssUrl {
  std::string host;
  std::uint16_t port = 443;
  bool explicit_port = false;
  bool has_user_info = false;
  std::string target;  // path and query
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads a "wss://" URL: user information, host (compared in lower case), port and target.
std::optional<WssUrl> parse_wss_url(std::string_view url) {
  constexpr std::string_view scheme = "wss://";
  if (url.size() < scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (ascii_lower(url[i]) != scheme[i]) return std::nullopt;
  }
  std::string_view rest = url.substr(scheme.size());
  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  WssUrl parsed;
  parsed.target = authority_end == std::string_view::npos ? "/" : std::string(rest.substr(authority_end));
  if (parsed.target.starts_with('?') || parsed.target.starts_with('#')) parsed.target.insert(0, "/");
  if (const std::size_t fragment = parsed.target.find('#'); fragment != std::string::npos) parsed.target.resize(fragment);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    parsed.has_user_info = at > 0;  // "wss://@host" names an empty user without password
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    const std::string_view port = authority.substr(colon + 1);
    if (!port.empty()) {
      unsigned value = 0;
      auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      if (ec != std::errc{} || end != port.data() + port.size() || value > 65535) return std::nullopt;
      parsed.port = static_cast<std::uint16_t>(value);
      parsed.explicit_port = true;
    }
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    if (c == '[' || c == ']' || c == ' ' || static_cast<unsigned char>(c) < 0x21) return std::nullopt;
    parsed.host += ascii_lower(c);
  }
  return parsed;
}

// One connection's deadline, watched for the whole connection by a timer that ends the
// connection once it passes: it cancels the name lookup or closes the socket, whichever
// step is under way, and every step tests `expired` when it returns.
struct Watch {
  explicit Watch(asio::any_io_executor executor) : timer(std::move(executor)) {}
  asio::steady_timer timer;
  Clock::time_point deadline;
  bool over = false;     // the connection has ended
  bool expired = false;  // the deadline passed first
  std::function<void()> abort;

  // While the connection reads: the read deadline, and the answers the read writes itself,
  // each due within the write limit. A pong is bound only until it has gone out; the answer
  // to a close frame bounds the closing that follows it, so it stays.
  Clock::time_point read_by;
  std::optional<Clock::time_point> pong_by;
  std::optional<Clock::time_point> close_by;
  // A message of ours being written, and any write to the socket that has not finished:
  // each due within the write limit too. A peer that never reads leaves a write waiting
  // whatever it carries, even where the read's own answers look done.
  bool reading = false;
  Clock::duration write_limit{};
  std::optional<Clock::time_point> message_by;
  std::optional<Clock::time_point> written_by;

  void set(Clock::time_point at) {
    deadline = at;
    timer.cancel();
  }
  void watch_reading() {
    Clock::time_point at = read_by;
    if (pong_by) at = std::min(at, *pong_by);
    if (close_by) at = std::min(at, *close_by);
    if (message_by) at = std::min(at, *message_by);
    if (written_by) at = std::min(at, *written_by);
    set(at);
  }
};

// The socket's hook into the websocket's reads and writes. The websocket answers a ping
// frame inside its read: it writes the pong, and only then reads on from the socket. A read
// from the socket that starts after a ping thus shows that its pong has gone out. Every write
// to the socket, once the connection reads, is timed from its start to its end.
class SocketWatchHook {
 public:
  std::weak_ptr<Watch> watch;

 private:
  friend class beast::rate_policy_access;
  std::size_t available_read_bytes() {
    if (auto reading = watch.lock(); reading && reading->pong_by) {
      reading->pong_by.reset();
      reading->watch_reading();
    }
    return std::numeric_limits<std::size_t>::max();
  }
  std::size_t available_write_bytes() {
    if (auto writing = watch.lock(); writing && writing->reading) {
      writing->written_by = Clock::now() + writing->write_limit;
      writing->watch_reading();
    }
    return std::numeric_limits<std::size_t>::max();
  }
  void transfer_read_bytes(std::size_t) {}
  void transfer_write_bytes(std::size_t) {
    if (auto writing = watch.lock(); writing && writing->written_by) {
      writing->written_by.reset();
      writing->watch_reading();
    }
  }
  void on_timer() {}
};

using PushSocket = beast::basic_stream<tcp, asio::any_io_executor, SocketWatchHook>;

asio::awaitable<void> watch_deadline(std::shared_ptr<Watch> watch) {
  while (!watch->over) {
    watch->timer.expires_at(watch->deadline);
    co_await watch->timer.async_wait(kTuple);
    if (watch->over) break;
    if (Clock::now() >= watch->deadline) {
      watch->expired = true;
      if (watch->abort) watch->abort();
      break;
    }
  }
}

}  // namespace

struct RealtimeTask::State {
  State(asio::any_io_executor executor) : backoff(executor), executor(std::move(executor)) {}
  asio::steady_timer backoff;
  asio::any_io_executor executor;
  Realtime realtime;
  std::shared_ptr<RealtimeSignal> signal;
  std::string web_host;
  net::HttpRouting routing;
  RealtimeTimings timings;
  NameLookup lookup;
  bool cancelled = false;
  std::shared_ptr<Watch> watch;  // of the connection under way
};

void RealtimeTask::cancel() {
  if (!state_) return;
  state_->cancelled = true;
  state_->backoff.cancel();
  if (auto watch = state_->watch) {
    watch->over = true;
    watch->timer.cancel();
    if (watch->abort) watch->abort();
  }
  state_.reset();
}

std::string pusher_subscribe_message(std::string_view channel) {
  Json message = Json::object();
  message["event"] = "pusher:subscribe";
  message["data"] = Json::object({{"channel", std::string(channel)}});
  return to_compact_json(message);
}

std::string pusher_pong_message() { return R"({"event":"pusher:pong","data":{}})"; }

bool validate_realtime(const Realtime& realtime, bool server_one, std::string_view web_host) {
  if (realtime.url.size() <= 5 || !realtime.url.starts_with("wss://")) return false;
  const auto url = parse_wss_url(realtime.url);
  if (!url || url->host != web_host || url->port != 443 || url->has_user_info) return false;
  if (!url->target.starts_with("/app/")) return false;
  if (realtime.channel != (server_one ? "launcher-game-updates.1" : "launcher-game-updates.3")) return false;
  return realtime.event == "game-updates.changed";
}

namespace {

// One connection from the handshake to its end.
asio::awaitable<void> run_connection(std::shared_ptr<RealtimeTask::State> task) {
  const auto url = parse_wss_url(task->realtime.url);
  if (!url) co_return;
  auto executor = co_await asio::this_coro::executor;
  auto tls = feed_tls_config(task->routing);
  if (!tls) co_return;
  auto ws = std::make_shared<websocket::stream<beast::ssl_stream<PushSocket>>>(executor, **tls);
  auto watch = std::make_shared<Watch>(executor);
  beast::get_lowest_layer(*ws).rate_policy().watch = watch;
  task->watch = watch;
  const Endpoint endpoint = route_endpoint(task->routing, url->host, url->port);
  auto lookup = std::make_shared<PendingLookup>(executor, task->lookup, endpoint.host, endpoint.port);
  watch->abort = [weak = std::weak_ptr(ws), weak_lookup = std::weak_ptr(lookup)] {
    if (auto pending = weak_lookup.lock()) pending->cancel();
    if (auto stream = weak.lock()) {
      beast::error_code ignored;
      beast::get_lowest_layer(*stream).socket().close(ignored);
    }
  };
  struct Finish {
    std::shared_ptr<Watch> watch;
    std::shared_ptr<RealtimeTask::State> task;
    ~Finish() {
      watch->over = true;
      watch->abort = nullptr;
      watch->timer.cancel();
      if (task->watch == watch) task->watch.reset();
    }
  } finish{watch, task};
  // Lookup, connect, TLS and the websocket handshake share the connect limit.
  watch->deadline = Clock::now() + task->timings.connect;
  asio::co_spawn(executor, watch_deadline(watch), asio::detached);
  const auto ended = [&] { return task->cancelled || watch->expired; };

  auto addresses = co_await lookup->result(watch->deadline);
  lookup.reset();
  if (!addresses || ended()) co_return;
  auto [connect_ec, connected] = co_await beast::get_lowest_layer(*ws).async_connect(*addresses, kTuple);
  if (connect_ec || ended()) co_return;
  if (!SSL_set_tlsext_host_name(ws->next_layer().native_handle(), url->host.c_str())) co_return;
  ws->next_layer().set_verify_callback(asio::ssl::host_name_verification(url->host));
  auto [tls_ec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
  if (tls_ec || ended()) co_return;

  websocket::stream_base::timeout timeouts;
  timeouts.handshake_timeout = websocket::stream_base::none();
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;  // keep-alive is the server's business
  ws->set_option(timeouts);
  ws->set_option(websocket::stream_base::decorator([origin = "https://" + task->web_host](websocket::request_type& request) {
    request.set(beast::http::field::origin, origin);
  }));
  ws->read_message_max(kRealtimeMessageLimit);
  const std::string host_header = url->explicit_port ? url->host + ":" + std::to_string(url->port) : url->host;
  auto [ws_ec] = co_await ws->async_handshake(host_header, url->target, kTuple);
  if (ws_ec || ended()) co_return;

  const Clock::time_point opened_at = Clock::now();
  bool subscribe_sent = false;
  bool subscribed = false;
  std::optional<std::string> queued;
  watch->read_by = opened_at + task->timings.unsubscribed;
  watch->write_limit = task->timings.write;
  watch->reading = true;
  watch->watch_reading();
  // Control frames count as frames: once subscribed, each one renews the read deadline;
  // before, the deadline stays fixed from the opening. Any frame handled after a ping shows
  // that its pong went out, as the websocket answers in order.
  ws->control_callback([&](websocket::frame_type kind, beast::string_view) {
    const Clock::time_point now = Clock::now();
    watch->pong_by.reset();
    if (subscribed) watch->read_by = now + task->timings.subscribed;
    if (kind == websocket::frame_type::ping) watch->pong_by = now + task->timings.write;
    if (kind == websocket::frame_type::close) watch->close_by = now + task->timings.write;
    watch->watch_reading();
  });
  ws->text(true);

  beast::flat_buffer buffer;
  for (;;) {
    if (queued) {
      watch->message_by = Clock::now() + task->timings.write;
      watch->watch_reading();
      auto [write_ec, written] = co_await ws->async_write(asio::buffer(*queued), kTuple);
      if (write_ec || ended()) break;
      queued.reset();
      watch->message_by.reset();
      watch->watch_reading();
    }
    buffer.clear();
    auto [read_ec, read] = co_await ws->async_read(buffer, kTuple);
    if (read_ec || ended()) break;
    watch->pong_by.reset();
    if (subscribed) watch->read_by = Clock::now() + task->timings.subscribed;
    watch->watch_reading();
    if (!ws->got_text()) continue;

    auto message = parse_strict_json(beast::buffers_to_string(buffer.data()),
                                      [](std::span<const std::string>, std::string_view) { return true; });
    if (!message || !message->is_object()) continue;
    auto event = message->find("event");
    if (event == message->end() || !event->is_string()) continue;
    auto channel = message->find("channel");
    const bool channel_matches =
        channel != message->end() && channel->is_string() && channel->get_ref<const std::string&>() == task->realtime.channel;
    const std::string& name = event->get_ref<const std::string&>();
    if (name == "pusher:connection_established") {
      if (!subscribe_sent) {
        queued = pusher_subscribe_message(task->realtime.channel);
        subscribe_sent = true;
      }
    } else if (name == "pusher:ping") {
      queued = pusher_pong_message();
    } else if (name == "pusher:error") {
      break;
    } else if (name == "pusher_internal:subscription_succeeded") {
      if (subscribe_sent && channel_matches && !subscribed) {
        subscribed = true;
        task->signal->subscribe_succeeded();
        watch->read_by = Clock::now() + task->timings.subscribed;
        watch->watch_reading();
      }
    } else if (name == task->realtime.event) {
      if (subscribed && channel_matches) task->signal->add_change();
    }
  }
  ws->control_callback();
}

asio::awaitable<void> run_realtime(std::shared_ptr<RealtimeTask::State> task) {
  auto delay = task->timings.first_backoff;
  for (;;) {
    co_await run_connection(task);
    if (task->cancelled) co_return;
    if (task->signal->subscribed()) {
      delay = task->timings.first_backoff;
      task->signal->set_subscribed(false);
    }
    if (task->timings.on_backoff) task->timings.on_backoff(delay);
    task->backoff.expires_after(delay);
    co_await task->backoff.async_wait(kTuple);
    if (task->cancelled) co_return;
    delay = std::min(delay * 2, task->timings.max_backoff);
  }
}

}  // namespace

RealtimeTask run_feed_realtime(asio::any_io_executor executor, Realtime realtime, std::shared_ptr<RealtimeSignal> signal,
                               std::string web_host, net::HttpRouting routing, RealtimeTimings timings,
                               NameLookup lookup) {
  auto state = std::make_shared<RealtimeTask::State>(executor);
  state->realtime = std::move(realtime);
  state->signal = std::move(signal);
  state->web_host = std::move(web_host);
  state->routing = std::move(routing);
  state->timings = timings;
  state->lookup = std::move(lookup);
  asio::co_spawn(executor, run_realtime(state), asio::detached);
  RealtimeTask task;
  task.state_ = std::move(state);
  return task;
}

}  // namespace mirval::feed
