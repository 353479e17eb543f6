#pragma once

// Starting the write-back of a file's written bytes without waiting for it, so that a later
// flush (of the file or of its whole volume) finds most of them already on the device. It
// guarantees nothing by itself: durability still comes only from that flush.

#include "platform/file.h"

namespace mirval::platform {

// Asks the system to begin writing `file`'s dirty pages to its device. Best effort: a file
// system that cannot is left to its flush.
void start_writeback(const File& file);

}  // namespace mirval::platform
