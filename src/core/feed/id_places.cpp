/*
 * Sorts the places once, then finds each id by binary search.
 */
#include "core/feed/id_places.h"

#include <algorithm>

namespace mirval::feed {

IdPlaces::IdPlaces(std::vector<Place> places) : places_(std::move(places)) { std::ranges::sort(places_); }

std::optional<std::size_t> IdPlaces::find(std::uint64_t id) const {
  // Place 0 sorts first for an id, so its lowest place is found.
  const auto found = std::ranges::lower_bound(places_, Place(id, 0));
  if (found == places_.end() || found->first != id) return std::nullopt;
  return found->second;
}

}  // namespace mirval::feed
