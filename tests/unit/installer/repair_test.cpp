#include "installer/repair.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "support/temp_folder.h"
#include "sys/fs.h"

namespace velk::installer {
namespace {

using extract::EntryType;
using extract::ListedEntry;

TEST(Repair, AChangedDirectoryBringsBackAllItHeld) {
  std::vector<ListedEntry> listing;
  for (const char* p : {"a/", "a-b", "a/x", "a/y/", "a/y/z", "b", "c"}) {
    const std::string_view name(p);
    ListedEntry e;
    e.path = name.ends_with('/') ? name.substr(0, name.size() - 1) : name;
    e.type = name.ends_with('/') ? EntryType::kDirectory : EntryType::kFile;
    listing.push_back(e);
  }
  EXPECT_EQ(DamagedPaths(listing, {0, 5}),
            (std::vector<std::string>{"a", "a/x", "a/y", "a/y/z", "b"}));
  EXPECT_EQ(DamagedPaths(listing, {6, 2}), (std::vector<std::string>{"a/x", "c"}));
  // Listings sort as they are written, escaped: "a\\..." before "a\t",
  // where sorting by the bytes themselves would put them after "a\t/x".
  std::vector<ListedEntry> escaped;
  for (const char* p : {"a\\", "a\\b", "a\\c", "a\t", "a\t/x"}) {
    escaped.push_back({p, EntryType::kDirectory, 0, std::nullopt, ""});
  }
  EXPECT_EQ(DamagedPaths(escaped, {3}), (std::vector<std::string>{"a\t", "a\t/x"}));
}

class PutInPlaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::FreshTestFolder("velk-repair-");
    staged_ = path::Join({root_, "staged"});
    live_ = path::Join({root_, "live"});
  }
  void TearDown() override { (void)sys::RemoveAll(root_); }

  void Put(const std::string& dir, const std::string& rel, const std::string& text) {
    const std::string p = path::Join({dir, rel});
    ASSERT_TRUE(sys::MakeDirs(path::Dir(p)).ok());
    auto f = sys::OpenFile(p, sys::OpenMode::kWriteCreateTruncate);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->Write(text).ok());
    ASSERT_TRUE((*f)->Close().ok());
  }
  std::string Read(const std::string& rel) {
    auto r = sys::ReadFile(path::Join({live_, rel}));
    return r.ok() ? *r : "<" + r.error().text() + ">";
  }

  std::string root_, staged_, live_;
};

// What stands in a damaged entry's place goes, whatever it is; what the
// installer did not list, and what is intact, stays.
TEST_F(PutInPlaceTest, EachDamagedEntryTakesItsPlace) {
  Put(staged_, "lib/os.py", "os");               // live: missing
  Put(staged_, "lib/re.py", "re");               // live: resized
  Put(staged_, "lib/gone/x.py", "x");            // live: the folder is missing
  Put(staged_, "bin/python3", "interpreter");    // live: a folder stands there
  Put(staged_, "deep/er/file", "f");             // live: a file where a folder was
  Put(live_, "lib/re.py", "re, and more");
  Put(live_, "lib/keep.py", "intact");
  Put(live_, "lib/__pycache__/os.pyc", "not listed");
  Put(live_, "bin/python3/user.txt", "in the way");
  Put(live_, "deep", "in the way");

  Status s = PutInPlace(staged_, live_,
                        {"bin/python3", "deep/er/file", "lib/gone", "lib/gone/x.py", "lib/os.py",
                         "lib/re.py"});
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(Read("lib/os.py"), "os");
  EXPECT_EQ(Read("lib/re.py"), "re");
  EXPECT_EQ(Read("lib/gone/x.py"), "x");
  EXPECT_EQ(Read("bin/python3"), "interpreter");
  EXPECT_EQ(Read("deep/er/file"), "f");
  EXPECT_EQ(Read("lib/keep.py"), "intact");
  EXPECT_EQ(Read("lib/__pycache__/os.pyc"), "not listed");
}

TEST_F(PutInPlaceTest, RenamesNeverFollowALinkOutOfTheFolder) {
  if (path::kNative == path::Flavor::kWindows) GTEST_SKIP() << "links are a POSIX matter here";
  const std::string outside = path::Join({root_, "outside"});
  ASSERT_TRUE(sys::MakeDirs(outside).ok());
  ASSERT_TRUE(sys::MakeDirs(live_).ok());
  ASSERT_TRUE(sys::Symlink(outside, path::Join({live_, "lib"})).ok());
  Put(staged_, "lib/os.py", "os");
  Status s = PutInPlace(staged_, live_, {"lib/os.py"});
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(sys::TypeOf(path::Join({live_, "lib"})).value(), sys::FileType::kDirectory);
  EXPECT_EQ(Read("lib/os.py"), "os");
  EXPECT_EQ(sys::TypeOf(path::Join({outside, "os.py"})).value(), sys::FileType::kNone);
}

// "pip-1.0.dist-info" sorts between "pip" and "pip/...": every folder
// moved whole has to be remembered, not only the last one.
TEST_F(PutInPlaceTest, FoldersWhoseNamesShareAPrefixAreMendedInOneRun) {
  Put(staged_, "lib/pip/__init__.py", "pip");
  Put(staged_, "lib/pip/_internal/main.py", "main");
  Put(staged_, "lib/pip-1.0.dist-info/METADATA", "meta");
  Put(live_, "lib/keep.py", "intact");
  Status s = PutInPlace(staged_, live_,
                        {"lib/pip", "lib/pip-1.0.dist-info", "lib/pip-1.0.dist-info/METADATA",
                         "lib/pip/__init__.py", "lib/pip/_internal", "lib/pip/_internal/main.py"});
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(Read("lib/pip/__init__.py"), "pip");
  EXPECT_EQ(Read("lib/pip/_internal/main.py"), "main");
  EXPECT_EQ(Read("lib/pip-1.0.dist-info/METADATA"), "meta");
  EXPECT_EQ(Read("lib/keep.py"), "intact");
}

// The listing is not the archive's: the caller installs the payload whole,
// and nothing has moved before it does.
TEST_F(PutInPlaceTest, AnEntryTheArchiveDoesNotHoldFailsBeforeAnythingMoves) {
  Put(staged_, "lib/a.py", "new");
  Put(live_, "lib/a.py", "old");
  Status s = PutInPlace(staged_, live_, {"lib/a.py", "lib/os.py"});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::kFormat);
  EXPECT_EQ(s.error().text(), "the archive does not hold lib/os.py any more");
  EXPECT_EQ(Read("lib/a.py"), "old");
}

}  // namespace
}  // namespace velk::installer
