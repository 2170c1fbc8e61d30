#include "installer/staging.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/path.h"
#include "support/env.h"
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

// The entries of a switch: the launch script, the payload folders, a
// listing and the receipt, old ones live and new ones in staging.
const std::vector<std::string> kNames = {"launch.sh", "python", "libs", "app",
                                         "installed-app.list", "installed.json"};

TEST_F(StagingTest, SwitchCommitsAndFinishLeavesTheNewInstallationOnly) {
  OldAndStaged();
  for (const char* file : {"launch.sh", "installed.json"}) {
    Put(path::Join({dir_, file}), "v1");
    Put(StagingDir(l_, file), "v2");
  }
  Put(StagingDir(l_, "installed-app.list"), "v2");  // the first listing
  Put(path::Join({dir_, "beside.txt"}), "kept");
  ASSERT_TRUE(Switch(l_, kNames).ok());
  EXPECT_EQ(sys::ReadFile(l_.journal).value(), "committed\n");
  ASSERT_TRUE(FinishSwitch(l_).ok());
  ExpectOnlyPayloadsAt("v2");
  for (const char* file : {"launch.sh", "installed.json", "installed-app.list"}) {
    EXPECT_EQ(sys::ReadFile(path::Join({dir_, file})).value(), "v2") << file;
  }
  EXPECT_EQ(sys::ReadFile(path::Join({dir_, "beside.txt"})).value(), "kept");
}

TEST_F(StagingTest, ACommitThatFailsPutsThePreviousInstallationBack) {
  OldAndStaged();
  Put(path::Join({dir_, "launch.sh"}), "v1");
  Put(StagingDir(l_, "launch.sh"), "v2");
  Put(StagingDir(l_, "installed.json"), "v2");  // the first receipt
  testing::SetEnv("VELK_TEST_FAIL_AT", "switch:commit");
  Status switched = Switch(l_, kNames);
  testing::SetEnv("VELK_TEST_FAIL_AT", "");
  ASSERT_FALSE(switched.ok());
  ExpectOnlyPayloadsAt("v1");
  EXPECT_EQ(sys::ReadFile(path::Join({dir_, "launch.sh"})).value(), "v1");
  EXPECT_FALSE(Exists("installed.json"));
}

// A kill at any point of the switch: the launch script is never missing,
// and the next run's repair leaves the whole previous installation, or,
// once committed, the whole new one.
TEST_F(StagingTest, RepairAfterAKillAtEveryPointOfTheSwitch) {
  std::vector<std::string> points = {"switch:journal"};
  for (const std::string& name : kNames) {
    points.push_back("switch:" + name + "-aside");
    points.push_back("switch:" + name + "-in");
  }
  points.push_back("switch:committed");
  for (const std::string& point : points) {
    SCOPED_TRACE(point);
    ASSERT_TRUE(sys::RemoveAll(dir_).ok());
    ASSERT_TRUE(sys::MakeDirs(dir_).ok());
    OldAndStaged();
    for (const char* file : {"launch.sh", "installed-app.list", "installed.json"}) {
      Put(path::Join({dir_, file}), "v1");
      Put(StagingDir(l_, file), "v2");
    }
    testing::SetEnv("VELK_TEST_STOP_AT", point);
    EXPECT_EXIT((void)Switch(l_, kNames), ::testing::ExitedWithCode(137), "");
    testing::SetEnv("VELK_TEST_STOP_AT", "");
    EXPECT_EQ(sys::ReadFile(path::Join({dir_, "launch.sh"})).ok(), true);
    EXPECT_TRUE(Exists(".switch"));
    ASSERT_TRUE(RepairInterrupted(l_).ok());
    const std::string expected = point == "switch:committed" ? "v2" : "v1";
    ExpectOnlyPayloadsAt(expected);
    for (const char* file : {"launch.sh", "installed-app.list", "installed.json"}) {
      EXPECT_EQ(sys::ReadFile(path::Join({dir_, file})).value(), expected) << file;
    }
  }
}

