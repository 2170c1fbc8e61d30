#include "installer/indexed_unpack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::installer {
namespace {

archive::TarIndex IndexOf(const std::vector<std::string>& paths) {
  archive::TarIndex index;
  index.segments.resize(1);
  for (const std::string& p : paths) {
    archive::IndexedEntry e;
    e.path = p;
    index.entries.push_back(e);
  }
  return index;
}

// A listing's path names an entry of the index as the extraction would
// place it, however the archive spells the name ("lib" is only "lib/a/..").
TEST(IndexHolds, FindsEachPathAsTheExtractionPlacesIt) {
  const archive::TarIndex index = IndexOf({".", "./lib/os.py", "lib/../lib/re.py", "./lib/./sub/",
                                           "./lib\\json.py", "./lib/a/..", "../outside.py"});
  const struct {
    std::vector<std::string> paths;
    bool held;
  } cases[] = {
      {{"lib/os.py"}, true},
      {{"lib/re.py", "lib/sub", "lib/json.py", "lib"}, true},
      {{"lib/os.py", "lib/missing.py"}, false},
      {{"outside.py"}, false},
      {{"os.py"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paths.front());
    EXPECT_EQ(IndexHolds(index, extract::Selection(c.paths, "/installed")), c.held);
  }
}

}  // namespace
}  // namespace velk::installer
