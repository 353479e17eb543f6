/*
 * Plays the server side of the Pusher protocol on websocket upgrades handed over by
 * HttpsTestServer. Each connection runs serve() on its own thread: it answers the handshake, adds
 * a record and an outbox, and stays in run() until the connection ends. The public send methods
 * never write to a socket; they leave encoded frames or flags in the outboxes under the shared
 * mutex, and run() picks them up on its next round. Records outlive their connections, so a test
 * can inspect them or wait on them afterwards.
 */
#include "support/https_server/pusher_test_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "core/common/base64.h"
#include "core/common/strict_json.h"
#include "support/https_server/https_test_server_upgrade.h"

namespace mirval::test {

namespace asio = boost::asio;

namespace {

enum Opcode : unsigned char { kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// The client compares this value, the base64 of the raw SHA-1 digest over its key and the
// protocol's fixed GUID, and refuses the upgrade if it differs.
std::string websocket_accept(std::string_view key) {
  const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Sets the final-fragment bit, so each frame is a whole message, and leaves the mask bit clear, as
// servers must. Lengths below 126 fit the second byte; a payload of 300 is written as 126, 1, 44
// (1 * 256 + 44).
std::string frame(unsigned char opcode, std::string_view payload) {
  std::string out;
  out += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    out += static_cast<char>(payload.size());
  } else if (payload.size() <= 0xffff) {
    out += static_cast<char>(126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((payload.size() >> shift) & 0xff);
  }
  out += payload;
  return out;
}

struct ParsedFrame {
  unsigned char opcode;
  std::string payload;
};

// Takes one whole client frame off the front of `bytes`, unmasked.
std::optional<ParsedFrame> take_frame(std::string& bytes) {
  // Until a whole frame has arrived, `bytes` stays untouched, so the caller can append more and
  // call again.
  if (bytes.size() < 2) return std::nullopt;
  const unsigned char b0 = static_cast<unsigned char>(bytes[0]);
  const unsigned char b1 = static_cast<unsigned char>(bytes[1]);
  std::size_t at = 2;
  std::uint64_t length = b1 & 0x7f;
  if (length == 126) {
    if (bytes.size() < 4) return std::nullopt;
    length = (static_cast<unsigned char>(bytes[2]) << 8) | static_cast<unsigned char>(bytes[3]);
    at = 4;
  } else if (length == 127) {
    if (bytes.size() < 10) return std::nullopt;
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[2 + i]);
    at = 10;
  }
  const bool masked = (b1 & 0x80) != 0;
  const std::size_t mask_at = at;
  if (masked) at += 4;
  // A masked two-byte payload, for example, needs 2 + 4 + 2 = 8 bytes before it is taken.
  if (bytes.size() < at + length) return std::nullopt;
  ParsedFrame parsed{static_cast<unsigned char>(b0 & 0x0f), bytes.substr(at, length)};
  if (masked) {
    // The four mask bytes repeat over the payload. They are read from `bytes`, so the erase has to
    // come after this loop.
    for (std::size_t i = 0; i < parsed.payload.size(); ++i) parsed.payload[i] ^= bytes[mask_at + i % 4];
  }
  bytes.erase(0, at + length);
  return parsed;
}

// A close frame with the status 1000, normal closure.
std::string normal_close_frame() { return frame(kClose, std::string("\x03\xe8", 2)); }

}  // namespace

// Shared by the server object and its upgrade handler. The mutex guards the script, the records
// and the outboxes; `changed` is notified when a record is added, gains a frame or is closed.
struct PusherTestServer::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  PusherScript script;
  std::vector<PusherConnectionRecord> records;
  // One connection's mailbox: test threads fill it and the connection's thread empties it.
  // `record` is an index into `records`, which stays valid because records are only appended.
  struct Outbox {
    std::size_t record = 0;
    std::deque<std::string> frames;  // encoded
    bool drop = false;
    bool flood = false;
    bool hold = false;  // after the frames queued, neither read nor close
  };
  std::vector<std::shared_ptr<Outbox>> outboxes;

  // Reaches only the connections open now; later ones do not get the frame. An empty `encoded`
  // queues nothing, so that `drop` can be set alone.
  void to_all(std::string encoded, bool drop = false) {
    {
      std::lock_guard lock(mutex);
      for (auto& outbox : outboxes) {
        if (!encoded.empty()) outbox->frames.push_back(encoded);
        if (drop) outbox->drop = true;
      }
    }
  }

  void record_frame(std::size_t index, ClientFrame client_frame) {
    {
      std::lock_guard lock(mutex);
      records[index].frames.push_back(std::move(client_frame));
    }
    changed.notify_all();
  }

  void serve(UpgradedConnection& connection) {
    auto& stream = connection.stream;
    boost::system::error_code ec;
    PusherScript now;
    {
      // The connection works on this copy, so a script set later affects only later handshakes.
      std::lock_guard lock(mutex);
      now = script;
    }
    // A refused handshake leaves no record and does not count as a connection.
    if (now.refuse_handshake) {
      asio::write(stream, asio::buffer(std::string_view("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")), ec);
      return;
    }
    const auto key = connection.request["Sec-WebSocket-Key"];
    const std::string answer = fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n",
        websocket_accept(std::string_view(key.data(), key.size())));
    // Opened as the answer goes out: the client's limits start after it, however late this
    // thread runs on.
    const auto answered_at = std::chrono::steady_clock::now();
    asio::write(stream, asio::buffer(answer), ec);
    if (ec) return;

