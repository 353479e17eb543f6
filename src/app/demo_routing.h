#pragma once

// Where the launcher's HTTPS connections go. The product uses the system's resolver and
// certificates. A build made for the demo (CMake option MIRVAL_DEMO_ROUTING) may instead send
// the service's host names to a local demo host: "demo-routing.json" in the data folder lists
// the routes and a further certificate authority to trust, for example
//   {"connect_to": ["game.example:443:127.0.0.1:8443"], "ca_file": "/path/test-ca.pem"}
// Certificate and host-name checks stay on either way. Any other build never reads the file.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/net/http_client.h"

class QWidget;

namespace mirval::app {

class Launcher;

inline constexpr std::string_view kDemoRoutingFileName = "demo-routing.json";

// Reads the routing file's text: an object with "connect_to" (an array of
// "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" entries) and "ca_file" (a PEM file's path),
// nothing else.
std::expected<net::HttpRouting, std::string> parse_demo_routing(std::string_view text);

// The routing of this program's HTTPS clients. A demo build with a routing file in
// `data_folder` says on standard error that it uses it (or why it cannot, then routing
// nothing); every other case gives the product's routing.
net::HttpRouting program_http_routing(const std::filesystem::path& data_folder);

// In a demo build: runs the self-update check after the first check job if the scheduled
// one met that job (`DemoUpdateCatchUp`). Started with MIRVAL_DEMO_SCREENSHOT naming a PNG
// file, also, 10 s after the last of them has ended, saves the window's picture there, presses
// Play and saves the picture once the game has started ("…-game.png"), then opens the
// game-updates page once the feed has loaded, saves that picture beside it ("…-updates.png")
// and quits. Any other build does nothing.
void watch_demo_run(QWidget& window, std::weak_ptr<Launcher> launcher);

}  // namespace mirval::app
