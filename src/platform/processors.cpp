/*
 * Counts the processors in the calling thread's affinity mask, falling back to the machine's
 * count, then to 1 when that is unknown too.
 */
#include "platform/processors.h"

#include <sched.h>

#include <thread>

namespace mirval::platform {

unsigned usable_processors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const unsigned machine = std::thread::hardware_concurrency();
  return machine == 0 ? 1 : machine;
}

}  // namespace mirval::platform
