#include "platform/io_error.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace mirval::platform {

ErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:  // Windows reports a file used as a folder as "path not found".
      return ErrorKind::NotFound;
    case EINVAL:
    case ENAMETOOLONG:
    case ELOOP:
      return ErrorKind::InvalidInput;
    case ENOSPC:
    case EDQUOT:
      return ErrorKind::StorageFull;
    default:
      return ErrorKind::Other;
  }
}

IoError os_error(int code) { return IoError{kind_of_errno(code), code, {}}; }

IoError last_os_error() { return os_error(errno); }

IoError custom_error(ErrorKind kind, std::string message) {
  return IoError{kind, 0, std::move(message)};
}

namespace {

std::string_view kind_description(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound:
      return "entity not found";
    case ErrorKind::InvalidInput:
      return "invalid input parameter";
    case ErrorKind::InvalidData:
      return "invalid data";
    case ErrorKind::StorageFull:
      return "no storage space";
    case ErrorKind::Other:
      break;
  }
  return "other error";
}

// Running out of open files is told in Russian words, as the launcher's own messages are:
// the player can act on it (close programs, raise the limit). Every other system error keeps
// the system's words.
std::string_view exhausted_resource_text(int code) {
  switch (code) {
    case EMFILE:
      return "Слишком много открытых файлов";
    case ENFILE:
      return "Слишком много открытых файлов в системе";
    default:
      return {};
  }
}

}  // namespace

std::string io_error_text(IoError error) {
  if (!error.message.empty()) return std::move(error.message);
  if (error.code != 0) {
    if (std::string_view own = exhausted_resource_text(error.code); !own.empty()) {
      return fmt::format("{} (os error {})", own, error.code);
    }
    char buffer[256];
    // GNU strerror_r returns the message, which may or may not live in the buffer.
    const char* message = strerror_r(error.code, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", message, error.code);
  }
  return std::string(kind_description(error.kind));
}

}  // namespace mirval::platform
