// Preloaded into a child process: the system's name lookup for one host name
// (MIRVAL_SLOW_LOOKUP_HOST) takes MIRVAL_SLOW_LOOKUP_MS milliseconds and then finds
// nothing, as a resolver that never hears back does; every other name is looked up as usual.
// When MIRVAL_SLOW_LOOKUP_MARK names a file, the slow lookup creates it as it begins, so that
// a test knows the lookup is under way.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <netdb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern "C" __attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service,
                                                                  const addrinfo* hints, addrinfo** result) {
  const char* slow = std::getenv("MIRVAL_SLOW_LOOKUP_HOST");
  if (node != nullptr && slow != nullptr && std::strcmp(node, slow) == 0) {
    if (const char* mark = std::getenv("MIRVAL_SLOW_LOOKUP_MARK")) {
      const int fd = ::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
    const char* pause = std::getenv("MIRVAL_SLOW_LOOKUP_MS");
    const long ms = pause != nullptr ? std::atol(pause) : 30'000;
    timespec left{ms / 1000, (ms % 1000) * 1'000'000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return EAI_NONAME;
  }
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto system_lookup = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  if (system_lookup == nullptr) return EAI_SYSTEM;
  return system_lookup(node, service, hints, result);
}
