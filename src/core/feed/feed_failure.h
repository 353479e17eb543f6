#pragma once

#include <chrono>
#include <variant>

namespace mirval::feed {

// Why a feed fetch failed. The launcher learns nothing else of a failure.
struct FeedFailure {
  enum class Kind {
    Other,          // no answer, another status, a body too large or cut off, unreadable or refused
    NotFound,       // HTTP 404
    Unprocessable,  // HTTP 422
    RateLimited,    // HTTP 429, with the delay taken from "retry-after"
  };
  Kind kind = Kind::Other;
  std::chrono::nanoseconds retry_after{0};  // only for RateLimited

  static FeedFailure other() { return {Kind::Other, {}}; }
  static FeedFailure not_found() { return {Kind::NotFound, {}}; }
  static FeedFailure unprocessable() { return {Kind::Unprocessable, {}}; }
  static FeedFailure rate_limited(std::chrono::nanoseconds delay) { return {Kind::RateLimited, delay}; }

  friend bool operator==(const FeedFailure&, const FeedFailure&) = default;
};

}  // namespace mirval::feed
