/*
 * Turns a blocking name lookup into an awaitable one with a deadline. The constructor starts a
 * detached thread that stores its answer in State and then signals an eventfd; `result` waits on a
 * duplicate of that eventfd beside a timer. The thread holds only State and the awaiting side also
 * holds Wait, so either may finish first. A process-wide counter bounds the number of such
 * threads.
 */
#include "app/feed/feed_lookup.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/feed/feed_awaitable.h"

namespace mirval::feed {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Lookups whose threads still run, in the whole process.
std::atomic<std::size_t> running_lookups{0};

boost::system::error_code last_os_error() { return {errno, boost::system::system_category()}; }

}  // namespace

LookupResult system_name_lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    // EAI_SYSTEM means the real cause is in errno, so it is read at once, before another call can
    // change it.
    if (rc == EAI_SYSTEM) return std::unexpected(last_os_error());
    return std::unexpected(boost::system::error_code(rc, asio::error::get_netdb_category()));
  }
  std::vector<tcp::endpoint> endpoints;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // The length test keeps the copy below within the endpoint's storage, which has room for an
    // IPv6 address at most.
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_in6)) continue;
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    endpoint.resize(a->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  if (endpoints.empty()) return std::unexpected(asio::error::host_not_found);
  return endpoints;
}

// Shared by the caller and the lookup's thread: the answer, and the event that tells of it.
struct PendingLookup::State {
  std::mutex mutex;
  std::optional<LookupResult> answer;
  int event = -1;
  // Runs when the last holder lets go, so the thread can never write to a descriptor number that
  // was closed and reused.
  ~State() {
    if (event >= 0) ::close(event);
  }
};

// The caller's side, on its runtime.
struct PendingLookup::Wait {
  explicit Wait(asio::any_io_executor executor) : descriptor(executor), timer(std::move(executor)) {}
  asio::posix::stream_descriptor descriptor;  // a second handle of the event
  asio::steady_timer timer;
  bool timed_out = false;
  bool cancelled = false;
  std::optional<LookupResult> early;  // no thread could be started
};

PendingLookup::PendingLookup(asio::any_io_executor executor, const NameLookup& lookup, std::string host,
                             std::uint16_t port)
    : state_(std::make_shared<State>()), wait_(std::make_shared<Wait>(std::move(executor))) {
  state_->event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The stream descriptor closes the handle it is given, so it gets a duplicate and State keeps
  // the original. Both refer to the same event counter.
  const int own = state_->event >= 0 ? ::fcntl(state_->event, F_DUPFD_CLOEXEC, 0) : -1;
  if (own < 0) {
    wait_->early = std::unexpected(last_os_error());
    return;
  }
  wait_->descriptor.assign(own);
  // fetch_add returns the count before this lookup: the 16th caller sees 15 and goes on, the 17th
  // sees 16, gives its slot back and fails.
  if (running_lookups.fetch_add(1) >= kLookupThreadLimit) {
    running_lookups.fetch_sub(1);
    wait_->early = std::unexpected(asio::error::no_buffer_space);
    return;
  }
  try {
    // Everything is captured by value and nothing refers to `this`, because the thread may outlive
    // the PendingLookup.
    std::thread([state = state_, lookup = lookup ? lookup : NameLookup(system_name_lookup), host = std::move(host),
                 port] {
      // Stays the answer if the lookup throws; an exception leaving the thread function would end
      // the process.
      LookupResult answer = std::unexpected(asio::error::host_not_found);
      try {
        answer = lookup(host, port);
      } catch (const std::exception&) {
      }
      {
        std::lock_guard lock(state->mutex);
        state->answer = std::move(answer);
      }
      // The answer is stored before the event is raised, so a woken waiter finds it. An eventfd
      // takes writes of eight bytes.
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(state->event, &one, sizeof one);
      // The slot is freed only when the lookup has really returned, so lookups abandoned at their
      // deadline still count against the limit.
      running_lookups.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& error) {
    running_lookups.fetch_sub(1);
    wait_->early = std::unexpected(boost::system::error_code(error.code().value(), boost::system::system_category()));
  }
}

PendingLookup::~PendingLookup() = default;

asio::awaitable<LookupResult> PendingLookup::result(std::chrono::steady_clock::time_point deadline) {
  if (wait_->early) co_return *wait_->early;
  // A cancel that came before `result` skips the wait altogether.
  if (!wait_->cancelled) {
    wait_->timer.expires_at(deadline);
    // May run after the lookup is gone (a firing that was under way when it ended).
    wait_->timer.async_wait([weak = std::weak_ptr(wait_)](const boost::system::error_code& ec) {
      const auto wait = weak.lock();
      if (ec || !wait) return;
      wait->timed_out = true;
      wait->descriptor.cancel();
    });
    // The outcome of the wait is dropped on purpose, since an answer, the deadline and `cancel`
    // all end it. What State holds decides, so an answer that arrives just as the deadline fires
    // is still returned.
    co_await wait_->descriptor.async_wait(asio::posix::descriptor_base::wait_read, kTuple);
    wait_->timer.cancel();
  }
  {
    std::lock_guard lock(state_->mutex);
    // Moves the answer out, which is why `result` may be awaited only once.
    if (state_->answer && !wait_->cancelled) co_return std::move(*state_->answer);
  }
  co_return std::unexpected(wait_->cancelled ? asio::error::operation_aborted : asio::error::timed_out);
}

void PendingLookup::cancel() {
  // The deadline cancels the same descriptor, so this flag is what lets `result` report
  // operation_aborted instead of timed_out.
  wait_->cancelled = true;
  wait_->descriptor.cancel();
}

}  // namespace mirval::feed
