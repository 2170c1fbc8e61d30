/*
 * Checks which relative names Windows could not store as written, and that the yes-or-no helper
 * agrees with the one that words the problem.
 */
#include "base/windows_names.h"

#include <gtest/gtest.h>

#include <string>

namespace velk::path {
namespace {

// The elements "." and ".." pass although they end in a dot, and so do empty ones between doubled
// slashes. "Aux .tar.gz" is still a device: case, the extension and the blank before it do not
// matter. "com10" is none, but COM with a superscript one is.
TEST(WindowsNames, EveryElementBetweenEitherSlashIsJudged) {
  const std::string device = "a name Windows reserves for a device";
  const std::string colon = "a name with a colon, which Windows reads as a drive or a stream";
  const std::string dropped = "a name ending in a dot or a blank, which Windows drops";
  const struct {
    const char* name;
    std::string problem;
  } cases[] = {
      {"", ""},
      {"a/./b/../c", ""},
      {"a//b\\\\c/", ""},
      {"console/com10/nul_/connect.py", ""},
      {"nul", device},
      {"a/b\\Aux .tar.gz", device},
      {"x\\COM\xC2\xB9/y", device},
      {"dir/file:stream", colon},
      {"ends./ok", dropped},
      {"ok\\ends ", dropped},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WindowsNameProblem(c.name), c.problem) << c.name;
    EXPECT_EQ(HasReservedWindowsElement(c.name), !c.problem.empty()) << c.name;
  }
  EXPECT_EQ(TrimTrailingDotsAndBlanks("name. . "), "name");
}

}  // namespace
}  // namespace velk::path
