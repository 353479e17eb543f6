#include "core/net/thread_state.h"

#include <dlfcn.h>
#include <openssl/crypto.h>

namespace mirval::net {

void release_openssl_thread_state() {
  // The launcher loads OpenSSL on its first use: a thread of a process that never used it has
  // nothing to release, and asking would load it.
  void* crypto = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
  if (crypto == nullptr) return;
  ::dlclose(crypto);
  OPENSSL_thread_stop();
}

}  // namespace mirval::net
