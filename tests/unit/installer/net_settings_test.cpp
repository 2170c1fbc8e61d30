/*
 * Turns two texts into the retry's second and the manifest limit, both in milliseconds, which
 * ManifestFetch passes on.
 */
#include "installer/net_settings.h"

#include <gtest/gtest.h>

namespace velk::installer {
namespace {

using std::chrono::milliseconds;

TEST(NetSettings, FromTheEnvironmentValues) {
  NetSettings d = NetSettings::From("", "");
  EXPECT_EQ(d.retry.second, milliseconds(1000));
  EXPECT_EQ(d.manifest_limit, milliseconds(30000));
  NetSettings t = NetSettings::From("5", "1500");
  EXPECT_EQ(t.retry.second, milliseconds(5));
  EXPECT_EQ(t.manifest_limit, milliseconds(1500));
  const sys::Cancel cancel;
  const manifest::FetchOptions fetch = t.ManifestFetch(cancel);
  EXPECT_EQ(fetch.retry.second, milliseconds(5));
  EXPECT_EQ(fetch.limit, milliseconds(1500));
  // The options point at the caller's own object, so it has to outlive them.
  EXPECT_EQ(fetch.cancel, &cancel);
  // Neither a negative number nor zero is taken over: both values fall back to the same defaults
  // that empty text gives.
  NetSettings bad = NetSettings::From("-3", "0");
  EXPECT_EQ(bad.retry.second, milliseconds(1000));
  EXPECT_EQ(bad.manifest_limit, milliseconds(30000));
}

}  // namespace
}  // namespace velk::installer