// An installer from before the journal named its entries wrote only
// "switching" and exchanged the payload folders: its switch, killed after
// any number of renames, is undone all the same.
TEST_F(StagingTest, RepairUndoesAnUnnamedSwitchCutShortAfterAnyStep) {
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
    ASSERT_TRUE(RepairInterrupted(l_).ok());
    ExpectOnlyPayloadsAt("v1");
  }
}

TEST_F(StagingTest, RepairFinishesACommittedSwitchAndDropsStrayStaging) {
  for (const std::string& p : kPayloads) Put(path::Join({dir_, p, "version"}), "v2");
  Put(path::Join({l_.replaced, "python", "version"}), "v1");
  Put(path::Join({l_.replaced, "launch.bat"}), "moved aside by a forced run");
  Put(l_.journal, "committed\n");
  ASSERT_TRUE(RepairInterrupted(l_).ok());
  ExpectOnlyPayloadsAt("v2");
  EXPECT_FALSE(Exists("launch.bat"));

  // No journal: a staging folder is an unfinished extraction, and a folder
  // in .replaced is one the movability check did not get to put back.
  Put(path::Join({StagingDir(l_, "app"), "version"}), "half");
  ASSERT_TRUE(sys::MakeDirs(l_.replaced).ok());
  ASSERT_TRUE(sys::Rename(path::Join({dir_, "libs"}), path::Join({l_.replaced, "libs"})).ok());
  ASSERT_TRUE(RepairInterrupted(l_).ok());
  ExpectOnlyPayloadsAt("v2");
}

// A journal names only the installer's entries: anything else in it, a
// user's file above all, is never moved, put back or deleted.
TEST_F(StagingTest, RepairActsOnNoNameTheJournalHasNoRightTo) {
  for (const std::string& p : kPayloads) Put(path::Join({dir_, p, "version"}), "v1");
  Put(path::Join({dir_, "notes.txt"}), "the user's");
  Put(path::Join({l_.replaced, "diary.txt"}), "the user's too");
  Put(l_.journal, "switching\nnotes.txt\n.installer.lock\n../x\ndiary.txt\n");
  ASSERT_TRUE(RepairInterrupted(l_).ok());
  ExpectOnlyPayloadsAt("v1");
  EXPECT_EQ(sys::ReadFile(path::Join({dir_, "notes.txt"})).value(), "the user's");
  EXPECT_FALSE(Exists("diary.txt"));
}

// A link at one of the installer's names, left by anyone, leads nowhere:
// it goes as itself, and the folder it points to is not entered, moved
// into the installation, emptied or deleted.
TEST_F(StagingTest, LinksAtTheInstallersNamesAreRemovedAsThemselves) {
  const std::string victim = path::Join({dir_ + "-victim"});
  struct Case {
    std::string name, journal;
  };
  const Case cases[] = {
      {".replaced", "switching\napp\n"}, {".replaced", "committed\n"},
      {".replaced", "checking\npython\n"}, {".replaced", ""},
      {".staging", "switching\napp\n"},   {".cache", ""},
      {"app", "switching\napp\n"},        {"app.new", ""},
      {".switch", ""},                    {".switch.tmp", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.journal);
    ASSERT_TRUE(sys::RemoveAll(dir_).ok());
    ASSERT_TRUE(sys::RemoveAll(victim).ok());
    // The victim holds what the installation lacks: put back, it would
    // join the installation.
    for (const char* p : {"python", "libs"}) Put(path::Join({dir_, p, "version"}), "v1");
    for (const std::string& p : kPayloads) Put(path::Join({victim, p, "version"}), "mine");
    Put(path::Join({victim, "version"}), "mine");
    if (!c.journal.empty()) Put(l_.journal, c.journal);
    const std::string at = path::Join({dir_, c.name});
    ASSERT_TRUE(sys::RemoveAll(at).ok());
    if (!sys::Symlink(victim, at).ok() || sys::TypeOf(at).value() != sys::FileType::kSymlink) {
      GTEST_SKIP() << "this system makes no links here";
    }
    ASSERT_TRUE(RepairInterrupted(l_).ok());
    EXPECT_EQ(sys::ReadFile(path::Join({victim, "version"})).value(), "mine");
    for (const std::string& p : kPayloads) {
      EXPECT_EQ(sys::ReadFile(path::Join({victim, p, "version"})).value(), "mine") << p;
    }
    EXPECT_NE(sys::TypeOf(at).value(), sys::FileType::kSymlink);
    // Undoing a switch takes back what it says came in: only a folder
    // without one keeps all it had.
    if (c.journal.starts_with("switching")) continue;
    for (const char* p : {"python", "libs"}) EXPECT_EQ(Version(p), "v1") << p;
  }
  // The lock, too, is never taken (and written) through a link.
  Put(path::Join({victim, "lock"}), "mine");
  ASSERT_TRUE(sys::RemoveAll(l_.lock).ok());
  ASSERT_TRUE(sys::Symlink(path::Join({victim, "lock"}), l_.lock).ok());
  auto lock = TakeLock(l_);
  ASSERT_TRUE(lock.ok()) << lock.error().text();
  EXPECT_NE(*lock, nullptr);
  EXPECT_EQ(sys::ReadFile(path::Join({victim, "lock"})).value(), "mine");
  EXPECT_EQ(sys::ReadFile(l_.lock).value(), kLockText);
  lock->reset();
  (void)sys::RemoveAll(victim);
}

