#include "platform/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace mirval::platform {
namespace {

struct Free {
  void operator()(void* data) const { std::free(data); }
};

// Small sizes take calloc, large ones aligned huge pages filled by hand: both must come
// back zero-filled even where the same memory was used and freed just before.
TEST(AllocateZeroed, GivesZeroFilledAlignedStorage) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{24}, std::size_t{3} << 20, (std::size_t{5} << 20) + 8}) {
    for (int round = 0; round < 2; ++round) {
      std::unique_ptr<unsigned char[], Free> data(static_cast<unsigned char*>(allocate_zeroed(size)));
      ASSERT_NE(data, nullptr) << size;
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data.get()) % alignof(std::max_align_t), 0u) << size;
      EXPECT_TRUE(std::all_of(data.get(), data.get() + size, [](unsigned char c) { return c == 0; })) << size;
      std::memset(data.get(), 0xA5, size);  // dirty it for the next round
    }
  }
}

// Advice on the heap changes nothing that allocations give or hold.
TEST(AdviseHeapGrowth, LeavesAllocationsIntact) {
  std::vector<std::string> before;
  for (int i = 0; i < 1000; ++i) before.push_back("before the advice, string number " + std::to_string(i));
  advise_heap_growth(std::size_t{12} << 20);
  advise_heap_growth(std::size_t{1} << 20);  // too small to be worth it
  std::vector<std::string> after;
  for (int i = 0; i < 100'000; ++i) after.push_back("after the advice, string number " + std::to_string(i));
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(before[i], "before the advice, string number " + std::to_string(i));
  for (int i = 0; i < 100'000; i += 997) EXPECT_EQ(after[i], "after the advice, string number " + std::to_string(i));
}

}  // namespace
}  // namespace mirval::platform
