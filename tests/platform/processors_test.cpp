#include "platform/processors.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace mirval::platform {
namespace {

TEST(UsableProcessors, FollowTheAffinityNotTheMachine) {
  EXPECT_GE(usable_processors(), 1u);
  // A thread allowed one processor sees one, however many the machine has.
  unsigned seen = 0;
  std::thread pinned([&] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    seen = usable_processors();
  });
  pinned.join();
  EXPECT_EQ(seen, 1u);
}

}  // namespace
}  // namespace mirval::platform
