#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "core/feed/feed_page.h"

namespace mirval::feed::test {

// An article published `second` seconds into 2025, with a body naming it.
inline Entry entry(std::uint64_t id, std::int64_t second = 0, std::string body = {}) {
  using namespace std::chrono;
  const sys_seconds published = sys_days{2025y / January / 1} + seconds{second};
  Entry e;
  e.id = id;
  e.server_id = 1;
  e.body = body.empty() ? "article " + std::to_string(id) : std::move(body);
  e.published_at = {published, 0};
  e.updated_at = {published, 0};
  return e;
}

inline std::vector<std::uint64_t> ids(const std::vector<Entry>& entries) {
  std::vector<std::uint64_t> result;
  for (const Entry& e : entries) result.push_back(e.id);
  return result;
}

}  // namespace mirval::feed::test

namespace mirval::feed {

// A failing comparison of entries names each by id, time and body, not by its bytes.
inline void PrintTo(const Entry& e, std::ostream* out) {
  *out << "#" << e.id << " at " << e.published_at.seconds.time_since_epoch().count() << "." << e.published_at.nanoseconds
       << " \"" << e.body << "\"";
}

}  // namespace mirval::feed

