#include "installer/staging.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/path.h"
#include "installer/wipe.h"
#include "sys/fs.h"

namespace velk::installer {
namespace {

const std::vector<std::string> kPayloads = {"python", "libs", "app"};

class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = path::Join({std::filesystem::temp_directory_path().string(),
                       "velk-staging-" + std::string(::testing::UnitTest::GetInstance()
                                                         ->current_test_info()->name())});
    ASSERT_TRUE(sys::RemoveAll(dir_).ok());
    ASSERT_TRUE(sys::MakeDirs(dir_).ok());
    l_ = MakeLayout(dir_);
  }
  void TearDown() override { (void)sys::RemoveAll(dir_); }

  void Put(const std::string& p, const std::string& data) {
    ASSERT_TRUE(sys::MakeDirs(path::Dir(p)).ok());
    auto f = sys::OpenFile(p, sys::OpenMode::kWriteCreateTruncate);
    ASSERT_TRUE(f.ok()) << f.error().text();
    ASSERT_TRUE((*f)->Write(data).ok());
    ASSERT_TRUE((*f)->Close().ok());
  }
  // The version a payload folder holds, "" when it is missing.
  std::string Version(const std::string& name) {
    auto text = sys::ReadFile(path::Join({dir_, name, "version"}));
    return text.ok() ? *text : "";
  }
  bool Exists(const std::string& rel) {
    return sys::TypeOf(path::Join({dir_, rel})).value() != sys::FileType::kNone;
  }
  // An installation of v1 with v2 complete in staging.
  void OldAndStaged() {
    for (const std::string& p : kPayloads) {
      Put(path::Join({dir_, p, "version"}), "v1");
      Put(path::Join({StagingDir(l_, p), "version"}), "v2");
    }
  }
  void ExpectOnlyPayloadsAt(const std::string& version) {
    for (const std::string& p : kPayloads) EXPECT_EQ(Version(p), version) << p;
    for (const char* left : {".staging", ".replaced", ".switch", ".switch.tmp"}) {
      EXPECT_FALSE(Exists(left)) << left;
    }
  }

  std::string dir_;
  Layout l_;
};

TEST_F(StagingTest, SwitchThenFinishLeavesTheNewInstallationOnly) {
  OldAndStaged();
  Put(path::Join({dir_, "beside.txt"}), "kept");
  auto entries = EntriesToReplace(l_, kPayloads, Replace::kPayloads);
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(*entries, kPayloads);
  ASSERT_TRUE(SwitchStagedIn(l_, kPayloads, *entries).ok());
  EXPECT_EQ(sys::ReadFile(l_.journal).value(), "switching\n");
  ASSERT_TRUE(FinishSwitch(l_).ok());
  ExpectOnlyPayloadsAt("v2");
  EXPECT_TRUE(Exists("beside.txt"));
}

TEST_F(StagingTest, ForcedSwitchMovesEverythingAsideAndBackOnFailure) {
  OldAndStaged();
  Put(path::Join({dir_, "launch.sh"}), "old script");
  Put(path::Join({dir_, ".cache", "python.tar.gz"}), "archive");
  auto entries = EntriesToReplace(l_, kPayloads, Replace::kEverything);
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(*entries, (std::vector<std::string>{"launch.sh", "python", "libs", "app"}));
  ASSERT_TRUE(SwitchStagedIn(l_, kPayloads, *entries).ok());
  EXPECT_FALSE(Exists("launch.sh"));
  Put(path::Join({dir_, "launch.sh"}), "new script");  // the launcher, then a failure
  ASSERT_TRUE(SwitchBack(l_, kPayloads).ok());
  ExpectOnlyPayloadsAt("v1");
  EXPECT_EQ(sys::ReadFile(path::Join({dir_, "launch.sh"})).value(), "old script");
  EXPECT_TRUE(Exists(".cache/python.tar.gz"));
}

// The switch's renames in order; a run killed after any number of them is
// undone by the next run's repair.
TEST_F(StagingTest, RepairUndoesASwitchCutShortAfterAnyStep) {
  for (size_t done = 0; done <= 2 * kPayloads.size(); ++done) {
    SCOPED_TRACE(done);
    ASSERT_TRUE(sys::RemoveAll(dir_).ok());
    ASSERT_TRUE(sys::MakeDirs(dir_).ok());
    OldAndStaged();
    Put(l_.journal, "switching\n");
    ASSERT_TRUE(sys::MakeDirs(l_.replaced).ok());
    for (size_t step = 0; step < done; ++step) {
      const std::string& p = kPayloads[step / 2];
      const std::string live = path::Join({dir_, p});
      ASSERT_TRUE(step % 2 == 0 ? sys::Rename(live, path::Join({l_.replaced, p})).ok()
                                : sys::Rename(StagingDir(l_, p), live).ok());
    }
    ASSERT_TRUE(RepairInterrupted(l_, kPayloads).ok());
    ExpectOnlyPayloadsAt("v1");
  }
}

TEST_F(StagingTest, RepairFinishesACommittedSwitchAndDropsStrayStaging) {
  for (const std::string& p : kPayloads) Put(path::Join({dir_, p, "version"}), "v2");
  Put(path::Join({l_.replaced, "python", "version"}), "v1");
  Put(path::Join({l_.replaced, "user-file"}), "moved aside by a forced run");
  Put(l_.journal, "committed\n");
  ASSERT_TRUE(RepairInterrupted(l_, kPayloads).ok());
  ExpectOnlyPayloadsAt("v2");
  EXPECT_FALSE(Exists("user-file"));

  // No journal: a staging folder is an unfinished extraction, and a folder
  // in .replaced is one the movability check did not get to put back.
  Put(path::Join({StagingDir(l_, "app"), "version"}), "half");
  ASSERT_TRUE(sys::MakeDirs(l_.replaced).ok());
  ASSERT_TRUE(sys::Rename(path::Join({dir_, "libs"}), path::Join({l_.replaced, "libs"})).ok());
  ASSERT_TRUE(RepairInterrupted(l_, kPayloads).ok());
  ExpectOnlyPayloadsAt("v2");
}

TEST_F(StagingTest, ForceReplacesOnlyWhatLooksLikeAnInstallation) {
  EXPECT_TRUE(CheckIsInstallation(path::Join({dir_, "missing"})).ok());
  EXPECT_TRUE(CheckIsInstallation(dir_).ok());  // empty
  Put(l_.lock, "");
  EXPECT_TRUE(CheckIsInstallation(dir_).ok());  // only our own lock
  Put(path::Join({dir_, "notes.txt"}), "x");
  Status refused = CheckIsInstallation(dir_);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find(": it is not a Velk installation"), std::string::npos);
  for (const char* marker : {"launch.sh", "installed.json", ".cache", "app"}) {
    const std::string p = path::Join({dir_, marker});
    Put(p, "");
    EXPECT_TRUE(CheckIsInstallation(dir_).ok()) << marker;
    ASSERT_TRUE(sys::Remove(p).ok());
  }
}

}  // namespace
}  // namespace velk::installer
