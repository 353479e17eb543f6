/*
 * Builds update errors and reads them as a chain: each error may hold its cause, and both walks
 * below follow `cause()` until it is null.
 */
#include "updater/updater_error.h"

namespace mirval::updater {

UpdaterError UpdaterError::from_io(const platform::IoError& error) { return UpdaterError(platform::io_error_text(error)); }

UpdaterError UpdaterError::candidate_rejected(UpdaterError cause) {
  UpdaterError error("candidate rejected; previous launcher restored", std::move(cause));
  error.candidate_rejected_ = true;
  return error;
}

// An empty message still adds its separator: "a" caused by "" gives "a: ".
std::string UpdaterError::text() const {
  std::string out = message_;
  for (const UpdaterError* link = cause(); link; link = link->cause()) {
    out += ": ";
    out += link->message_;
  }
  return out;
}

bool UpdaterError::has_candidate_rejected() const {
  for (const UpdaterError* link = this; link; link = link->cause()) {
    if (link->candidate_rejected_) return true;
  }
  return false;
}

}  // namespace mirval::updater
