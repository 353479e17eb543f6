#include "core/feed/id_places.h"

#include <algorithm>

namespace mirval::feed {

void IdPlaces::add(std::uint64_t id, std::size_t place) {
  sorted_ = sorted_ && (places_.empty() || places_.back() < std::pair(id, place));
  places_.emplace_back(id, place);
}

std::optional<std::size_t> IdPlaces::find(std::uint64_t id) {
  if (!sorted_) {
    std::ranges::sort(places_);
    sorted_ = true;
  }
  const auto found = std::ranges::lower_bound(places_, std::pair<std::uint64_t, std::size_t>(id, 0));
  if (found == places_.end() || found->first != id) return std::nullopt;
  return found->second;
}

}  // namespace mirval::feed
