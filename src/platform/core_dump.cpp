#include "platform/core_dump.h"

#include <sys/prctl.h>

#include <atomic>

namespace mirval::platform {

void keep_secrets_out_of_core_dumps() {
  // A process that is not dumpable writes no core on a crash, and nobody but the
  // administrator may read its memory through ptrace or /proc. Excluding only the pages that
  // hold passwords would not do: the strings, JSON values and widgets that carry them are
  // copied and freed all over the heap.
  static std::atomic<bool> marked{false};
  if (marked.exchange(true, std::memory_order_acq_rel)) return;
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace mirval::platform
