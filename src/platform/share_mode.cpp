#include "platform/share_mode.h"

#include <fcntl.h>

#include <optional>

#include "platform/executable_path.h"
#include "platform/fault_injection.h"

namespace mirval::platform {

namespace {

IoResult<void> lock_for_share(File& file, short type) {
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 0;  // the whole file
  if (::fcntl(file.fd(), F_OFD_SETLK, &request) == 0) return {};
  if (errno == EAGAIN || errno == EACCES) return std::unexpected(os_error(kSharingViolation));
  return std::unexpected(last_os_error());
}

}  // namespace

IoResult<File> open_shared(const std::filesystem::path& path, const OpenOptions& options, ShareMode share) {
  const bool writes = options.write || options.append;
  // A shared lock needs read access, an exclusive one write access: give the descriptor
  // both where the lock asks for it, as the Windows open would grant the access it names.
  OpenOptions opened = options;
  std::optional<short> type;  // F_RDLCK is 0, so "no lock" needs its own state
  if (share == ShareMode::None || writes) {
    type = F_WRLCK;
    opened.write = opened.write || !options.append;
  } else if (share == ShareMode::ReadOnly) {
    type = F_RDLCK;
    opened.read = true;
  }
  auto file = File::open(path, opened);
  if (!file) return std::unexpected(file.error());
  if (type) {
    if (int error = fault::should_fail(fault::Op::Lock, path)) return std::unexpected(os_error(error));
    if (auto locked = lock_for_share(*file, *type); !locked) return std::unexpected(locked.error());
  }
  return file;
}

IoResult<void> share_read_only(File& file) {
  if (int error = fault::should_fail(fault::Op::Lock, file.path())) return std::unexpected(os_error(error));
  return lock_for_share(file, F_RDLCK);
}

bool is_file_in_use_error(const IoError& error) {
  switch (error.code) {
    case EACCES:
    case EPERM:
    case EBUSY:
    case ETXTBSY:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

IoResult<File> hold_own_executable() {
  auto exe = current_executable_path();
  if (!exe) return std::unexpected(exe.error());
  OpenOptions options;
  options.no_follow = false;
  return open_shared(*exe, options, ShareMode::ReadOnly);
}

}  // namespace mirval::platform
