// A file that another process (a virus scanner, typically) holds open
// without FILE_SHARE_DELETE cannot be renamed or deleted until it lets go;
// the file-system layer waits for that instead of failing at once.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "base/path.h"
#include "sys/fs.h"
#include "sys/utf16_win.h"

namespace velk::sys {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class HeldFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string base = std::filesystem::temp_directory_path().string();
    root_ = path::Join({base, "velk-held-" + std::string(::testing::UnitTest::GetInstance()
                                                             ->current_test_info()->name())});
    ASSERT_TRUE(RemoveAll(root_).ok());
    ASSERT_TRUE(MakeDirs(root_).ok());
  }
  void TearDown() override {
    if (holder_.joinable()) holder_.join();
    (void)RemoveAll(root_);
  }

  std::string At(const std::string& rel) { return path::Join({root_, rel}); }

  void Put(const std::string& p, const std::string& data) {
    auto f = OpenFile(p, OpenMode::kWriteCreateTruncate);
    ASSERT_TRUE(f.ok()) << f.error().text();
    ASSERT_TRUE((*f)->Write(data).ok());
    ASSERT_TRUE((*f)->Close().ok());
  }

  // Opens `p` the way a scanner does (sharing read and write, not delete)
  // on another thread, and closes it after `hold`. Returns once it is open.
  void HoldOpen(const std::string& p, milliseconds hold) {
    std::promise<bool> opened;
    std::future<bool> is_open = opened.get_future();
    holder_ = std::thread([p, hold, &opened] {
      HANDLE h = CreateFileW(WinPath(p).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      opened.set_value(h != INVALID_HANDLE_VALUE);
      if (h == INVALID_HANDLE_VALUE) return;
      std::this_thread::sleep_for(hold);
      CloseHandle(h);
    });
    ASSERT_TRUE(is_open.get()) << "could not open " << p;
  }

  std::string root_;
  std::thread holder_;
};

milliseconds Since(Clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t);
}

TEST_F(HeldFileTest, RenameWaitsForTheHolderToLetGo) {
  Put(At("a.part"), "verified");
  Put(At("a"), "old");
  HoldOpen(At("a.part"), milliseconds(500));
  auto start = Clock::now();
  Status st = Rename(At("a.part"), At("a"));
  ASSERT_TRUE(st.ok()) << st.error().text();
  // It did wait: the first attempt met the held file.
  EXPECT_GE(Since(start), milliseconds(300));
  EXPECT_EQ(ReadFile(At("a")).value(), "verified");
  EXPECT_EQ(TypeOf(At("a.part")).value(), FileType::kNone);
}

TEST_F(HeldFileTest, RemoveWaitsForTheHolderToLetGo) {
  Put(At("b"), "scanned");
  HoldOpen(At("b"), milliseconds(500));
  auto start = Clock::now();
  Status st = Remove(At("b"));
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_GE(Since(start), milliseconds(300));
  EXPECT_EQ(TypeOf(At("b")).value(), FileType::kNone);
}

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

void MakeReadOnly(const std::string& p) {
  ASSERT_TRUE(SetFileAttributesW(WinPath(p).c_str(), FILE_ATTRIBUTE_READONLY));
}

// Waiting cannot make a read-only file writable: no retries then. Both
// checks stay far below the ten seconds that a held file is given.
TEST_F(HeldFileTest, ReadOnlyFileRemovalFailsAtOnce) {
  Put(At("c"), "old");
  MakeReadOnly(At("c"));
  auto start = Clock::now();
  Status removed = Remove(At("c"));
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().kind(), ErrorKind::kAccessDenied) << removed.error().text();
  EXPECT_LT(Since(start), milliseconds(3000));
  EXPECT_EQ(ReadFile(At("c")).value(), "old");
}

TEST_F(HeldFileTest, RenameOntoReadOnlyFileFailsAtOnce) {
  if (UnderWine()) {
    GTEST_SKIP() << "Wine's MoveFileExW replaces a read-only target, where Windows "
                    "refuses with access denied";
  }
  Put(At("d.part"), "new");
  Put(At("d"), "old");
  MakeReadOnly(At("d"));
  auto start = Clock::now();
  Status renamed = Rename(At("d.part"), At("d"));
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error().kind(), ErrorKind::kAccessDenied) << renamed.error().text();
  EXPECT_LT(Since(start), milliseconds(3000));
  EXPECT_EQ(ReadFile(At("d")).value(), "old");
  EXPECT_EQ(ReadFile(At("d.part")).value(), "new");
}

}  // namespace
}  // namespace velk::sys
