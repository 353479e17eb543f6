#pragma once

// Keeps the calling thread, and the threads it starts from then on, on one processor while
// the object lives: code that sizes its thread count by the processors it may use then
// runs alone, one step after another.

#include <gtest/gtest.h>
#include <sched.h>

namespace mirval::test {

class OneProcessor {
 public:
  OneProcessor() {
    CPU_ZERO(&saved_);
    EXPECT_EQ(::sched_getaffinity(0, sizeof(saved_), &saved_), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    EXPECT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
  }
  ~OneProcessor() { ::sched_setaffinity(0, sizeof(saved_), &saved_); }
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;

 private:
  cpu_set_t saved_;
};

}  // namespace mirval::test
