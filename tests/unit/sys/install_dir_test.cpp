/*
 * Checks the lock file, the move that does not replace its target, and directory listing, on real
 * directories. Each test starts from a fixed name that FreshDir empties, and removes it at the
 * end.
 */
#include "sys/install_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "base/path.h"
#include "sys/fs.h"

namespace velk::sys {
namespace {

std::string FreshDir(const std::string& name) {
  std::string dir = path::Join({std::filesystem::temp_directory_path().string(), name});
  // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_TRUE(RemoveAll(dir).ok());
  EXPECT_TRUE(MakeDirs(dir).ok());
  return dir;
}

TEST(InstallDir, LockIsExclusiveUntilReleased) {
  const std::string dir = FreshDir("velk-lock-test");
  const std::string file = path::Join({dir, "x.lock"});
  auto first = TryLockFile(file);
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_NE(*first, nullptr);
  auto second = TryLockFile(file);
  ASSERT_TRUE(second.ok()) << second.error().text();
  // A lock held elsewhere is no error: the result is ok and holds null, so callers must check
  // both.
  EXPECT_EQ(*second, nullptr);  // held, by another open of the same file
  first->reset();
  auto third = TryLockFile(file);
  ASSERT_TRUE(third.ok());
  EXPECT_NE(*third, nullptr);
  third->reset();
  EXPECT_TRUE(RemoveAll(dir).ok());
}

TEST(InstallDir, MoveNeverReplacesAndListsWhatIsThere) {
  const std::string dir = FreshDir("velk-move-test");
  ASSERT_TRUE(MakeDirs(path::Join({dir, "a", "inner"})).ok());
  ASSERT_TRUE(MakeDirs(path::Join({dir, "b"})).ok());
  // The target is an empty directory, which a plain POSIX rename would silently replace.
  Status refused = Move(path::Join({dir, "a"}), path::Join({dir, "b"}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::kExists) << refused.error().text();
  EXPECT_FALSE(IsInUse(refused.error()));
  ASSERT_TRUE(Move(path::Join({dir, "a"}), path::Join({dir, "c"})).ok());
  auto names = ListDir(dir);
  ASSERT_TRUE(names.ok());
  // The order of a listing is not relied on.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(TypeOf(path::Join({dir, "c", "inner"})).value(), FileType::kDirectory);
  EXPECT_FALSE(ListDir(path::Join({dir, "missing"})).ok());
  EXPECT_TRUE(RemoveAll(dir).ok());
}

}  // namespace
}  // namespace velk::sys
