#include <sched.h>

#include <gtest/gtest.h>

#include "sys/cores.h"

namespace velk::sys {
namespace {

// A process that `taskset` confines to one processor gets one worker, however
// many the machine has.
TEST(Cores, FollowTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  int one = 0;
  while (!CPU_ISSET(one, &saved)) ++one;
  cpu_set_t only;
  CPU_ZERO(&only);
  CPU_SET(one, &only);
  ASSERT_EQ(sched_setaffinity(0, sizeof only, &only), 0);
  const unsigned confined = UsableCores();
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(confined, 1u);
  EXPECT_EQ(UsableCores(), static_cast<unsigned>(CPU_COUNT(&saved)));
}

}  // namespace
}  // namespace velk::sys
