// The pieces of the stages that hold a rule of their own: what the staging
// folder's guard leaves behind, and which failure of a repair proves the
// listing wrong rather than the folder.
#include "installer/stages.h"

#include <gtest/gtest.h>

#include <string>

#include "base/path.h"
#include "installer/repair.h"
#include "support/temp_folder.h"
#include "sys/fs.h"

namespace velk::installer {
namespace {

namespace support = velk::testing;

TEST(StagingGuard, RemovesStagingUnlessReleased) {
  const std::string dir = support::FreshTestFolder("velk-guard-");
  const std::string staging = path::Join({dir, ".staging"});
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "released" : "an early return");
    ASSERT_TRUE(sys::MakeDirs(path::Join({staging, "app", "lib"}), 0755).ok());
    ASSERT_TRUE(sys::WriteFile(path::Join({staging, "app", "lib", "x.py"}), "x").ok());
    {
      StagingGuard guard(staging);
      if (release) guard.Release();
    }
    EXPECT_EQ(sys::TypeOf(staging).value(),
              release ? sys::FileType::kDirectory : sys::FileType::kNone);
  }
  // Nothing staged yet is no failure of its own.
  ASSERT_TRUE(sys::RemoveAll(staging).ok());
  { StagingGuard guard(staging); }
  EXPECT_EQ(sys::TypeOf(staging).value(), sys::FileType::kNone);
  (void)sys::RemoveAll(dir);
}

// Recognised from what PutInPlace really returns, as it reaches the
// stages: a listing that names an entry the archive lacks, and nothing
// else.
TEST(RepairFailure, OnlyAnEntryTheArchiveLacksProvesTheListingWrong) {
  const std::string dir = support::FreshTestFolder("velk-lacks-");
  const std::string staged = path::Join({dir, "staged"});
  const std::string folder = path::Join({dir, "app"});
  ASSERT_TRUE(sys::MakeDirs(staged, 0755).ok());
  ASSERT_TRUE(sys::MakeDirs(folder, 0755).ok());

  Status lacks = PutInPlace(staged, folder, {"lib/gone.py"});
  ASSERT_FALSE(lacks.ok());
  EXPECT_TRUE(ListingNamesWhatTheArchiveLacks(lacks.error()));
  EXPECT_TRUE(ListingNamesWhatTheArchiveLacks(Error::Wrap("repair app", lacks.error())));

  // A repair that fails on the disk still fails the run.
  EXPECT_FALSE(ListingNamesWhatTheArchiveLacks(
      Error::Wrap("repair app", Error("rename x: Permission denied", ErrorKind::kAccessDenied))));
  (void)sys::RemoveAll(dir);
}

}  // namespace
}  // namespace velk::installer
