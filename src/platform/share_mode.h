#pragma once

// Windows share modes, emulated. On Windows an open names which other opens it tolerates
// (read, write, delete): a running program's image refuses writers, an open that shares
// read access only fails while someone writes the file, and an open that shares nothing
// fails while anyone else has the file open. POSIX has no such thing, so this stand-in
// takes an advisory per-open-file (OFD) lock for the lifetime of the open:
//   - an open that shares read access only takes a shared lock;
//   - an open that shares nothing, and any open for writing, takes an exclusive lock.
// Conflicting locks refuse the open at once with `kSharingViolation`. Only opens made
// through this function honour it (ours, and the running launcher's hold on its own
// executable, see `hold_own_executable`); other programs are not kept out. Two writers
// that both share everything refuse each other here although Windows would let them in;
// nothing in this system opens one file for writing twice.

#include <filesystem>

#include <cerrno>

#include "platform/file.h"
#include "platform/io_error.h"

namespace mirval::platform {

enum class ShareMode {
  All,       // read, write and delete
  ReadOnly,  // read only: writers are refused, and an existing writer refuses this open
  None,      // exclusive: refused while the file is open elsewhere, and refuses later opens
};

// The error of an open refused by another open's share mode (Windows error 32).
inline constexpr int kSharingViolation = EBUSY;

// Opens `path` with `options` and holds the share-mode lock until the file is closed.
IoResult<File> open_shared(const std::filesystem::path& path, const OpenOptions& options, ShareMode share);

// Gives a file opened for reading some other way (through a held folder, say) the
// read-only share mode of `open_shared`, held until it is closed.
IoResult<void> share_read_only(File& file);

// True for the errors by which Windows says a file is in use by another process: access
// denied (5), sharing violation (32), lock violation (33), and their POSIX counterparts.
bool is_file_in_use_error(const IoError& error);

// Opens the running program's own executable and holds it as Windows holds a running
// program's image: readable by others, refused to writers and exclusive opens, until the
// process ends. The returned file must be kept open.
IoResult<File> hold_own_executable();

}  // namespace mirval::platform
