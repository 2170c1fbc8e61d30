/*
 * Pins down the text helpers and the error type by comparing exact results for literal inputs.
 * Text outside ASCII is spelled as byte escapes, so the tables show precisely which bytes go in
 * and come out. The error tests build a chain by wrapping one error in another, then send a
 * failure through two small functions that return early on it.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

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
  // Only the format is interpreted, so a "%d" inside an argument comes out untouched.
  EXPECT_EQ(text::Printf("%s", "100%d"), "100%d");
}

TEST(ParseDecimal, TakesOnlyAWholeRunOfDigitsWithinTheLimit) {
  // With this limit only overflow bounds the value: 18446744073709551615 is taken, and one more is
  // refused instead of wrapping to 0.
  constexpr uint64_t kAny = std::numeric_limits<uint64_t>::max();
  struct {
    const char* in;
    uint64_t max;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0", kAny, 0},
      {"007", kAny, 7},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"18446744073709551615", kAny, kAny},
      {"18446744073709551616", kAny, std::nullopt},  // overflows
      {"99999999999999999999999", kAny, std::nullopt},
      {"", kAny, std::nullopt},
      {"-1", kAny, std::nullopt},
      {"+1", kAny, std::nullopt},
      {" 1", kAny, std::nullopt},
      {"1 ", kAny, std::nullopt},
      {"12a", kAny, std::nullopt},
      {"0x10", kAny, std::nullopt},
      {"\xd9\xa3", kAny, std::nullopt},  // a digit, but not an ASCII one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::ParseDecimal(c.in, c.max), c.want) << text::Quote(c.in);
  }
  // A view that stops before the text does.
  EXPECT_EQ(text::ParseDecimal(std::string_view("4096 bytes").substr(0, 4)), 4096u);
}

TEST(Text, TrimAndAsciiCase) {
  EXPECT_EQ(text::Trim(" \t a b\r\n"), "a b");
  EXPECT_EQ(text::Trim("\v\f"), "");
  EXPECT_EQ(text::Trim("\xc2\xa0x"), "\xc2\xa0x");  // only ASCII blanks
  EXPECT_EQ(text::ToUpperAscii("c:\\Zo\xc3\xab"), "C:\\ZO\xc3\xab");
  EXPECT_EQ(text::ToLowerAscii("HTTP/1.1 \xc3\x8b"), "http/1.1 \xc3\x8b");
  EXPECT_TRUE(text::EqualFoldAscii("Content-LENGTH", "content-length"));
  EXPECT_FALSE(text::EqualFoldAscii("a", "ab"));
  EXPECT_TRUE(text::IsAsciiLetter('z') && text::IsAsciiLetter('A'));
  // '@' and '[' are the ASCII neighbours of 'A' and 'Z', so an off-by-one range check fails here;
  // '\xc3' is negative where char is signed.
  EXPECT_FALSE(text::IsAsciiLetter('@') || text::IsAsciiLetter('[') || text::IsAsciiLetter('\xc3'));
  EXPECT_TRUE(text::IsAsciiDigit('0') && text::IsAsciiDigit('9'));
  EXPECT_FALSE(text::IsAsciiDigit('/') || text::IsAsciiDigit(':'));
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
  // On failure the macro returns Half's error from Quarter; otherwise it declares h for the line
  // below.
  VELK_ASSIGN_OR_RETURN(int h, Half(x));
  return Half(h);
}

TEST(ErrorChain, AssignOrReturnPassesTheFirstFailureOn) {
  EXPECT_EQ(Quarter(8).value(), 2);
  // Half(6) gives 3 and the second Half fails; with 5 the first one already does.
  EXPECT_EQ(Quarter(6).error().text(), "odd");
  EXPECT_EQ(Quarter(5).error().text(), "odd");
}

}  // namespace
}  // namespace velk
