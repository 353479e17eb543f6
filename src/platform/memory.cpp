#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace mirval::platform {

void advise_huge_pages(const void* data, std::size_t size) {
  constexpr std::uintptr_t kHugePage = 2u << 20;
  // Smaller ranges hold no whole huge page worth the call.
  if (size < 2 * kHugePage) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace mirval::platform
