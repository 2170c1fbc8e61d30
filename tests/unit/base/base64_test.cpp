/*
 * Checks base64 decoding with one table of inputs and their decoded bytes, and one of inputs that
 * must give no value.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace velk::base64 {
namespace {

TEST(Base64, Decode) {
  const std::pair<const char*, const char*> good[] = {
      {"", ""},         {"Zg==", "f"},   {"Zm8=", "fo"},     {"Zm9v", "foo"},
      {"Zg", "f"},      {"Zm8", "fo"},   {"Zm9v\nYmFy\n", "foobar"},
      {" +/8= ", "\xfb\xff"},
  };
  for (const auto& [in, want] : good) {
    auto got = Decode(in);
    ASSERT_TRUE(got.has_value()) << in;
    EXPECT_EQ(*got, want) << in;
  }
  // "Zh==" fails because h is 33, binary 100001, and the four low bits left over after one byte
  // must be zero.
  for (const char* bad : {"Z", "Zg=", "Zg===", "Z===", "Zg==Zg==", "Zh==", "Zm9-", "Zm9v_",
                          "====", "Zm\x009v"}) {
    EXPECT_FALSE(Decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace velk::base64
