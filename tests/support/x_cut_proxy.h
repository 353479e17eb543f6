#pragma once

// An X display that passes its clients through to a real server and dies at a request the
// test names: as that request arrives, every connection is closed and the display's socket
// goes, as they do when a server is killed. The moment is then a point in the client's own
// conversation, not in time: the same request every run, whatever the machine's load.
//
// Requests are counted over the whole display in the order they arrive (each connection's
// set-up counts as one), so a client that connects twice — a check first, its toolkit
// next — has both counted.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace mirval::test {

struct XRequest {
  std::size_t index = 0;       // in the display's order, from 0
  std::size_t connection = 0;  // the connection's number, in the order they came, from 0
  bool setup = false;          // the connection's set-up, not a request
  std::uint8_t opcode = 0;
  std::string_view bytes;      // the whole request, as the client sent it
  bool little_endian = true;

  // The request's 32-bit field at `offset` bytes into it, in the client's byte order.
  std::uint32_t card32(std::size_t offset) const;
  // An InternAtom request's name (opcode 16), or empty.
  std::string_view atom_name() const;
};

class XCutProxy {
 public:
  // `server_display`: the real server, as ":N".
  explicit XCutProxy(const std::string& server_display);
  ~XCutProxy();
  XCutProxy(const XCutProxy&) = delete;
  XCutProxy& operator=(const XCutProxy&) = delete;

  // ":M", the display the clients are given; empty when none could be made (`failure` says why).
  const std::string& display() const;
  const std::string& failure() const;
  // The display dies as the first request `at` accepts arrives (it is not passed on).
  void die_at(std::function<bool(const XRequest&)> at);
  // The display dies now.
  void die();
  bool dead() const;
  // How many requests have arrived, and a line for each (connection, index, opcode).
  std::size_t requests() const;
  std::string log() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mirval::test
