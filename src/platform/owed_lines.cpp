#include "platform/owed_lines.h"

#include <poll.h>
#include <unistd.h>

#include <climits>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <string_view>

namespace mirval::platform::owed_lines {
namespace {

struct Table {
  std::timed_mutex mutex;
  Ticket next = kNone;
  std::map<Ticket, std::string> owed;
};

Table& table() {
  // Never destroyed: the cut may come while static objects are being destroyed.
  static Table* const instance = new Table;
  return *instance;
}

// Writes `bytes` on standard error by the deadline; a reader that takes nothing (a full pipe)
// is not waited for past it.
void write_within(std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd out{STDERR_FILENO, POLLOUT, 0};
    const int ready = ::poll(&out, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (out.revents & POLLOUT) == 0) return;
    // A pipe with room for one page takes a write of up to a page whole, without blocking.
    const std::size_t chunk = std::min<std::size_t>(bytes.size(), PIPE_BUF);
    const ssize_t written = ::write(STDERR_FILENO, bytes.data(), chunk);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

Ticket owe(std::string line) {
  Table& t = table();
  std::lock_guard hold(t.mutex);
  const Ticket ticket = ++t.next;
  t.owed.emplace(ticket, std::move(line));
  return ticket;
}

void tell(Ticket ticket) {
  if (ticket == kNone) return;
  Table& t = table();
  std::lock_guard hold(t.mutex);
  const auto found = t.owed.find(ticket);
  if (found == t.owed.end()) return;
  std::fprintf(stderr, "%s\n", found->second.c_str());
  std::fflush(stderr);
  t.owed.erase(found);
}

void drop(Ticket ticket) {
  if (ticket == kNone) return;
  Table& t = table();
  std::lock_guard hold(t.mutex);
  t.owed.erase(ticket);
}

void write_owed_and_hold(std::chrono::milliseconds limit) noexcept {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Table& t = table();
  if (!t.mutex.try_lock_until(deadline)) return;
  // Held from here on: the process ends before anything else could tell or drop a line.
  // Standard error has no buffer of its own to flush first.
  for (const auto& [ticket, line] : t.owed) {
    write_within(line, deadline);
    write_within("\n", deadline);
  }
}

}  // namespace mirval::platform::owed_lines
