#pragma once

// A signal state that a child must not inherit: while the object lives, this process
// ignores SIGPIPE and SIGHUP and the calling thread blocks SIGUSR2 and SIGTERM. Everything
// is put back as it was when the object goes.

#include <signal.h>

namespace mirval::test {

class InheritableSignalState {
 public:
  InheritableSignalState() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &pipe_before_);
    ::sigaction(SIGHUP, &ignore, &hup_before_);
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGUSR2);
    sigaddset(&held, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &held, &mask_before_);
  }
  ~InheritableSignalState() {
    ::pthread_sigmask(SIG_SETMASK, &mask_before_, nullptr);
    ::sigaction(SIGHUP, &hup_before_, nullptr);
    ::sigaction(SIGPIPE, &pipe_before_, nullptr);
  }
  InheritableSignalState(const InheritableSignalState&) = delete;
  InheritableSignalState& operator=(const InheritableSignalState&) = delete;

 private:
  struct sigaction pipe_before_ {};
  struct sigaction hup_before_ {};
  sigset_t mask_before_{};
};

}  // namespace mirval::test