// Once committed, the run's outcome is the journal's removal: what cannot
// be deleted after it is a warning and garbage for the next run, and the
// folder starts (no journal) either way.
TEST_F(StagingTest, WhatCannotBeDeletedAfterTheCommitIsAWarningNotAFailure) {
  OldAndStaged();
  ASSERT_TRUE(Switch(l_, kPayloads).ok());
  testing::SetEnv("VELK_TEST_FAIL_AT", "finish:delete");
  ::testing::internal::CaptureStderr();
  Status finished = FinishSwitch(l_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  testing::SetEnv("VELK_TEST_FAIL_AT", "");
  ASSERT_TRUE(finished.ok()) << finished.error().text();
  EXPECT_EQ(err, "WARN: could not delete " + l_.staging +
                     ": injected I/O error at finish:delete; the next run tries again\n");
  EXPECT_FALSE(Exists(".switch"));
  EXPECT_FALSE(Exists(".replaced"));
  for (const std::string& p : kPayloads) EXPECT_EQ(Version(p), "v2");
  // The next run deletes the old version, kept only as garbage.
  ASSERT_TRUE(RepairInterrupted(l_).ok());
  ExpectOnlyPayloadsAt("v2");
}

TEST_F(StagingTest, AJournalThatCannotBeRemovedFailsTheRunAndTheNextFinishesIt) {
  OldAndStaged();
  ASSERT_TRUE(Switch(l_, kPayloads).ok());
  testing::SetEnv("VELK_TEST_FAIL_AT", "finish:journal");
  Status finished = FinishSwitch(l_);
  testing::SetEnv("VELK_TEST_FAIL_AT", "");
  EXPECT_FALSE(finished.ok());
  EXPECT_EQ(sys::ReadFile(l_.journal).value(), "committed\n");
  ASSERT_TRUE(RepairInterrupted(l_).ok());
  ExpectOnlyPayloadsAt("v2");

  // A kill between the old version's discard and the journal's removal.
  ASSERT_TRUE(sys::RemoveAll(dir_).ok());
  OldAndStaged();
  ASSERT_TRUE(Switch(l_, kPayloads).ok());
  testing::SetEnv("VELK_TEST_STOP_AT", "finish:discarded");
  EXPECT_EXIT((void)FinishSwitch(l_), ::testing::ExitedWithCode(137), "");
  testing::SetEnv("VELK_TEST_STOP_AT", "");
  EXPECT_TRUE(Exists(".switch"));
  EXPECT_FALSE(Exists(".replaced"));
  ASSERT_TRUE(RepairInterrupted(l_).ok());
  ExpectOnlyPayloadsAt("v2");
}

}  // namespace
}  // namespace velk::installer
