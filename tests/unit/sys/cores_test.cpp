/*
 * Bounds the usable core count by one and the machine's total, skipping the upper bound when that
 * total is unknown (0).
 */
#include "sys/cores.h"

#include <gtest/gtest.h>

#include <thread>

namespace velk::sys {
namespace {

TEST(Cores, AtLeastOneAndNoMoreThanTheMachineHas) {
  const unsigned cores = UsableCores();
  EXPECT_GE(cores, 1u);
  if (const unsigned machine = std::thread::hardware_concurrency(); machine > 0) {
    EXPECT_LE(cores, machine);
  }
}

}  // namespace
}  // namespace velk::sys
