#pragma once

// Finds equal texts in a list as they are added: open addressing over indices into the
// list, sized once for the most it will take, so that no text costs an allocation of its
// own (a node-based set of 200,000 paths spends most of its time allocating, hashing into
// scattered nodes and freeing them again).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/memory.h"

namespace mirval {

// The table itself, over indices into a list the caller keeps, for any equality the caller
// defines by its hash and its `same` test.
class IndexSet {
 public:
  explicit IndexSet(std::size_t most) : most_(most), mask_(std::bit_ceil(most * 2 + 2) - 1) {
    // Zero-filled, in huge pages when large: the probes land anywhere in the table.
    slots_.reset(static_cast<Slot*>(platform::allocate_zeroed((mask_ + 1) * sizeof(Slot))));
    if (!slots_) throw std::bad_alloc();
  }

  // Fetches the part of the table where add() will look for `hash`, so that work done
  // between the two hides the wait for memory.
  void prefetch(std::size_t hash) const { __builtin_prefetch(&slots_[hash & mask_], 1); }

  // Adds the item `index`, whose hash is `hash`; `same(other)` tells whether the item
  // `other` equals it. False when an equal item was added before. At most `most` calls.
  template <typename Same>
  bool add(std::size_t index, std::size_t hash, Same&& same) {
    Slot& at = probe(hash, same);
    if (at.index != 0) return false;
    at = {tag_of(hash), static_cast<std::uint32_t>(index + 1)};
    return true;
  }

  // The item added with hash `hash` for which `same(item)` holds, if there is one.
  template <typename Same>
  std::optional<std::size_t> find(std::size_t hash, Same&& same) const {
    const Slot& at = probe(hash, same);
    if (at.index == 0) return std::nullopt;
    return std::size_t{at.index} - 1;
  }

  // How many items it takes.
  std::size_t most() const { return most_; }

 private:
  struct Slot {
    std::uint32_t tag;
    std::uint32_t index;  // index + 1, or 0 when free
  };
  struct Free {
    void operator()(Slot* slots) const { std::free(slots); }
  };

  // The hash's upper half is kept beside the index, so a probe compares items only when
  // they very likely are equal.
  static std::uint32_t tag_of(std::size_t hash) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash) >> 32);
  }

  // The slot of the item with hash `hash` for which `same` holds, or the free slot where
  // such an item goes.
  template <typename Same>
  Slot& probe(std::size_t hash, Same& same) const {
    const std::uint32_t tag = tag_of(hash);
    for (std::size_t slot = hash & mask_;; slot = (slot + 1) & mask_) {
      Slot& at = slots_[slot];
      if (at.index == 0 || (at.tag == tag && same(std::size_t{at.index} - 1))) return at;
    }
  }

  std::size_t most_;
  std::size_t mask_;
  std::unique_ptr<Slot[], Free> slots_;
};

class DistinctTexts {
 public:
  // `texts` must outlive this and keep its elements in place (reserve it beforehand).
  DistinctTexts(const std::vector<std::string>& texts, std::size_t most) : texts_(texts), set_(most) {}

  // The hash of texts[index]; the part of the table where add() will look for it is
  // fetched meanwhile, so work done between the two hides the wait for memory.
  std::size_t prepare(std::size_t index) const {
    const std::size_t hash = std::hash<std::string_view>{}(texts_[index]);
    set_.prefetch(hash);
    return hash;
  }

  // Adds texts[index], whose hash prepare() gave; false when an equal text was added
  // before. At most `most` calls.
  bool add(std::size_t index, std::size_t hash) {
    const std::string_view text = texts_[index];
    return set_.add(index, hash, [&](std::size_t other) { return texts_[other] == text; });
  }
  bool add(std::size_t index) { return add(index, prepare(index)); }

 private:
  const std::vector<std::string>& texts_;
  IndexSet set_;
};

}  // namespace mirval
