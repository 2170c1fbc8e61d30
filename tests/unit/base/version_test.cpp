/*
 * Checks how two version strings are ordered, including pre-releases, build metadata and text that
 * is not a version. One table feeds Compare, and a malformed string on either side has to give
 * kUnknown rather than a guess.
 */
#include "base/version.h"

#include <gtest/gtest.h>

namespace velk::version {
namespace {

TEST(Version, Ordering) {
  struct Case {
    const char* a;
    const char* b;
    Order want;
  } cases[] = {
      {"1.2.0", "1.3.1", Order::kOlder},
      {"1.3.1", "1.2.0", Order::kNewer},
      {"1.3.1", "1.3.1", Order::kSame},
      {"1.10.0", "1.9.0", Order::kNewer},  // numbers, not text
      {"1.2", "1.2.0", Order::kSame},
      {"1.2.0.1", "1.2", Order::kNewer},
      {"v2.0.0", "1.9.9", Order::kNewer},
      {"01.2.3", "1.2.3", Order::kSame},
      {"99999999999999999999999.0", "99999999999999999999998.9", Order::kNewer},
      // Pre-releases come before their release, in semantic versioning's
      // order of identifiers.
      {"1.0.0-alpha", "1.0.0", Order::kOlder},
      {"1.0.0-alpha", "1.0.0-alpha.1", Order::kOlder},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", Order::kOlder},
      {"1.0.0-alpha.beta", "1.0.0-beta", Order::kOlder},
      {"1.0.0-beta.2", "1.0.0-beta.11", Order::kOlder},
      {"1.0.0-beta.11", "1.0.0-rc.1", Order::kOlder},
      {"1.0.0-rc.1", "0.9.9", Order::kNewer},
      {"1.0.0+build.5", "1.0.0+build.7", Order::kSame},
      {"1.0.0-rc.1+b", "1.0.0", Order::kOlder},
      // Versions that are not dotted numbers cannot be ordered.
      {"", "1.0.0", Order::kUnknown},
      {"1.0.0", "latest", Order::kUnknown},
      {"1..0", "1.0.0", Order::kUnknown},
      {"1.0.", "1.0.0", Order::kUnknown},
      {"1.0.0-", "1.0.0", Order::kUnknown},
      {"1.0.0-a..b", "1.0.0", Order::kUnknown},
      {"1.0.0+", "1.0.0", Order::kUnknown},
      {"1.0 beta", "1.0.0", Order::kUnknown},
      {"1.0.0_1", "1.0.0", Order::kUnknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace velk::version