    auto outbox = std::make_shared<Outbox>();
    {
      std::lock_guard lock(mutex);
      PusherConnectionRecord record;
      record.target = std::string(connection.request.target());
      record.origin = std::string(connection.request["Origin"]);
      record.host = std::string(connection.request["Host"]);
      record.opened_at = answered_at;
      outbox->record = records.size();
      records.push_back(std::move(record));
      // The greeting is queued before the outbox becomes visible to to_all(), under the same lock,
      // so no broadcast can get ahead of it.
      if (now.greet) outbox->frames.push_back(frame(kText, kConnectionEstablished));
      if (now.greet && now.greet_twice) outbox->frames.push_back(frame(kText, kConnectionEstablished));
      outboxes.push_back(outbox);
    }
    changed.notify_all();
    run(connection, *outbox, now);
    {
      // The record stays, marked closed, while the outbox goes, so later broadcasts skip this
      // connection.
      std::lock_guard lock(mutex);
      records[outbox->record].open = false;
      records[outbox->record].closed_at = std::chrono::steady_clock::now();
      std::erase(outboxes, outbox);
    }
    changed.notify_all();
  }

  // Until the client lets go or the server stops; the writes wait while the client's
  // receive buffer is full, which is how a server that never reads behaves.
  void flood_pings(UpgradedConnection& connection, std::size_t record) {
    const int fd = connection.stream.next_layer().native_handle();
    std::string batch;
    // 125 bytes is the largest payload a control frame may carry. With its two-byte header each
    // ping takes 127 bytes, so a batch is 64 * 127 = 8128 bytes.
    for (int i = 0; i < 64; ++i) batch += frame(kPing, std::string(125, 'p'));
    boost::system::error_code ec;
    while (!connection.stopping()) {
      pollfd watched{fd, POLLOUT, 0};
      // The 50 ms limit brings the loop back to the stopping() check while the client's side is
      // full.
      if (::poll(&watched, 1, 50) <= 0) continue;
      if (watched.revents & (POLLERR | POLLHUP)) return;
      {
        // Stamped before the write, which may block for long, so it tells when the latest write
        // began.
        std::lock_guard lock(mutex);
        records[record].flood_last_write = std::chrono::steady_clock::now();
      }
      asio::write(connection.stream, asio::buffer(batch), ec);
      if (ec) return;
    }
  }

  // Each round sends what is queued, obeys the flags, answers every whole client frame, then waits
  // up to 10 ms for input. That short wait bounds how long a newly queued frame sits while the
  // client is silent.
  void run(UpgradedConnection& connection, Outbox& outbox, const PusherScript& script) {
    auto& stream = connection.stream;
    const int fd = stream.next_layer().native_handle();
    // Bytes read along with the upgrade request may already hold client frames, so parsing starts
    // with them.
    std::string bytes(static_cast<const char*>(connection.buffer.data().data()), connection.buffer.size());
    boost::system::error_code ec;
    auto send = [&](const std::string& encoded) {
      asio::write(stream, asio::buffer(encoded), ec);
      return !ec;
    };
    for (;;) {
      if (connection.stopping()) return;
      std::deque<std::string> pending;
      bool drop = false;
      bool flood = false;
      bool hold = false;
      {
        std::lock_guard lock(mutex);
        // Swapping empties the outbox under the lock and lets the writes run without it, so a slow
        // client does not hold up the test threads.
        pending.swap(outbox.frames);
        drop = outbox.drop;
        flood = outbox.flood;
        hold = outbox.hold;
      }
      if (flood) {
        flood_pings(connection, outbox.record);
        return;
      }
      // Goes before the drop and hold checks, so frames queued ahead of either flag still go out.
      for (const std::string& encoded : pending) {
        if (!send(encoded)) return;
      }
      if (drop) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      // Only the server's stop ends this wait; whatever the client sends, such as its close reply,
      // stays unread.
      if (hold) {
        while (!connection.stopping()) ::poll(nullptr, 0, 10);
        return;
      }
      while (auto parsed = take_frame(bytes)) {
        switch (parsed->opcode) {
          case kText: {
            // Recorded before parsing, so text that is not valid JSON shows up in the record too.
            record_frame(outbox.record, {ClientFrame::Kind::Text, parsed->payload});
            auto message = parse_strict_json(parsed->payload, [](auto, auto) { return true; });
            if (!message || !message->is_object() || !message->contains("event")) break;
            const Json& event = (*message)["event"];
            if (event == "pusher:ping") {
              if (!send(frame(kText, R"({"event":"pusher:pong","data":"{}"})"))) return;
            } else if (event == "pusher:subscribe" && script.subscribe != PusherScript::Subscribe::Never) {
              // This channel is confirmed unless the script asks for the requested one and the
              // message names it as a string. A request for "launcher-game-updates.1" is thus
              // confirmed as .1 under Requested and as .9 otherwise.
              std::string channel = "launcher-game-updates.9";
              if (script.subscribe == PusherScript::Subscribe::Requested && message->contains("data") &&
                  (*message)["data"].is_object() && (*message)["data"].value("channel", Json()).is_string()) {
                channel = (*message)["data"]["channel"].get<std::string>();
              }
              Json reply = Json::object();
              reply["event"] = "pusher_internal:subscription_succeeded";
              reply["channel"] = channel;
              // A string holding JSON text, not a nested object.
              reply["data"] = "{}";
              if (!send(frame(kText, to_compact_json(reply)))) return;
            }
            break;
          }
          case kBinary:
            record_frame(outbox.record, {ClientFrame::Kind::Binary, parsed->payload});
            break;
          case kPing:
            record_frame(outbox.record, {ClientFrame::Kind::Ping, parsed->payload});
            if (!send(frame(kPong, parsed->payload))) return;
            break;
          case kPong:
            record_frame(outbox.record, {ClientFrame::Kind::Pong, parsed->payload});
            break;
          case kClose:
            record_frame(outbox.record, {ClientFrame::Kind::Close, parsed->payload});
            // Echoes just the two-byte status code without the reason; an empty close payload gets
            // an empty close frame back.
            send(frame(kClose, parsed->payload.substr(0, 2)));
            return;
          // Continuation frames and reserved opcodes end the connection unrecorded.
          default:
            return;
        }
      }
      // Records the TLS layer took from the socket but has not decrypted yet wait in its
      // read buffer, where polling the socket cannot see them.
      SSL* tls = stream.native_handle();
      // Polling is right only when neither decrypted nor undecrypted bytes are buffered. A timeout
      // starts the next round, which looks at the outbox again.
      if (SSL_pending(tls) == 0 && BIO_ctrl_pending(SSL_get_rbio(tls)) == 0) {
        pollfd watched{fd, POLLIN, 0};
        if (::poll(&watched, 1, 10) <= 0) continue;
      }
      char chunk[16384];
      const std::size_t read = stream.read_some(asio::buffer(chunk), ec);
      if (ec) return;
      bytes.append(chunk, read);
    }
  }
};

