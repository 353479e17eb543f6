#pragma once

#include <string>
#include <sys/types.h>

namespace mirval::test {

// A private X server (Xvfb) on a display number it picks itself; DISPLAY points at it
// while the object lives, and the server is stopped at the end. The server is ready when
// the object is: it has accepted a client's connection set-up.
//
// The server never resets, unless told to. An X server resets when its last client
// disconnects and, while it does, drops every client that connected in the meantime; a test
// that looks at the windows with a short connection of its own would otherwise, now and
// then, make the server drop the program it is starting, whose toolkit then reports that no
// platform plugin could be initialized.
struct XvfbOptions {
  // The server's authority file ("-auth"): it then serves only the clients that send a cookie
  // the file holds.
  std::string auth_file;
  // Whether the server resets as its last client leaves, as a server started for one program
  // does. The client that found it ready then stays until `let_first_client_go`, so that the
  // test's own first client meets a server that is not resetting.
  bool resets = false;
  // The screen's size in pixels and depth, as Xvfb's "-screen 0" takes it.
  std::string screen = "1280x800x24";
};

class Xvfb {
 public:
  explicit Xvfb(const XvfbOptions& options = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // False when no server could be started; `failure` then says why.
  bool running() const { return pid_ > 0 && !display_.empty(); }
  const std::string& failure() const { return failure_; }
  const std::string& display() const { return display_; }
  // The server's process, for a test that stops it (SIGSTOP) to hold its clients.
  pid_t pid() const { return pid_; }
  // Closes the connection that found a resetting server ready: the server resets as it
  // leaves when no other client is connected by then.
  void let_first_client_go();

 private:
  pid_t pid_ = -1;
  int first_client_ = -1;
  std::string display_;
  std::string failure_;
};

// A local display number, from `from` on, that no server uses: neither its socket file in
// "/tmp/.X11-unix" nor its abstract name is there.
int unused_display_number(int from);

}  // namespace mirval::test
