#pragma once

// The completion token of the feed's coroutines.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mirval::feed {

// Every awaited operation yields its error code beside its result: a failed step is a value
// that the coroutine tests, never an exception.
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace mirval::feed
