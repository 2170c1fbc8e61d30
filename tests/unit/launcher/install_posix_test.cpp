/*
 * Runs Install against a scratch tree and checks what reaches the disk, with which modes, and what
 * is printed. The fixture points two XDG variables into that tree, so desktop and menu entries
 * land there and not in the user's own folders. The success line is expected on stdout and
 * shortcut warnings on stderr, so the tests capture the streams separately.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/path.h"
#include "launcher/launcher.h"
#include "sys/fs.h"

namespace velk::launcher {
namespace {

// Follows links and keeps the setuid, setgid and sticky bits along with the permissions. A path
// that cannot be examined gives 0, which a test below uses to mean that no file is there.
unsigned ModeOf(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class InstallLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name in the path keeps tests from sharing a tree.
    root_ = path::Join({std::filesystem::temp_directory_path().string(),
                        std::string("velk-launcher-") +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name()});
    ASSERT_TRUE(sys::RemoveAll(root_).ok());
    // Only the install folder is made here; the desktop and menu folders are left for Install to
    // create.
    ASSERT_TRUE(sys::MakeDirs(At("install")).ok());
    setenv("XDG_DESKTOP_DIR", At("desk").c_str(), 1);
    setenv("XDG_DATA_HOME", At("data").c_str(), 1);
    // With 022 a file created as 0666 ends up 0644, so the exact modes expected below do not
    // depend on the caller's umask.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    unsetenv("XDG_DESKTOP_DIR");
    unsetenv("XDG_DATA_HOME");
    (void)sys::RemoveAll(root_);
  }
  std::string At(const std::string& rel) { return path::Join({root_, rel}); }

  std::string root_;
  mode_t old_umask_ = 0;
};

TEST_F(InstallLinux, ScriptAndBothEntriesWithTheirModes) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(Install(At("install"), platform::Edition::kClient, "").ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "  Launcher installed: " + At("install/launch.sh") + "\n");
  EXPECT_EQ(ModeOf(At("install/launch.sh")), 0755u);
  EXPECT_EQ(ModeOf(At("desk/Velk.desktop")), 0755u);
  EXPECT_EQ(ModeOf(At("data/applications/Velk.desktop")), 0644u);
}

TEST_F(InstallLinux, AKeyMakesTheScriptPrivateEvenOverAnOldOne) {
  ASSERT_TRUE(Install(At("install"), platform::Edition::kServer, "").ok());
  EXPECT_EQ(ModeOf(At("install/launch.sh")), 0755u);
  // The script already exists as 0755 here. A mode given when opening a file applies only if the
  // file is created, so the old one has to be narrowed or replaced.
  ASSERT_TRUE(Install(At("install"), platform::Edition::kServer, "secret").ok());
  EXPECT_EQ(ModeOf(At("install/launch.sh")), 0700u);
  EXPECT_NE(sys::ReadFile(At("install/launch.sh")).value().find("'secret'"), std::string::npos);
  EXPECT_EQ(ModeOf(At("desk/Velk Server.desktop")), 0755u);
}

TEST_F(InstallLinux, ShortcutFailuresAreWarningsOrSilent) {
  // A file where the desktop folder should be: skipped without a word.
  {
    auto f = sys::OpenFile(At("desk"), sys::OpenMode::kWriteCreateTruncate);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->Close().ok());
  }
  // A folder where the menu entry should be: a warning.
  ASSERT_TRUE(sys::MakeDirs(At("data/applications/Velk.desktop/x")).ok());
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(Install(At("install"), platform::Edition::kClient, "").ok());
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // system's own reason may follow.
  EXPECT_EQ(err.rfind("  warning: could not create shortcut " +
                          At("data/applications/Velk.desktop") + ": ",
                      0),
            0u)
      << err;
  // A single line break shows that the blocked desktop folder added no message of its own.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(out, "  Launcher installed: " + At("install/launch.sh") + "\n");
}

TEST_F(InstallLinux, ScriptWriteFailureIsTheOnlyError) {
  // A folder that is not empty can be neither opened for writing nor replaced by a renamed file.
  ASSERT_TRUE(sys::MakeDirs(At("install/launch.sh/x")).ok());
  ::testing::internal::CaptureStdout();
  Status st = Install(At("install"), platform::Edition::kClient, "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text().rfind("write launch.sh: ", 0), 0u) << st.error().text();
  EXPECT_EQ(ModeOf(At("desk/Velk.desktop")), 0u) << "no shortcuts after a failed script";
}

TEST_F(InstallLinux, RelativeInstallDirIsMadeAbsoluteForScriptAndEntries) {
  std::string rel = std::filesystem::relative(At("install")).string();
  ASSERT_FALSE(path::IsAbs(rel));
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(Install(rel, platform::Edition::kClient, "").ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "  Launcher installed: " + At("install/launch.sh") + "\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // A desktop session starts entries from a directory of its own, so a relative path in them would
  // not lead back here.
  for (const std::string& entry : {At("desk/Velk.desktop"), At("data/applications/Velk.desktop")}) {
    std::string text = sys::ReadFile(entry).value();
    EXPECT_NE(text.find("\nPath=" + At("install") + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExec=\"" + At("install/launch.sh") + "\"\n"), std::string::npos)
        << text;
  }
}

}  // namespace
}  // namespace velk::launcher
