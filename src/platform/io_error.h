#pragma once

#include <expected>
#include <string>
#include <utility>

namespace mirval::platform {

// The kinds of I/O failure that callers branch on; everything else is `Other`.
enum class ErrorKind { NotFound, InvalidInput, InvalidData, StorageFull, Other };

// An I/O failure: its kind, the operating-system error number (0 when the failure
// did not come from the system) and, for failures that carry their own words, a message.
struct IoError {
  ErrorKind kind = ErrorKind::Other;
  int code = 0;
  std::string message;
};

template <class T>
using IoResult = std::expected<T, IoError>;

// The error for an operating-system error number, with its kind derived from it.
IoError os_error(int code);
// An error that carries its own message (no system error number).
IoError custom_error(ErrorKind kind, std::string message);
// The error for the current value of errno.
IoError last_os_error();

ErrorKind kind_of_errno(int code);

// The display text of an I/O error: "{system message} (os error {code})" for an
// operating-system error (the message in Russian when the process or the system ran out of
// open files), the message for an error that carries one, otherwise the kind's
// description. Never fails.
std::string io_error_text(IoError error);

// An I/O failure as the error of a result whose error is a display text.
inline std::unexpected<std::string> io_failure(IoError error) { return std::unexpected(io_error_text(std::move(error))); }

}  // namespace mirval::platform
