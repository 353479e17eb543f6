#pragma once

// Where each id stands in a list, kept in one sorted block: a lookup table built for one
// change of a long list and dropped after it, without a node per id. Nodes freed by the
// hundred after every change are small blocks the C library sets aside and tidies later, in
// whichever event next wants a large block.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace mirval::feed {

class IdPlaces {
 public:
  using Place = std::pair<std::uint64_t, std::size_t>;  // an id and where it stands

  explicit IdPlaces(std::vector<Place> places);
  // Of an id at several places, the lowest counts.
  std::optional<std::size_t> find(std::uint64_t id) const;

 private:
  std::vector<Place> places_;  // sorted
};

}  // namespace mirval::feed
