#include "installer/ownership.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::installer {
namespace {

using path::Flavor;

TEST(Ownership, FoldersAreJudgedByWhatMakesAnInstallationNotByNames) {
  struct Case {
    Flavor flavor;
    std::vector<std::string> names;
    FolderKind kind;
    std::string clash;              // for a foreign folder
    std::vector<std::string> kept;  // for an installation
  };
  const Case cases[] = {
      {Flavor::kPosix, {}, FolderKind::kEmpty, "", {}},
      {Flavor::kPosix, {".installer.lock"}, FolderKind::kEmpty, "", {}},
      {Flavor::kPosix,
       {"installed.json", "python", "notes.txt", "saves"},
       FolderKind::kInstallation,
       "",
       {"notes.txt", "saves"}},
      // Made by an installer from before the receipt.
      {Flavor::kPosix,
       {"launch.sh", "app", "config.ini"},
       FolderKind::kInstallation,
       "",
       {"config.ini"}},
      {Flavor::kWindows, {"Launch.BAT", "Python"}, FolderKind::kInstallation, "", {}},
      // A run of ours that was cut short.
      {Flavor::kPosix, {".switch", "python"}, FolderKind::kInstallation, "", {}},
      {Flavor::kPosix, {".staging"}, FolderKind::kInstallation, "", {}},
      // A first installation that failed, its verified archives kept.
      {Flavor::kPosix, {".installer.lock", ".cache"}, FolderKind::kInstallation, "", {}},
      // A user's folders that happen to hold such names.
      {Flavor::kPosix, {"src", "python", ".cache"}, FolderKind::kForeign, ".cache", {}},
      {Flavor::kPosix, {"app", "libs"}, FolderKind::kForeign, "app", {}},
      {Flavor::kPosix, {"Python", "Documents"}, FolderKind::kForeign, "", {}},
      {Flavor::kWindows, {"Python", "Documents"}, FolderKind::kForeign, "Python", {}},
      {Flavor::kPosix, {"launch.sh"}, FolderKind::kForeign, "launch.sh", {}},
      {Flavor::kPosix, {"notes.txt"}, FolderKind::kForeign, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.names));
    Survey s = SurveyNames(c.flavor, c.names);
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.clash, c.clash);
    EXPECT_EQ(s.kept, c.kept);
  }
}

TEST(Ownership, ForeignFoldersAreRefusedWhereARunWouldTouchThem) {
  Survey clash = SurveyNames(Flavor::kPosix, {"python", "notes.txt"});
  Status plain = CheckOwnership("/home/zo/code", clash, Wipe::kNo);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().text(), path::Join({"/home/zo/code", "python"}) +
                                      " exists and is not part of a Velk installation: "
                                      "choose another folder");
  Survey other = SurveyNames(Flavor::kPosix, {"notes.txt"});
  EXPECT_TRUE(CheckOwnership("/home/zo/code", other, Wipe::kNo).ok());
  Status forced = CheckOwnership("/home/zo/code", other, Wipe::kForce);
  ASSERT_FALSE(forced.ok());
  EXPECT_NE(forced.error().text().find(": it is not a Velk installation"), std::string::npos);
  for (const Survey& ours :
       {SurveyNames(Flavor::kPosix, {}), SurveyNames(Flavor::kPosix, {"installed.json", "x"})}) {
    EXPECT_TRUE(CheckOwnership("/v", ours, Wipe::kForce).ok());
    EXPECT_TRUE(CheckOwnership("/v", ours, Wipe::kNo).ok());
  }
}

TEST(Ownership, KeptLineNamesWhatStays) {
  EXPECT_EQ(KeptLine({}), "");
  EXPECT_EQ(KeptLine({"saves"}), "  kept 1 entry the installer did not make: saves\n");
  EXPECT_EQ(KeptLine({"config.ini", "notes.txt", "saves"}),
            "  kept 3 entries the installer did not make: config.ini, notes.txt, saves\n");
}

}  // namespace
}  // namespace velk::installer
