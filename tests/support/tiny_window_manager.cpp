/*
 * Answers the window requests of an X display's clients from a background thread. The constructor
 * connects, announces itself and asks for the root window's requests before the thread starts;
 * from then on the thread alone uses the connection, until the destructor wakes it through a pipe
 * and joins it. If the display or the pipe cannot be opened, no thread starts and `running()`
 * stays false.
 */
#include "support/tiny_window_manager.h"

#include <poll.h>
#include <unistd.h>

#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace mirval::test {

class TinyWindowManager::Loop {
 public:
  // The error handler set here holds for the whole process, not just for this connection.
  explicit Loop(const std::string& display_name) {
    // A window gone between a request and its answer is no failure of the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    display_ = XOpenDisplay(display_name.c_str());
    if (display_ == nullptr || ::pipe(stop_) != 0) return;
    wm_state_ = XInternAtom(display_, "WM_STATE", False);
    change_state_ = XInternAtom(display_, "WM_CHANGE_STATE", False);
    active_window_ = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    XChangeProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_SUPPORTED", False), XA_ATOM,
                    32, PropModeReplace, reinterpret_cast<const unsigned char*>(&active_window_), 1);
    // With redirection, the server turns other clients' map and configure calls on top-level
    // windows into events here instead of carrying them out.
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureRedirectMask | SubstructureNotifyMask);
    // Waits until the server has handled the selection, so a window mapped after the constructor
    // returns is already redirected.
    XSync(display_, False);
    // Set before the thread starts and not changed later, so `running()` needs no lock.
    running_ = true;
    thread_ = std::thread([this] { run(); });
  }
  ~Loop() {
    if (thread_.joinable()) {
      const char byte = 0;
      (void)!::write(stop_[1], &byte, 1);
      // The join must come before the display and the pipe are closed, since the thread uses both.
      thread_.join();
    }
    if (display_ != nullptr) XCloseDisplay(display_);
    for (int fd : stop_) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool running() const { return running_; }

 private:
  void set_state(Window window, long state) {
    // Xlib takes 32-bit property data as an array of long, even where long has 64 bits. The second
    // element is the icon window, here none.
    const long data[2] = {state, static_cast<long>(None)};
    XChangeProperty(display_, window, wm_state_, wm_state_, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data), 2);
  }
  void give_keyboard(Window window) {
    XRaiseWindow(display_, window);
    XSetInputFocus(display_, window, RevertToPointerRoot, CurrentTime);
  }
  void run() {
    for (;;) {
      // Xlib may already hold events in its own queue, where poll cannot see them, so the queue is
      // emptied before each wait.
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        switch (event.type) {
          case MapRequest:
            XMapWindow(display_, event.xmaprequest.window);
            set_state(event.xmaprequest.window, NormalState);
            give_keyboard(event.xmaprequest.window);
            break;
          case ConfigureRequest: {
            const XConfigureRequestEvent& request = event.xconfigurerequest;
            XWindowChanges changes{request.x,          request.y,       request.width, request.height,
                                   request.border_width, request.above, request.detail};
            // Grants the request as made; `value_mask` tells the server which of the fields count.
            XConfigureWindow(display_, request.window, static_cast<unsigned>(request.value_mask), &changes);
            break;
          }
          case ClientMessage:
            if (event.xclient.message_type == change_state_ && event.xclient.data.l[0] == IconicState) {
              XUnmapWindow(display_, event.xclient.window);
              set_state(event.xclient.window, IconicState);
            } else if (event.xclient.message_type == active_window_) {
              give_keyboard(event.xclient.window);
            }
            break;
          default: break;
        }
      }
      XFlush(display_);
      pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // After a failed poll, such as one broken off by a signal, `revents` means nothing, so the
      // loop starts over.
      if (::poll(fds, 2, -1) < 0) continue;
      if ((fds[1].revents & POLLIN) != 0) return;
    }
  }

  Display* display_ = nullptr;
  int stop_[2] = {-1, -1};
  Atom wm_state_ = 0;
  Atom change_state_ = 0;
  Atom active_window_ = 0;
  bool running_ = false;
  std::thread thread_;
};


TinyWindowManager::TinyWindowManager(const std::string& display_name) : loop_(std::make_unique<Loop>(display_name)) {}
// Defined here, where `Loop` is complete, because `unique_ptr` needs the whole type to delete it.
TinyWindowManager::~TinyWindowManager() = default;
bool TinyWindowManager::running() const { return loop_->running(); }

}  // namespace mirval::test
