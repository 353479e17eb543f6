#include "platform/processors.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/one_processor.h"

namespace mirval::platform {
namespace {

TEST(UsableProcessors, FollowTheAffinityNotTheMachine) {
  EXPECT_GE(usable_processors(), 1u);
  // A thread allowed one processor sees one, however many the machine has.
  unsigned seen = 0;
  std::thread pinned([&] {
    test::OneProcessor one;
    seen = usable_processors();
  });
  pinned.join();
  EXPECT_EQ(seen, 1u);
}

}  // namespace
}  // namespace mirval::platform
