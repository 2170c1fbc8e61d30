#include "sys/free_space.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "sys/fs.h"

namespace velk::sys {
namespace {

// The volume named is the one that holds the folder: its root lies on the
// folder's own path, and it has some room.
TEST(FreeSpace, NamesTheVolumeThatHoldsTheFolder) {
  const std::string dir = std::filesystem::temp_directory_path().string();
  Result<VolumeSpace> space = FreeSpace(dir);
  ASSERT_TRUE(space.ok()) << space.error().text();
  EXPECT_GT(space->available, 0u);
  const std::string abs = AbsPath(dir).value();
  ASSERT_FALSE(space->volume.empty());
  // "C:\" for "C:\x", "/" or "/tmp" for "/tmp".
  std::string root = space->volume;
  if (root.size() > 1 && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  EXPECT_EQ(abs.rfind(root, 0), 0u) << space->volume << " does not hold " << abs;

  Result<VolumeSpace> missing = FreeSpace(dir + "/velk-no-such-folder/x");
  EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace velk::sys
