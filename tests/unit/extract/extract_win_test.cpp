/*
 * Checks two behaviours on Windows itself: the screen matches link paths without regard to case
 * for accented letters, and Archive returns only once the files it wrote are closed. The second
 * test packs 300 small files each into a tar.gz and a zip, unpacks both into one destination, then
 * opens every result without sharing.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/path.h"
#include "extract/extract.h"
#include "extract/screen.h"
#include "support/archive_builder.h"
#include "sys/fs.h"
#include "sys/utf16_win.h"

namespace velk::extract {
namespace {

TEST(ExtractWinTest, LinkPathsCompareWithoutCaseBeyondAscii) {
  Screen screen(path::Flavor::kWindows, "C:\\d\\out");
  screen.AddLink(screen.Target("\xC3\x89t\xC3\xA9").value(), ".");  // "Été"
  EXPECT_TRUE(screen.AtOrBelowLink(screen.Target("\xC3\xA9T\xC3\x89/x").value()));  // "éTÉ/x"
  // Only case is folded: plain "e" and accented "é" stay different letters.
  EXPECT_FALSE(screen.AtOrBelowLink(screen.Target("ete/x").value()));
}

// Written files are closed on background threads; none may still be open
// when the call returns (an exclusive open fails on a file open elsewhere).
TEST(ExtractWinTest, EveryWrittenFileIsClosedOnReturn) {
  const std::string root = path::Join({std::filesystem::temp_directory_path().string(),
                                       "velk-extract-win-closed"});
  // The folder name is fixed, so leftovers of an interrupted run are cleared first.
  ASSERT_TRUE(sys::RemoveAll(root).ok());
  ASSERT_TRUE(sys::MakeDirs(root).ok());
  test::TarBuilder b;
  std::vector<test::ZipFile> zip;
  for (int i = 0; i < 300; ++i) {
    // Sizes run from 1000 to 1299 bytes, and the "t/" and "z/" prefixes keep the two archives
    // apart in the shared destination.
    b.File("t/" + std::to_string(i), std::string(1000 + i, 'x'));
    zip.push_back({.name = "z/" + std::to_string(i), .data = "zip"});
  }
  b.End();
  const std::string tgz = path::Join({root, "a.tar.gz"});
  const std::string zipped = path::Join({root, "a.zip"});
  for (const auto& [file, bytes] : {std::pair{tgz, test::Gzip(b.bytes())},
                                    std::pair{zipped, test::Zip(zip)}}) {
    auto f = sys::OpenFile(file, sys::OpenMode::kWriteCreateTruncate);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->Write(bytes).ok());
  }
  const std::string dest = path::Join({root, "out"});
  ASSERT_TRUE(Archive(tgz, dest).ok());
  ASSERT_TRUE(Archive(zipped, dest).ok());
  for (const char* dir : {"t", "z"}) {
    for (int i = 0; i < 300; ++i) {
      std::wstring p = sys::WinPath(path::Join({dest, dir, std::to_string(i)}));
      HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(h, INVALID_HANDLE_VALUE) << dir << "/" << i << ": " << GetLastError();
      // This handle shares nothing, so leaving it open would make the final RemoveAll fail.
      CloseHandle(h);
    }
  }
  EXPECT_TRUE(sys::RemoveAll(root).ok());
}

}  // namespace
}  // namespace velk::extract
