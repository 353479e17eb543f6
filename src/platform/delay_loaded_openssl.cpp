#include "platform/delay_loaded_openssl.h"

#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

// Generated from delay_loaded_openssl.symbols: the entry points, their table and the names.
extern "C" void* mirval_openssl_slots[];
extern "C" const char* const mirval_openssl_names[];
extern "C" const std::size_t mirval_openssl_count;

namespace {

// Loads libssl (and with it libcrypto) and points every entry of the table at its function.
bool load_openssl() {
  // Local: OpenSSL's names stay out of the global scope, where this program's entry points
  // would otherwise answer for them.
  void* library = ::dlopen(MIRVAL_OPENSSL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "Could not load %s: %s\n", MIRVAL_OPENSSL_LIBRARY, ::dlerror());
    return false;
  }
  for (std::size_t i = 0; i < mirval_openssl_count; ++i) {
    void* function = ::dlsym(library, mirval_openssl_names[i]);
    if (function == nullptr) {
      std::fprintf(stderr, "Could not load %s: no %s\n", MIRVAL_OPENSSL_LIBRARY, mirval_openssl_names[i]);
      return false;
    }
    std::atomic_ref(mirval_openssl_slots[i]).store(function, std::memory_order_release);
  }
  return true;
}

}  // namespace

// Called by an entry point whose table entry still leads here, with all its arguments saved;
// answers the function to continue in.
extern "C" void* mirval_openssl_resolve(std::size_t index) noexcept {
  static const bool loaded = load_openssl();
  if (!loaded) std::abort();
  return std::atomic_ref(mirval_openssl_slots[index]).load(std::memory_order_acquire);
}
