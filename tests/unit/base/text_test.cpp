#include "base/text.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace velk {
namespace {

TEST(Quote, EscapesWhatIsNotShownAsItself) {
  struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"Client", "\"Client\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\n\r\x01\x7f", "\"\\t\\n\\r\\x01\\x7f\""},
      {"Zo\xc3\xab \xe2\x80\xa2", "\"Zo\xc3\xab \xe2\x80\xa2\""},  // kept
      {"\xff" "a\xc3", "\"\\xffa\\xc3\""},                           // invalid bytes
      {"\xc2\xa0\xe2\x80\x8b", "\"\\u00a0\\u200b\""},                // invisible
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::Quote(c.in), c.want) << c.in;
}

TEST(Text, ListAndPrintf) {
  EXPECT_EQ(text::List({"a", "b c"}), "[a b c]");
  EXPECT_EQ(text::List({}), "[]");
  EXPECT_EQ(text::Printf("%5.1f%%", 7.5), "  7.5%");
  EXPECT_EQ(text::Printf("%s", "100%d"), "100%d");
}

TEST(ErrorChain, WrapKeepsTheCauseReachable) {
  Error root("connection refused", ErrorKind::kNotFound, 111);
  Error mid = Error::Wrap("manifest GET http://x", root);
  Error top = Error::Wrap("fetch manifest", mid);
  EXPECT_EQ(top.text(), "fetch manifest: manifest GET http://x: connection refused");
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->text(), mid.text());
  EXPECT_EQ(top.root().text(), "connection refused");
  EXPECT_EQ(top.root().os_code(), 111);
  EXPECT_EQ(top.kind(), ErrorKind::kNotFound);
}

Result<int> Half(int x) {
  if (x % 2) return Error("odd");
  return x / 2;
}

Result<int> Quarter(int x) {
  VELK_ASSIGN_OR_RETURN(int h, Half(x));
  return Half(h);
}

TEST(ErrorChain, AssignOrReturnPassesTheFirstFailureOn) {
  EXPECT_EQ(Quarter(8).value(), 2);
  EXPECT_EQ(Quarter(6).error().text(), "odd");
  EXPECT_EQ(Quarter(5).error().text(), "odd");
}

}  // namespace
}  // namespace velk
