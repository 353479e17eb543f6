#pragma once

// What a thread that used the network or the digests leaves behind when it ends.

namespace mirval::net {

// Frees what OpenSSL keeps for the calling thread (its error queue, its random generators,
// its cached contexts). OpenSSL frees them itself as the thread's very last act; doing it
// before the thread reports its end means that whoever awaits the thread (the process's
// exit path included) finds nothing of it left.
void release_openssl_thread_state();

// Calls `release_openssl_thread_state` as it goes out of scope. Declared first in a thread's
// body, it runs after everything else the body owns is gone.
class OpensslThreadStateRelease {
 public:
  OpensslThreadStateRelease() = default;
  ~OpensslThreadStateRelease() { release_openssl_thread_state(); }
  OpensslThreadStateRelease(const OpensslThreadStateRelease&) = delete;
  OpensslThreadStateRelease& operator=(const OpensslThreadStateRelease&) = delete;
};

}  // namespace mirval::net
