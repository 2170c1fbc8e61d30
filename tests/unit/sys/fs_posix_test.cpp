#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "base/path.h"
#include "sys/fs.h"

namespace velk::sys {
namespace {

class FsPosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = path::Join({std::filesystem::temp_directory_path().string(),
                        "velk-fs-posix-" + std::string(::testing::UnitTest::GetInstance()
                                                           ->current_test_info()->name())});
    ASSERT_TRUE(RemoveAll(root_).ok());
    ASSERT_TRUE(MakeDirs(root_).ok());
  }
  void TearDown() override { (void)RemoveAll(root_); }

  std::string At(const std::string& rel) const { return path::Join({root_, rel}); }

  std::string root_;
};

// Sets or clears the immutable flag; false where the process may not
// (only root may) or the file system has none.
bool SetImmutable(const std::string& p, bool on) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

// A file the system refuses to remove (EPERM) is reported as that, not as
// whatever trying it as a directory said afterwards.
TEST_F(FsPosixTest, RefusedRemovalReportsTheRefusal) {
  const std::string file = At("dir/kept");
  ASSERT_TRUE(MakeDirs(At("dir")).ok());
  ASSERT_TRUE(OpenFile(file, OpenMode::kWriteCreateTruncate).ok());
  if (!SetImmutable(file, true)) {
    GTEST_SKIP() << "cannot make an immutable file here (needs root and a file system with "
                    "the flag); the EPERM path is not reached";
  }
  for (const auto& [what, status] : {std::pair{"remove", Remove(file)},
                                     std::pair{"remove the file's tree", RemoveAll(file)},
                                     std::pair{"remove its folder's tree", RemoveAll(At("dir"))}}) {
    ASSERT_FALSE(status.ok()) << what;
    EXPECT_EQ(status.error().text(), "remove " + file + ": operation not permitted") << what;
    EXPECT_EQ(status.error().kind(), ErrorKind::kAccessDenied) << what;
    EXPECT_EQ(status.error().os_code(), EPERM) << what;
  }
  ASSERT_TRUE(SetImmutable(file, false));
}

TEST_F(FsPosixTest, SetDirModeGivesExactModesAndLeavesOtherThingsAlone) {
  ASSERT_TRUE(MakeDir(At("d"), 0700).ok());
  ASSERT_TRUE(SetDirMode(At("d"), 0751).ok());
  struct stat st;
  ASSERT_EQ(::lstat(At("d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);

  ASSERT_TRUE(OpenFile(At("f"), OpenMode::kWriteCreateTruncate, 0644).ok());
  ASSERT_EQ(::symlink("d", At("l").c_str()), 0);
  EXPECT_TRUE(SetDirMode(At("f"), 0700).ok());
  EXPECT_TRUE(SetDirMode(At("l"), 0700).ok());  // not followed
  EXPECT_TRUE(SetDirMode(At("missing"), 0700).ok());
  ASSERT_EQ(::lstat(At("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u & ~FileCreationMask());
  ASSERT_EQ(::lstat(At("d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
}

TEST(FsPosix, FileCreationMaskIsTheUmask) {
  const mode_t old = ::umask(027);
  EXPECT_EQ(FileCreationMask(), 027u);
  ::umask(old);
  EXPECT_EQ(FileCreationMask(), static_cast<unsigned>(old));
}

unsigned ModeOf(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : ~0u;
}

// The new file has the permission asked for, whatever stood at the path
// (a file open to all, a stale temporary, a link): a key written with
// 0700 must not land in a file others may read, nor wherever a link
// points.
TEST_F(FsPosixTest, WriteFileGivesThePermissionAndFollowsNoLink) {
  ASSERT_TRUE(WriteFile(At("elsewhere"), "not ours").ok());
  for (WriteMode mode : {WriteMode::kPlain, WriteMode::kSynced, WriteMode::kAtomic}) {
    for (unsigned perm : {0700u, 0755u, 0644u}) {
      SCOPED_TRACE("mode " + std::to_string(static_cast<int>(mode)) + " perm " +
                   std::to_string(perm));
      const std::string p = At("script");
      ASSERT_TRUE(WriteFile(p, "old", {.perm = 0666}).ok());
      ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
      ASSERT_TRUE(WriteFile(p + kWriteTempSuffix, "stale", {.perm = 0666}).ok());
      ASSERT_TRUE(WriteFile(p, "key", {.perm = perm, .mode = mode}).ok());
      EXPECT_EQ(ModeOf(p), perm & ~FileCreationMask());
      ASSERT_TRUE(Remove(p).ok());
      (void)Remove(p + kWriteTempSuffix);

      ASSERT_EQ(::symlink(At("elsewhere").c_str(), p.c_str()), 0);
      ASSERT_TRUE(WriteFile(p, "key", {.perm = perm, .mode = mode}).ok());
      EXPECT_EQ(TypeOf(p).value(), FileType::kFile);
      EXPECT_EQ(ReadFile(At("elsewhere")).value(), "not ours");
      ASSERT_TRUE(Remove(p).ok());
    }
  }
}

}  // namespace
}  // namespace velk::sys
