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
  void reserve(std::size_t count) { places_.reserve(count); }
  void add(std::uint64_t id, std::size_t place);
  // Of an id added at several places, the lowest counts.
  std::optional<std::size_t> find(std::uint64_t id);

 private:
  std::vector<std::pair<std::uint64_t, std::size_t>> places_;
  bool sorted_ = true;
};

}  // namespace mirval::feed
