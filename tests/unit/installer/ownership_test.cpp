/*
 * Covers how a folder is told to be empty, an installation or foreign, and what may then be done
 * with it. SurveyEntries judges names that already carry their proofs; SurveyFolder judges a real
 * folder, by the content of its files. The resulting Survey goes to CheckOwnership, which allows
 * or refuses the folder depending on whether it is to be wiped. KeptLine words the notice about
 * entries that stay.
 */
#include "installer/ownership.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "installer/receipt.h"
#include "installer/staging.h"
#include "launcher/launcher.h"
#include "support/temp_folder.h"
#include "sys/fs.h"

namespace velk::installer {
namespace {

using path::Flavor;

// Either a record such as installed.json or a proven launch script beside a proven payload folder
// makes an installation; a script or a payload folder alone does not. A proven lock file by itself
// still leaves the folder empty.
TEST(Ownership, FoldersAreJudgedByWhatTheirEntriesProveNotByNames) {
  struct Case {
    Flavor flavor;
    std::vector<Entry> entries;
    FolderKind kind;
    // An installer name found without enough proof. It does not follow the order of the entries:
    // with launch.sh listed before app, app is reported. It stays empty when no name collides, as
    // for "Python" on Linux, where letter case counts; on Windows the same name clashes.
    std::string clash;              // for a foreign folder
    // Only names that are not the installer's: an unproven "python" beside a proven .switch is not
    // listed here.
    std::vector<std::string> kept;  // for an installation
  };
  const Case cases[] = {
      {Flavor::kPosix, {}, FolderKind::kEmpty, "", {}},
      {Flavor::kPosix, {{".installer.lock", Proof::kRecord}}, FolderKind::kEmpty, "", {}},
      {Flavor::kPosix,
       {{"installed.json", Proof::kRecord}, {"python", Proof::kPayloadFolder}, {"notes.txt"},
        {"saves"}},
       FolderKind::kInstallation,
       "",
       {"notes.txt", "saves"}},
      // Made by an installer from before the receipt.
      {Flavor::kPosix,
       {{"launch.sh", Proof::kLaunchScript}, {"app", Proof::kPayloadFolder}, {"config.ini"}},
       FolderKind::kInstallation,
       "",
       {"config.ini"}},
      {Flavor::kWindows,
       {{"Launch.BAT", Proof::kLaunchScript}, {"Python", Proof::kPayloadFolder}},
       FolderKind::kInstallation,
       "",
       {}},
      // A run of ours that was cut short, or failed and kept its archives.
      {Flavor::kPosix, {{".switch", Proof::kRecord}, {"python"}}, FolderKind::kInstallation,
       "", {}},
      {Flavor::kPosix, {{".installer.lock", Proof::kRecord}, {".cache"}},
       FolderKind::kInstallation, "", {}},
      // The user's own files under the installer's names prove nothing.
      {Flavor::kPosix, {{"installed.json"}}, FolderKind::kForeign, "installed.json", {}},
      {Flavor::kPosix, {{".staging"}, {"notes.txt"}}, FolderKind::kForeign, ".staging", {}},
      {Flavor::kPosix, {{".installer.lock"}}, FolderKind::kForeign, ".installer.lock", {}},
      {Flavor::kPosix, {{"launch.sh"}, {"app", Proof::kPayloadFolder}}, FolderKind::kForeign,
       "app", {}},
      {Flavor::kPosix, {{"launch.sh", Proof::kLaunchScript}, {"src"}}, FolderKind::kForeign,
       "launch.sh", {}},
      {Flavor::kPosix, {{"src"}, {"uninstall.sh"}, {".switch.tmp"}}, FolderKind::kForeign,
       ".switch.tmp", {}},
      {Flavor::kPosix, {{"Python"}, {"Documents"}}, FolderKind::kForeign, "", {}},
      {Flavor::kWindows, {{"Python"}, {"Documents"}}, FolderKind::kForeign, "Python", {}},
      {Flavor::kWindows, {{"Uninstall.BAT"}}, FolderKind::kForeign, "Uninstall.BAT", {}},
      {Flavor::kWindows, {{"APP.NEW"}}, FolderKind::kForeign, "APP.NEW", {}},
      {Flavor::kPosix, {{"notes.txt"}}, FolderKind::kForeign, "", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    for (const Entry& e : c.entries) names.push_back(e.name);
    // Names the row by its entries, as the checks below print only the values that differ.
    SCOPED_TRACE(::testing::PrintToString(names));
    Survey s = SurveyEntries(c.flavor, c.entries);
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.clash, c.clash);
    EXPECT_EQ(s.kept, c.kept);
  }
}

// The survey of real folders: what counts as proof is the content the
// installer writes, in a regular file, never a link to one.
class SurveyFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::FreshTestFolder("velk-survey-");
    // The surveyed folder lies one level down, so a test can put files beside it that the survey
    // does not see.
    dir_ = path::Join({root_, "d"});
    ASSERT_TRUE(sys::MakeDirs(dir_).ok());
  }
  void TearDown() override { (void)sys::RemoveAll(root_); }

  void Put(const std::string& rel, const std::string& text) {
    ASSERT_TRUE(sys::WriteFile(path::Join({dir_, rel}), text).ok());
  }
  // A failed survey is recorded as a test failure; kEmpty is returned then only because the caller
  // needs some value.
  FolderKind Kind() {
    auto s = SurveyFolder(dir_);
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? s->kind : FolderKind::kEmpty;
  }
  // Made by the installer's own ReceiptText, so the test follows any change in what a receipt
  // holds.
  std::string Receipt() {
    manifest::Manifest m;
    m.Version = "1.0.0";
    m.ReleasedAt = "2026-12-10";
    return ReceiptText(m, {}, "http://h/m.json", std::chrono::system_clock::now());
  }

