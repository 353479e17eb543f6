#pragma once

// Name lookup for the feed's connections within the caller's deadline. The system's lookup
// cannot be cancelled, so it runs on a thread of its own that nothing ever waits for: when
// the deadline passes (or the caller gives up) first, the caller goes on at once and the
// late answer is dropped by that thread. Dropping a runtime thus never waits for a lookup.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace mirval::feed {

using LookupResult = std::expected<std::vector<boost::asio::ip::tcp::endpoint>, boost::system::error_code>;

// A blocking lookup of a host name and port; called on the lookup's own thread.
using NameLookup = std::function<LookupResult(const std::string& host, std::uint16_t port)>;

// The system's lookup: the stream addresses of the configured address families.
LookupResult system_name_lookup(const std::string& host, std::uint16_t port);

// How many lookups may wait on their threads at once in the process; a further one fails
// at once instead of adding a thread.
inline constexpr std::size_t kLookupThreadLimit = 16;

// One lookup under way.
class PendingLookup {
 public:
  // Starts `lookup` (the system's when empty) for host:port on a thread of its own.
  PendingLookup(boost::asio::any_io_executor executor, const NameLookup& lookup, std::string host, std::uint16_t port);
  ~PendingLookup();
  PendingLookup(const PendingLookup&) = delete;
  PendingLookup& operator=(const PendingLookup&) = delete;

  // The addresses; boost::asio::error::timed_out when `deadline` passes first, operation_aborted
  // after `cancel`. Awaited once.
  boost::asio::awaitable<LookupResult> result(std::chrono::steady_clock::time_point deadline);
  // Ends the wait of `result` (from the same runtime).
  void cancel();

  struct State;

 private:
  struct Wait;
  std::shared_ptr<State> state_;
  std::shared_ptr<Wait> wait_;
};

}  // namespace mirval::feed
