#include <gtest/gtest.h>

#include "sys/http_internal.h"

namespace velk::sys::http_internal {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const MonoTime kStart{};
MonoTime At(milliseconds t) { return kStart + t; }

TEST(StallWatch, SilenceRunsOutTheWindow) {
  StallWatch w(seconds(60), kStart);
  EXPECT_EQ(w.Left(At(seconds(0))), seconds(60));
  EXPECT_EQ(w.Left(At(seconds(59))), seconds(1));
  EXPECT_EQ(w.Left(At(seconds(60))), milliseconds(0));
  EXPECT_EQ(w.Left(At(seconds(90))), milliseconds(0));
}

TEST(StallWatch, ATrickleIsAStall) {
  // One byte a second: never silent, never 1 KiB in a minute.
  StallWatch w(seconds(60), kStart);
  for (int s = 1; s < 60; ++s) {
    w.Received(1, At(seconds(s)));
    EXPECT_GT(*w.Left(At(seconds(s))), milliseconds(0)) << s;
  }
  EXPECT_EQ(w.Left(At(seconds(60))), milliseconds(0));
}

TEST(StallWatch, TheWindowSlidesWithTheLatestKibibyte) {
  StallWatch w(seconds(60), kStart);
  w.Received(1000, At(seconds(10)));
  w.Received(24, At(seconds(20)));  // 1 KiB since 10 s
  EXPECT_EQ(w.Left(At(seconds(20))), seconds(50));
  w.Received(1000, At(seconds(30)));  // the latest 1 KiB began at 20 s
  EXPECT_EQ(w.Left(At(seconds(30))), seconds(50));
  w.Received(1, At(seconds(79)));  // still 1 KiB since 20 s, no more
  EXPECT_EQ(w.Left(At(seconds(79))), seconds(1));
  EXPECT_EQ(w.Left(At(seconds(80))), milliseconds(0));
  // One read of a whole KiB starts the window afresh.
  StallWatch big(seconds(60), kStart);
  big.Received(1 << 20, At(seconds(59)));
  EXPECT_EQ(big.Left(At(seconds(100))), seconds(19));
}

TEST(StallWatch, TimeSpentIdleDoesNotCount) {
  StallWatch w(seconds(60), kStart);
  w.Received(2048, At(seconds(1)));
  w.Idle(At(seconds(2)));
  // The reader is busy for ten minutes; the server is not to blame.
  EXPECT_EQ(w.Left(At(seconds(600))), seconds(59));
  w.Wait(At(seconds(600)));
  EXPECT_EQ(w.Left(At(seconds(630))), seconds(29));
  w.Idle(At(seconds(630)));
  w.Idle(At(seconds(700)));  // idle twice: no change
  w.Wait(At(seconds(800)));
  w.Wait(At(seconds(810)));  // waiting twice: counts from the first
  EXPECT_EQ(w.Left(At(seconds(828))), seconds(1));
  EXPECT_EQ(w.Left(At(seconds(829))), milliseconds(0));
}

TEST(StallWatch, NoWindowNoBound) {
  StallWatch w(milliseconds(0), kStart);
  w.Received(1, At(seconds(1)));
  EXPECT_EQ(w.Left(At(seconds(3600))), std::nullopt);
}

}  // namespace
}  // namespace velk::sys::http_internal