  std::string root_, dir_;
};

// Valid JSON with a version is not enough for a receipt, and an empty lock file is foreign
// although the full lock text leaves the folder empty.
TEST_F(SurveyFolderTest, RecordsProveAnInstallationOnlyByTheirContent) {
  struct Case {
    std::string name, text;
    FolderKind kind;
  };
  const Case cases[] = {
      {"installed.json", "", FolderKind::kInstallation},  // filled with a real receipt
      {"installed.json", "{\"version\": \"1.0\"}", FolderKind::kForeign},
      {"installed.json", "my notes", FolderKind::kForeign},
      {".switch", "switching\nnotes.txt\n", FolderKind::kInstallation},
      {".switch", "committed\n", FolderKind::kInstallation},
      {".switch", "my notes\n", FolderKind::kForeign},
      {".installer.lock", kLockText, FolderKind::kEmpty},
      {".installer.lock", "", FolderKind::kForeign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.text);
    // Each row starts from an empty folder, or a record left by the row before would decide the
    // result.
    ASSERT_TRUE(sys::RemoveAll(dir_).ok());
    ASSERT_TRUE(sys::MakeDirs(dir_).ok());
    // Empty text alone does not ask for a receipt: the last row has it too, but expects a foreign
    // folder and really means an empty file.
    Put(c.name, c.text.empty() && c.kind == FolderKind::kInstallation ? Receipt() : c.text);
    EXPECT_EQ(Kind(), c.kind);
  }
}

// The folder "app" stays empty throughout the test: its name and being a folder are enough on the
// payload's side, so the script's text decides. The same text proves nothing once "app" is gone.
TEST_F(SurveyFolderTest, ALaunchScriptProvesAnInstallationOnlyWithOurTextBesideAFolder) {
  ASSERT_TRUE(sys::MakeDirs(path::Join({dir_, "app"})).ok());
  const std::string script = path::Join({dir_, platform::kLaunchScript.For(path::kNative)});
  Put(platform::kLaunchScript.For(path::kNative), "#!/bin/sh\nmake run\n");
  EXPECT_EQ(Kind(), FolderKind::kForeign);
  ASSERT_TRUE(launcher::WriteScript(dir_, platform::Edition::kClient, "").ok());
  EXPECT_EQ(Kind(), FolderKind::kInstallation);
  // Ours beside nothing that is a payload folder.
  ASSERT_TRUE(sys::RemoveAll(path::Join({dir_, "app"})).ok());
  EXPECT_EQ(Kind(), FolderKind::kForeign);
}

TEST_F(SurveyFolderTest, ALinkToOurRecordsProvesNothing) {
  const std::string outside = path::Join({root_, "elsewhere"});
  ASSERT_TRUE(sys::MakeDirs(outside).ok());
  ASSERT_TRUE(sys::WriteFile(path::Join({outside, "installed.json"}), Receipt()).ok());
  // Making the link may fail, or succeed and leave something other than a link, so the type is
  // looked at as well. The type is asked for only after the link was made, when there is an entry
  // to ask about.
  if (!sys::Symlink(path::Join({outside, "installed.json"}), ReceiptPath(dir_)).ok() ||
      sys::TypeOf(ReceiptPath(dir_)).value() != sys::FileType::kSymlink) {
    GTEST_SKIP() << "this system makes no links here";
  }
  EXPECT_EQ(Kind(), FolderKind::kForeign);
}

// Without a wipe, a foreign folder is refused only for a clashing name, since the installer could
// otherwise work beside the user's files. With a wipe it is refused even without a clash, because
// those files would be deleted.
TEST(Ownership, ForeignFoldersAreRefusedWhenTheyHoldAnInstallerName) {
  Survey clash = SurveyEntries(Flavor::kPosix, {{"python"}, {"notes.txt"}});
  Status plain = CheckOwnership("/home/zo/code", clash, Wipe::kNo);
  ASSERT_FALSE(plain.ok());
  // Built with path::Join so that the separator is the one the message gets on this system.
  EXPECT_EQ(plain.error().text(), path::Join({"/home/zo/code", "python"}) +
                                      " exists and is not part of a Velk installation: "
                                      "choose another folder");
  Survey other = SurveyEntries(Flavor::kPosix, {{"notes.txt"}});
  EXPECT_TRUE(CheckOwnership("/home/zo/code", other, Wipe::kNo).ok());
  Status forced = CheckOwnership("/home/zo/code", other, Wipe::kForce);
  ASSERT_FALSE(forced.ok());
  EXPECT_NE(forced.error().text().find(": it is not a Velk installation"), std::string::npos);
  // An empty folder and an installation pass both with and without a wipe, even with the unknown
  // entry "x" in the latter.
  for (const Survey& ours :
       {SurveyEntries(Flavor::kPosix, {}),
        SurveyEntries(Flavor::kPosix, {{"installed.json", Proof::kRecord}, {"x"}})}) {
    EXPECT_TRUE(CheckOwnership("/v", ours, Wipe::kForce).ok());
    EXPECT_TRUE(CheckOwnership("/v", ours, Wipe::kNo).ok());
  }
}

// Nothing kept gives an empty string and not a line with a zero, so the result can be printed as
// it is. One entry takes the singular, and several are joined by commas in the order given.
TEST(Ownership, KeptLineNamesWhatStays) {
  EXPECT_EQ(KeptLine({}), "");
  EXPECT_EQ(KeptLine({"saves"}), "  kept 1 entry the installer did not make: saves\n");
  EXPECT_EQ(KeptLine({"config.ini", "notes.txt", "saves"}),
            "  kept 3 entries the installer did not make: config.ini, notes.txt, saves\n");
}

}  // namespace
}  // namespace velk::installer
