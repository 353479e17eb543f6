#include "core/net/thread_state.h"

#include <openssl/crypto.h>

namespace mirval::net {

void release_openssl_thread_state() { OPENSSL_thread_stop(); }

}  // namespace mirval::net
