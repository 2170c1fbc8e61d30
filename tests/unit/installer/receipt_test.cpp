/*
 * Checks the text of the installer's receipt and the rule that a release older than the installed
 * one is refused. The first test compares the text as a whole; the fixture's tests write a receipt
 * into a folder of their own and then ask InstalledVersion and CheckNotOlder about that folder. A
 * receipt that tells no version blocks nothing, so the refusal depends on a readable one.
 */
#include "installer/receipt.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/path.h"
#include "sys/fs.h"

namespace velk::installer {
namespace {

// The digest is in upper case on purpose: the expected receipt holds it in lower case.
manifest::Manifest Release(const std::string& version) {
  manifest::Manifest m;
  m.Version = version;
  m.ReleasedAt = "2026-12-10";
  m.AppSHA256 = std::string(64, 'C');
  return m;
}

manifest::PlatformManifest Entry() {
  return {"https://dl.example/python.tar.gz", std::string(64, 'a'),
          "https://dl.example/libs.tar.gz", std::string(64, 'b')};
}

TEST(Receipt, Text) {
  using namespace std::chrono;
  // The 900 milliseconds show that the time is cut to whole seconds, not rounded: 09:05:07.900 is
  // written as 09:05:07Z.
  const auto at = sys_days(year(2026) / 12 / 14) + hours(9) + minutes(5) + seconds(7) +
                  milliseconds(900);
  // The quotes in the version must come out escaped, and the user and password in the URL must not
  // reach the file.
  EXPECT_EQ(ReceiptText(Release("1.3.1 \"q\""), Entry(),
                        "https://me:pw@dl.example/kelspire/manifest.json", at),
            "{\n"
            "  \"version\": \"1.3.1 \\\"q\\\"\",\n"
            "  \"released_at\": \"2026-12-10\",\n"
            "  \"python_sha256\": \"" + std::string(64, 'a') + "\",\n"
            "  \"libs_sha256\": \"" + std::string(64, 'b') + "\",\n"
            "  \"app_sha256\": \"" + std::string(64, 'c') + "\",\n"
            "  \"manifest_url\": \"https://dl.example/kelspire/manifest.json\",\n"
            "  \"installed_at\": \"2026-12-14T09:05:07Z\"\n"
            "}\n");
  // A URL that is not UTF-8 still makes valid JSON.
  EXPECT_NE(ReceiptText(Release("1"), Entry(), "http://h/\xff", at).find("http://h/\xef\xbf\xbd"),
            std::string::npos);
}

class ReceiptDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = path::Join({std::filesystem::temp_directory_path().string(),
                       "velk-receipt-" + std::string(::testing::UnitTest::GetInstance()
                                                         ->current_test_info()->name())});
    // A run that was killed leaves its folder behind, and a receipt in it would break the test
    // that starts with none.
    ASSERT_TRUE(sys::RemoveAll(dir_).ok());
    ASSERT_TRUE(sys::MakeDirs(dir_).ok());
  }
  void TearDown() override { (void)sys::RemoveAll(dir_); }
  // Truncates, so a later call in the same test replaces the whole receipt. A failed ASSERT here
  // ends only this helper, not the test that called it.
  void Put(const std::string& text) {
    auto f = sys::OpenFile(ReceiptPath(dir_), sys::OpenMode::kWriteCreateTruncate);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->Write(text).ok());
    ASSERT_TRUE((*f)->Close().ok());
  }
  std::string dir_;
};

TEST_F(ReceiptDirTest, ReceiptTextGuardsAgainstOlderReleases) {
  EXPECT_TRUE(CheckNotOlder(dir_, "0.1.0").ok());  // no receipt yet
  Put(ReceiptText(Release("1.3.1"), Entry(), "https://h/m.json", std::chrono::system_clock::now()));
  EXPECT_EQ(InstalledVersion(dir_), "1.3.1");

  Status older = CheckNotOlder(dir_, "1.2.0");
  ASSERT_FALSE(older.ok());
  EXPECT_EQ(older.error().text(),
            "manifest version 1.2.0 is older than the installed 1.3.1; run with -force to "
            "install it anyway");
  // A pre-release sorts below its release, so going from 1.3.1 to 1.3.1-rc.1 is a step back.
  EXPECT_FALSE(CheckNotOlder(dir_, "1.3.1-rc.1").ok());
  // An equal or newer version passes, and so does text that is no version number and cannot be
  // ordered.
  for (const char* passes : {"1.3.1", "1.3.2", "2.0.0-alpha", "nightly", ""}) {
    EXPECT_TRUE(CheckNotOlder(dir_, passes).ok()) << passes;
  }
}

TEST_F(ReceiptDirTest, UnreadableReceiptCountsAsUnknown) {
  // Wherever 9.0.0 appears, reading it by mistake would make the check of 1.0.0 below fail.
  for (const char* text : {"", "{", "[]", "{\"version\": 3}", "{\"Version\": \"9.0.0\"}",
                           "{\"version\": \"9.0.0\"} trailing"}) {
    Put(text);
    EXPECT_EQ(InstalledVersion(dir_), "") << text;
    EXPECT_TRUE(CheckNotOlder(dir_, "1.0.0").ok()) << text;
  }
}

// A receipt far larger than any the installer writes is not one of ours,
// however well-formed: it tells no version, and is not read whole.
TEST_F(ReceiptDirTest, OversizedReceiptCountsAsUnknown) {
  const std::string head = "{\"version\": \"9.0.0\"";
  const std::string tail = "}";
  // The spaces before the closing brace keep the JSON valid while bringing it to exactly the
  // limit, which is still read.
  Put(head + std::string(sys::kRecordReadLimit - head.size() - tail.size(), ' ') + tail);
  EXPECT_EQ(InstalledVersion(dir_), "9.0.0");
  // Leaving the tail out of the sum makes the file one byte longer than the limit.
  Put(head + std::string(sys::kRecordReadLimit - head.size(), ' ') + tail);
  EXPECT_EQ(InstalledVersion(dir_), "");
  EXPECT_TRUE(CheckNotOlder(dir_, "1.0.0").ok());
}

}  // namespace
}  // namespace velk::installer
