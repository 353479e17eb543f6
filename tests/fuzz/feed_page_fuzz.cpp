// libFuzzer target: the game-updates page reader must give an answer for any body, and a
// page it accepts must hold date-times that the read-mark writer writes back exactly.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "core/common/date_time.h"
#include "core/feed/feed_page.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto page = mirval::feed::read_feed_page(body);
  if (!page) {
    require(!page.error().empty());
    return 0;
  }
  for (const mirval::feed::Entry& entry : page->data) {
    require(entry.published_at.nanoseconds < 1'000'000'000);
    const auto written = mirval::write_rfc3339(entry.published_at);
    const auto year = written.substr(0, written.find('-'));
    if (year.size() == 4) require(mirval::read_rfc3339(written) == entry.published_at);
    require(mirval::feed::feed_entries_equal(std::span(&entry, 1), std::span(&entry, 1)));
  }
  return 0;
}
