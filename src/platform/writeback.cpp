#include "platform/writeback.h"

#include <fcntl.h>

namespace mirval::platform {

void start_writeback(const File& file) {
  if (!file.is_open()) return;
  // Queues the pages for writing and returns; a failure here only means the flush does it all.
  (void)::sync_file_range(file.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

}  // namespace mirval::platform
