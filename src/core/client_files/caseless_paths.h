#pragma once

// Client paths are compared ignoring letter case under the full Unicode lower-case
// mapping: two manifest records whose paths differ only in case name one file. These
// helpers compare and index such paths without keeping a lower-cased copy of each: client
// paths are nearly always ASCII, whose lower case costs a pass over a few bytes.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace mirval {

// Writes the lower-cased `path` into `out`, replacing what it held; an ASCII path costs no
// allocation once `out` has room for it.
void lower_path_into(std::string_view path, std::string& out);

// Whether the two paths are equal once lower-cased.
bool same_path_ignoring_case(std::string_view a, std::string_view b);

// The hash of a lower-cased path.
std::size_t lower_path_hash(std::string_view lower_path);

// Finds equal paths among those added, over indices into a list the caller keeps: sized once
// for the most it will take, so that no path costs an allocation of its own.
class CaselessPathSet {
 public:
  explicit CaselessPathSet(std::size_t most);

  // Fetches the part of the table where add() will look for `hash`, so that work done
  // between the two hides the wait for memory.
  void prefetch(std::size_t hash) const { __builtin_prefetch(&slots_[hash & mask_], 1); }

  // Adds the entry `index` whose lower-cased path hashes to `hash`; `same(other)` tells
  // whether the entry `other` has the same path ignoring case. False when such an entry was
  // added before. At most `most` calls.
  template <typename Same>
  bool add(std::size_t index, std::size_t hash, Same&& same) {
    // The hash's upper half is kept beside the index, so a probe compares paths only
    // when they very likely are equal.
    const auto tag = static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash) >> 32);
    for (std::size_t slot = hash & mask_;; slot = (slot + 1) & mask_) {
      Slot& at = slots_[slot];
      if (at.index == 0) {
        at = {tag, static_cast<std::uint32_t>(index + 1)};
        return true;
      }
      if (at.tag == tag && same(std::size_t{at.index} - 1)) return false;
    }
  }

 private:
  struct Slot {
    std::uint32_t tag;
    std::uint32_t index;  // index + 1, or 0 when free
  };
  struct Free {
    void operator()(Slot* slots) const;
  };

  std::size_t mask_;
  std::unique_ptr<Slot[], Free> slots_;
};

}  // namespace mirval
