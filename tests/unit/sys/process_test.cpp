#include "sys/process.h"

#include <gtest/gtest.h>

namespace velk::sys {
namespace {

TEST(QuoteWindowsArg, StandardRules) {
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {"a\nb", "a\nb"},  // only blanks and tabs separate arguments
      {"a\"b", "a\\\"b"},
      {"\"", "\\\""},
      {"a\\\"b", "a\\\\\\\"b"},          // a\"b: the backslash before the quote doubles
      {"a\\\\b", "a\\\\b"},              // backslashes elsewhere stay as they are
      {"trail\\", "trail\\"},            // no closing quote, nothing to protect
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
      {"a b\\\\", "\"a b\\\\\\\\\""},
      {"say \"hi there\"", "\"say \\\"hi there\\\"\""},
      {"Zo\xc3\xab & Co %x%", "\"Zo\xc3\xab & Co %x%\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteWindowsArg(c.arg), c.want) << c.arg;
}

TEST(WindowsCommandLine, SingleBlanksBetweenQuotedArguments) {
  EXPECT_EQ(WindowsCommandLine({"C:\\x y\\p.exe", "-NoProfile", "-Command", "a 'b'\nc", ""}),
            "\"C:\\x y\\p.exe\" -NoProfile -Command \"a 'b'\nc\" \"\"");
  EXPECT_EQ(WindowsCommandLine({}), "");
}

}  // namespace
}  // namespace velk::sys
