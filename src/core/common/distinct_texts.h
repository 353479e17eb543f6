#pragma once

// Finds equal texts in a list as they are added: open addressing over indices into the
// list, sized once for the most texts it will take, so that no text costs an allocation of
// its own (a node-based set of 200,000 paths spends most of its time allocating, hashing
// into scattered nodes and freeing them again).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mirval {

class DistinctTexts {
 public:
  // `texts` must outlive this and keep its elements in place (reserve it beforehand).
  DistinctTexts(const std::vector<std::string>& texts, std::size_t most)
      : texts_(texts), slots_(std::bit_ceil(most * 2 + 2)), mask_(slots_.size() - 1) {}

  // Adds texts[index]; false when an equal text was added before. At most `most` calls.
  bool add(std::size_t index) {
    const std::string_view text = texts_[index];
    for (std::size_t slot = std::hash<std::string_view>{}(text) & mask_;; slot = (slot + 1) & mask_) {
      if (slots_[slot] == 0) {
        slots_[slot] = static_cast<std::uint32_t>(index + 1);
        return true;
      }
      if (texts_[slots_[slot] - 1] == text) return false;
    }
  }

 private:
  const std::vector<std::string>& texts_;
  std::vector<std::uint32_t> slots_;  // index + 1, or 0 when free
  std::size_t mask_;
};

}  // namespace mirval
