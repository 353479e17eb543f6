#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/io_error.h"

namespace mirval::updater {

// An updater error: a message and, optionally, the error that caused it. The text shown
// to the user is the chain written outermost first, joined with ": ".
class UpdaterError {
 public:
  explicit UpdaterError(std::string message) : message_(std::move(message)) {}
  UpdaterError(std::string message, UpdaterError cause)
      : message_(std::move(message)), cause_(std::make_shared<const UpdaterError>(std::move(cause))) {}

  // An operating-system or file error, in its display text.
  static UpdaterError from_io(const platform::IoError& error);

  // The marker put on a replacement whose new launcher was refused and whose previous
  // launcher is back in place; the entry then starts that launcher again.
  static UpdaterError candidate_rejected(UpdaterError cause);

  const std::string& message() const { return message_; }
  const UpdaterError* cause() const { return cause_.get(); }
  std::string text() const;
  // True when this error or any of its causes carries the candidate-rejected marker.
  bool has_candidate_rejected() const;

 private:
  std::string message_;
  std::shared_ptr<const UpdaterError> cause_;
  bool candidate_rejected_ = false;
};

template <class T>
using UpdaterResult = std::expected<T, UpdaterError>;

inline std::unexpected<UpdaterError> fail(std::string message) { return std::unexpected(UpdaterError(std::move(message))); }
inline std::unexpected<UpdaterError> fail(std::string message, UpdaterError cause) {
  return std::unexpected(UpdaterError(std::move(message), std::move(cause)));
}
inline std::unexpected<UpdaterError> fail_io(const platform::IoError& error) {
  return std::unexpected(UpdaterError::from_io(error));
}

}  // namespace mirval::updater
