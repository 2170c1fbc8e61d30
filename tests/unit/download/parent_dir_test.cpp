/*
 * Checks that the parent of a path is found purely from its text, with both slashes accepted on
 * any platform.
 */
#include <gtest/gtest.h>

#include "download/download.h"

namespace velk::download {
namespace {

// A path without a separator gives ".", and a separator at the very start is kept, so
// "/app.tar.gz" gives "/" and not an empty string.
TEST(ParentDirTest, CutsAtTheLastSeparatorOfEitherKind) {
  struct Case { const char* path; const char* want; };
  const Case cases[] = {
      {"python.tar.gz", "."},
      {"", "."},
      {"cache/python.tar.gz", "cache"},
      {"C:\\Users\\me\\.cache\\libs.tar.gz", "C:\\Users\\me\\.cache"},
      {"a\\b/c", "a\\b"},
      {"a/b\\c", "a/b"},
      {"/app.tar.gz", "/"},
      {"\\app.tar.gz", "\\"},
      {"C:\\app.tar.gz", "C:"},  // no special case for a drive
      {"a//b", "a/"},            // only the last separator goes
      {"dir/", "dir"},
      {"/", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(parentDir(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace velk::download
