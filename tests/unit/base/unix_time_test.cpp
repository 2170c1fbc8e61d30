/*
 * Checks that a time and its text convert both ways, and that any second spelling of a time is
 * refused.
 */
#include "base/unix_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace velk {
namespace {

TEST(UnixTime, EachTimeHasOneText) {
  struct Case {
    const char* text;
    // Seconds round down and nanoseconds add to them: {-1, 999999999} is one nanosecond before
    // zero.
    UnixTime time;
  } cases[] = {
      {"0.000000000", {0, 0}},
      {"1700000000.123456789", {1700000000, 123456789}},
      {"-1.999999999", {-1, 999999999}},  // the nanoseconds count forwards
      {"9223372036854775807.999999999", {INT64_MAX, 999999999}},
      {"-9223372036854775808.000000000", {INT64_MIN, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text;
    AppendUnixTime(text, c.time);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(ParseUnixTime(c.text), c.time);
  }
  // Exactly nine decimals, no spare zero or sign, and seconds within int64_t: the last two are one
  // past either end.
  for (const char* bad :
       {"", "-", "1", "1.", ".000000000", "-.000000000", "1.5", "1.0000000000", "1.00000000a",
        "01.000000000", "-0.000000000", "+1.000000000", " 1.000000000", "1.000000000 ",
        "1.-00000000", "9223372036854775808.000000000", "-9223372036854775809.000000000"}) {
    EXPECT_FALSE(ParseUnixTime(bad)) << bad;
  }
}

}  // namespace
}  // namespace velk