PusherTestServer::PusherTestServer(HttpsTestServer& server, std::string prefix) : state_(std::make_shared<State>()) {
  // The handler holds the state itself, not this object, so connections still running after the
  // destructor keep valid state.
  server.set_upgrade_handler(std::move(prefix), [state = state_](UpgradedConnection& connection) { state->serve(connection); });
}

PusherTestServer::~PusherTestServer() = default;

void PusherTestServer::set_script(PusherScript script) {
  std::lock_guard lock(state_->mutex);
  state_->script = script;
}

void PusherTestServer::send_text(std::string text) { state_->to_all(frame(kText, text)); }

// `data` is sent as a JSON string, so JSON text in it arrives escaped and the client parses it a
// second time. An empty channel leaves the field out.
void PusherTestServer::send_event(std::string event, std::string channel, std::string data) {
  Json message = Json::object();
  message["event"] = std::move(event);
  if (!channel.empty()) message["channel"] = std::move(channel);
  message["data"] = std::move(data);
  send_text(to_compact_json(message));
}

void PusherTestServer::send_ping_frame(std::string payload) { state_->to_all(frame(kPing, payload)); }
void PusherTestServer::send_pong_frame(std::string payload) { state_->to_all(frame(kPong, payload)); }
void PusherTestServer::send_binary_frame(std::string payload) { state_->to_all(frame(kBinary, payload)); }
void PusherTestServer::send_close_frame() { state_->to_all(normal_close_frame()); }
// Spaces alone make a text message of a chosen size that is not a JSON document.
void PusherTestServer::send_raw_text_frame(std::size_t size) { state_->to_all(frame(kText, std::string(size, ' '))); }
// Frame and flag are set under one lock; otherwise run() could send the close frame and go on
// reading before it saw the hold.
void PusherTestServer::send_close_frame_and_hold() {
  std::lock_guard lock(state_->mutex);
  for (auto& outbox : state_->outboxes) {
    outbox->frames.push_back(normal_close_frame());
    outbox->hold = true;
  }
}
void PusherTestServer::drop_connections() { state_->to_all({}, true); }

void PusherTestServer::flood_pings_without_reading() {
  std::lock_guard lock(state_->mutex);
  for (auto& outbox : state_->outboxes) outbox->flood = true;
}

// Counts every connection accepted so far, closed ones included.
std::size_t PusherTestServer::connection_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->records.size();
}

std::vector<PusherConnectionRecord> PusherTestServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

// The condition runs with the mutex held, so it must use the records it is given; calling
// connections() from it would deadlock. It is checked once before waiting, and the result is false
// if it still fails at the timeout.
bool PusherTestServer::wait_until(const std::function<bool(const std::vector<PusherConnectionRecord>&)>& condition,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return condition(state_->records); });
}

}  // namespace mirval::test
