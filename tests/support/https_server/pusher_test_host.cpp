// The Pusher-protocol test server as a program of its own, for clients in other languages
// (the pusher-js conformance test). It prints one JSON line with its port and the launcher's
// own subscribe and pong messages, then reads commands from standard input, one per line:
//
//   event EVENT CHANNEL DATA   an event to every open connection (DATA: the rest of the line)
//   text JSON                  a text frame as written
//   ping-frame PAYLOAD         a websocket ping frame
//   frames                     prints one JSON line: per connection, the client's frames
//   quit                       (or the end of input) stops the server
#include <iostream>
#include <string>

#include "app/feed/feed_realtime.h"
#include "core/common/strict_json.h"
#include "support/https_server/https_test_server.h"
#include "support/https_server/pusher_test_server.h"

namespace {

using namespace mirval;

std::string_view kind_name(test::ClientFrame::Kind kind) {
  switch (kind) {
    case test::ClientFrame::Kind::Text: return "text";
    case test::ClientFrame::Kind::Binary: return "binary";
    case test::ClientFrame::Kind::Ping: return "ping";
    case test::ClientFrame::Kind::Pong: return "pong";
    case test::ClientFrame::Kind::Close: return "close";
  }
  return "unknown";
}

// The first word of `line` and the rest after one space.
std::pair<std::string, std::string> split_word(const std::string& line) {
  const std::size_t space = line.find(' ');
  if (space == std::string::npos) return {line, ""};
  return {line.substr(0, space), line.substr(space + 1)};
}

}  // namespace

int main() {
  test::HttpsTestServer server;
  test::PusherTestServer pusher(server);
  Json hello = Json::object();
  hello["port"] = server.port();
  hello["subscribe"] = feed::pusher_subscribe_message("launcher-game-updates.1");
  hello["pong"] = feed::pusher_pong_message();
  std::cout << to_compact_json(hello) << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    auto [command, rest] = split_word(line);
    if (command == "quit") break;
    if (command == "event") {
      auto [event, after_event] = split_word(rest);
      auto [channel, data] = split_word(after_event);
      pusher.send_event(event, channel, data);
    } else if (command == "text") {
      pusher.send_text(rest);
    } else if (command == "ping-frame") {
      pusher.send_ping_frame(rest);
    } else if (command == "frames") {
      Json connections = Json::array();
      for (const auto& record : pusher.connections()) {
        Json frames = Json::array();
        for (const auto& frame : record.frames) {
          Json item = Json::object();
          item["kind"] = kind_name(frame.kind);
          item["payload"] = frame.payload;
          frames.push_back(std::move(item));
        }
        connections.push_back(std::move(frames));
      }
      std::cout << to_compact_json(connections) << std::endl;
    } else {
      std::cerr << "unknown command: " << command << std::endl;
    }
  }
  return 0;
}
