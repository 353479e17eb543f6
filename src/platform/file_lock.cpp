/*
 * Takes exclusive locks without waiting, through open file description locks. `try_acquire` opens
 * the file and passes it to `try_lock_open_file`; the returned object then keeps the descriptor
 * open, and the lock lives as long as that does.
 */
#include "platform/file_lock.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/fault_injection.h"

namespace mirval::platform {

IoResult<FileLock::Outcome> try_lock_open_file(File& file) {
  if (int error = fault::should_fail(fault::Op::Lock, file.path())) return std::unexpected(os_error(error));
  // Zero-filled because F_OFD_SETLK requires `l_pid` to be 0.
  struct flock request {};
  request.l_type = F_WRLCK;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 0;  // the whole file, however large it grows
  if (::fcntl(file.fd(), F_OFD_SETLK, &request) == 0) return FileLock::Outcome::Acquired;
  if (errno == EAGAIN || errno == EACCES) return FileLock::Outcome::Busy;
  return std::unexpected(last_os_error());
}

IoResult<std::pair<FileLock::Outcome, FileLock>> FileLock::try_acquire(const std::filesystem::path& path) {
  OpenOptions options;
  // A write lock needs a descriptor open for writing.
  options.write = true;
  options.create = true;
  auto file = File::open(path, options);
  if (!file) return std::unexpected(file.error());
  auto outcome = try_lock_open_file(*file);
  if (!outcome) return std::unexpected(outcome.error());
  if (*outcome == Outcome::Busy) return std::pair{Outcome::Busy, FileLock{}};
  return std::pair{Outcome::Acquired, FileLock(std::move(*file))};
}

}  // namespace mirval::platform
