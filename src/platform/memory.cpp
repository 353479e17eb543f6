#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace mirval::platform {
namespace {

constexpr std::uintptr_t kHugePage = 2u << 20;

}  // namespace

void advise_huge_pages(const void* data, std::size_t size) {
  // Smaller ranges hold no whole huge page worth the call.
  if (size < 2 * kHugePage) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void advise_heap_growth(std::size_t size) {
#ifdef __GLIBC__
  // Small blocks are cut from the top of the heap, which grows a little at a time in
  // ordinary pages. glibc serves a block from the heap rather than from a mapping of its own
  // once a mapped block of that size has been freed (it raises its threshold for mapping to
  // the freed size), and then keeps a freed top of up to twice that size instead of giving
  // it back. So: a mapped block of `size` freed, then a heap block of `size` advised and
  // freed into the top that the small blocks come from next. Where glibc decides otherwise
  // (the block is mapped after all), the advice goes with the block when it is freed.
  // glibc raises its threshold only up to 32 MiB; a larger block would stay mapped.
  constexpr std::size_t kMostRaised = (32u << 20) - kHugePage;
  if (size < 4 * kHugePage) return;
  if (size > kMostRaised) size = kMostRaised;
  void* volatile mapped = std::malloc(size);  // volatile: the pair must not be optimised away
  std::free(mapped);
  void* const block = std::malloc(size);
  if (block == nullptr) return;
  advise_huge_pages(block, size);
  std::free(block);
#else
  (void)size;
#endif
}

void* allocate_zeroed(std::size_t size) {
  if (size < 2 * kHugePage) return std::calloc(1, size == 0 ? 1 : size);
  // A whole number of aligned huge pages: the table is then touched in a few faults and its
  // random accesses miss the address translation cache far less often.
  const std::size_t rounded = (size + kHugePage - 1) & ~(kHugePage - 1);
  void* data = std::aligned_alloc(kHugePage, rounded);
  if (data == nullptr) return nullptr;
  advise_huge_pages(data, rounded);
  std::memset(data, 0, size);
  return data;
}

}  // namespace mirval::platform
