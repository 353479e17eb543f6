#pragma once

// A Pusher-protocol websocket server of our own for tests, served by the loopback HTTPS
// server at "/app/<key>" on its port, so a client routed to the web host reaches the API
// and the push channel alike. Each connection greets with "pusher:connection_established"
// (its data a JSON string, as Pusher sends it), answers "pusher:subscribe" as scripted,
// answers a client's "pusher:ping" and ping frames, and records every client frame. Tests
// push frames and faults to the open connections: change events, pings, errors, close
// frames, oversized frames, drops, or nothing at all.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/https_server/https_test_server.h"

namespace mirval::test {

struct PusherScript {
  enum class Subscribe { Requested, OtherChannel, Never };
  Subscribe subscribe = Subscribe::Requested;
  bool greet = true;             // send "pusher:connection_established"
  bool greet_twice = false;
  bool refuse_handshake = false;  // answer the upgrade with 403
};

struct ClientFrame {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind;
  std::string payload;
};

struct PusherConnectionRecord {
  std::string target;
  std::string origin;
  std::string host;
  std::vector<ClientFrame> frames;
  bool open = true;
  std::chrono::steady_clock::time_point opened_at;
  std::chrono::steady_clock::time_point closed_at;
  // When the ping flood's last write began: the client took no ping sent after it.
  std::chrono::steady_clock::time_point flood_last_write;
};

class PusherTestServer {
 public:
  static constexpr const char* kConnectionEstablished =
      R"({"event":"pusher:connection_established","data":"{\"socket_id\":\"1.2\",\"activity_timeout\":120}"})";

  explicit PusherTestServer(HttpsTestServer& server, std::string prefix = "/app/");
  ~PusherTestServer();
  PusherTestServer(const PusherTestServer&) = delete;
  PusherTestServer& operator=(const PusherTestServer&) = delete;

  void set_script(PusherScript script);  // for connections opened from now on

  // To every open connection.
  void send_text(std::string text);
  void send_event(std::string event, std::string channel, std::string data = "{}");
  void send_ping_frame(std::string payload);
  void send_pong_frame(std::string payload);    // unasked
  void send_binary_frame(std::string payload);
  void send_close_frame();
  void send_raw_text_frame(std::size_t size);  // one text frame of this many bytes
  void drop_connections();                     // end without a close frame
  // A close frame, and then the connection is held: nothing more is read, sent or closed,
  // so the client's closing never completes.
  void send_close_frame_and_hold();
  // From now on, every open connection sends ping frames as fast as the client takes them
  // and reads nothing more, so the client's pongs fill the socket buffers and then find no
  // room. The buffers keep the sizes they were opened with: shrinking one on an open loopback
  // connection can stall it for good in retransmission back-off, and a stalled flood would
  // leave the client nothing unwritten.
  void flood_pings_without_reading();

  std::size_t connection_count() const;
  std::vector<PusherConnectionRecord> connections() const;
  // Waits (up to `timeout`) until `condition` holds over the records; true when it does.
  bool wait_until(const std::function<bool(const std::vector<PusherConnectionRecord>&)>& condition,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mirval::test
