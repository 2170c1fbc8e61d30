/*
 * Checks the Windows install folder: LOCALAPPDATA is used first, then USERPROFILE with
 * AppData\Local, and an error results when neither is set. Wide input must come back as UTF-8.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/platform.h"

namespace velk::platform {
namespace {

// A null value removes the variable from the process environment, which the fallback cases rely
// on.
void Set(const wchar_t* name, const wchar_t* value) { SetEnvironmentVariableW(name, value); }

TEST(InstallDirWindows, FromLocalAppDataOrProfile) {
  Set(L"LOCALAPPDATA", L"C:\\Data\\Local\\");
  EXPECT_EQ(InstallDir(Edition::kClient).value(), "C:\\Data\\Local\\Velk");
  EXPECT_EQ(InstallDir(Edition::kServer).value(), "C:\\Data\\Local\\Velk Server");
  Set(L"LOCALAPPDATA", L"C:\\users\\Zo\u00eb\\AppData\\Local");
  EXPECT_EQ(InstallDir(Edition::kClient).value(), "C:\\users\\Zo\xc3\xab\\AppData\\Local\\Velk");
  Set(L"LOCALAPPDATA", nullptr);
  Set(L"USERPROFILE", L"C:\\Home");
  EXPECT_EQ(InstallDir(Edition::kClient).value(), "C:\\Home\\AppData\\Local\\Velk");
  Set(L"USERPROFILE", nullptr);
  auto r = InstallDir(Edition::kClient);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "%userprofile% is not defined");
}

}  // namespace
}  // namespace velk::platform
