/*
 * Exercises the file-system layer on real files: making, removing, renaming, bounded reading and
 * writing in three modes, with the error kinds and texts that callers see. The FsTest fixture
 * gives a test its own directory under the system's temporary one, and paths are built inside it
 * with At. Put lays down the starting files through OpenFile, Write and Close, so the later checks
 * rest on those three. The test of concurrent removal stands outside the fixture and clears a
 * directory of its own first.
 */
#include "sys/fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/path.h"

namespace velk::sys {
namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string base = std::filesystem::temp_directory_path().string();
    // The test's own name is part of the path, so two tests of this fixture do not share a
    // directory.
    root_ = path::Join({base, "velk-fs-" + std::string(::testing::UnitTest::GetInstance()
                                                           ->current_test_info()->name())});
    // Clears what an interrupted run left behind. On a first run nothing is there, which RemoveAll
    // accepts. A failed assertion here keeps the test body from running.
    ASSERT_TRUE(RemoveAll(root_).ok());
    ASSERT_TRUE(MakeDirs(root_).ok());
  }
  void TearDown() override { (void)RemoveAll(root_); }

  std::string At(const std::string& rel) { return path::Join({root_, rel}); }

  // An ASSERT that fails here leaves only Put, not the test that called it; the test is marked
  // failed but runs on. `perm` can be read-only and the write still succeeds, because it goes
  // through the handle that created the file.
  void Put(const std::string& p, const std::string& data, unsigned perm = 0644) {
    auto f = OpenFile(p, OpenMode::kWriteCreateTruncate, perm);
    ASSERT_TRUE(f.ok()) << f.error().text();
    ASSERT_TRUE((*f)->Write(data).ok());
    ASSERT_TRUE((*f)->Close().ok());
  }

  std::string root_;
};

TEST_F(FsTest, MakeDirsCreatesParentsAndRefusesAFile) {
  EXPECT_TRUE(MakeDirs(At("a/b/c")).ok());
  EXPECT_TRUE(MakeDirs(At("a/b/c")).ok());  // existing: no error
  EXPECT_EQ(TypeOf(At("a/b/c")).value(), FileType::kDirectory);
  Put(At("file"), "x");
  Status s = MakeDirs(At("file"));
  ASSERT_FALSE(s.ok());
  // Only the operation and path are compared; the rest of the text comes from the system and
  // differs between platforms.
  EXPECT_NE(s.error().text().find("mkdir " + At("file")), std::string::npos)
      << s.error().text();
  EXPECT_FALSE(MakeDirs(At("file/below")).ok());
}

TEST_F(FsTest, RemoveAllTakesReadOnlyTreesAndRefusesDot) {
  ASSERT_TRUE(MakeDirs(At("t/sub")).ok());
  // Windows will not delete a file that carries the read-only attribute, so removing this tree
  // takes more there than plain deletes. On POSIX the permissions of the directory decide, not
  // those of the file.
  Put(At("t/sub/ro.txt"), "read only", 0444);
  Put(At("t/rw.txt"), "x");
  EXPECT_TRUE(RemoveAll(At("t")).ok());
  EXPECT_EQ(TypeOf(At("t")).value(), FileType::kNone);
  EXPECT_TRUE(RemoveAll(At("missing")).ok());
  for (const char* p : {".", "x/.", "x\\."}) {
    // On POSIX a backslash is an ordinary character, so this names a file that does not exist, and
    // RemoveAll reports success for that.
    if (std::string(p) == "x\\." && path::kNative == path::Flavor::kPosix) continue;
    Status s = RemoveAll(p);
    EXPECT_FALSE(s.ok()) << p;
  }
}

TEST_F(FsTest, ReadOnlyFileCannotBeOpenedForWritingAgain) {
  Put(At("ro"), "data", 0444);
  auto again = OpenFile(At("ro"), OpenMode::kWriteCreateTruncate, 0644);
  // Skipping ends the test here. It has to, since the open that succeeded has already truncated
  // the file and the content check below could not hold.
  if (again.ok()) {
    // Root on Linux writes files without write permission, and Wine keeps
    // the read-only attribute as Unix mode bits, so it does too.
    GTEST_SKIP() << "running as root: read-only files are writable here";
  }
  EXPECT_FALSE(again.ok());
  // The refused open must not have emptied the file on its way to failing.
  EXPECT_EQ(ReadFile(At("ro")).value(), "data");
}

// A record that grew out of all proportion is refused from its size, not
// after reading it into memory.
TEST_F(FsTest, BoundedReadFile) {
  Put(At("record"), "12345");
  // The limit is inclusive: 5 bytes pass with a limit of 5 and are refused with a limit of 4.
  EXPECT_EQ(ReadFile(At("record"), 5).value(), "12345");
  EXPECT_EQ(ReadFile(At("record"), kRecordReadLimit).value(), "12345");
  Result<std::string> over = ReadFile(At("record"), 4);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind(), ErrorKind::kTooLarge);
  EXPECT_EQ(
      over.error().text(),
      "read " + At("record") + ": the file holds more than 4 bytes, more than it ever should");

  Put(At("huge"), "");
  // Extends the empty file to 1073741824 bytes without writing them. It shows that
  // kRecordReadLimit lies below that size.
  std::filesystem::resize_file(At("huge"), uint64_t{1} << 30);
  Result<std::string> huge = ReadFile(At("huge"), kRecordReadLimit);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().kind(), ErrorKind::kTooLarge);

  // A limit does not blur the causes: a missing file is still kNotFound, so callers can tell it
  // from one that is too large.
  Result<std::string> missing = ReadFile(At("missing"), kRecordReadLimit);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::kNotFound);
}

TEST_F(FsTest, RenameReplacesAndRemoveTakesFilesAndEmptyDirs) {
  Put(At("a"), "new");
  Put(At("b"), "old");
  ASSERT_TRUE(Rename(At("a"), At("b")).ok());
  EXPECT_EQ(ReadFile(At("b")).value(), "new");
  EXPECT_EQ(TypeOf(At("a")).value(), FileType::kNone);
  Status missing = Rename(At("a"), At("c"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::kNotFound);
  ASSERT_TRUE(MakeDirs(At("d")).ok());
  EXPECT_TRUE(Remove(At("d")).ok());
  EXPECT_TRUE(Remove(At("b")).ok());
  // Unlike RemoveAll, Remove treats a path that is already gone as an error.
  EXPECT_FALSE(Remove(At("b")).ok());
}

// The same mishap gives the same kind of error in both builds, each
// system's own code and text carried along.
TEST_F(FsTest, ErrorKindsAgreeAcrossSystems) {
  Put(At("file"), "x");
  ASSERT_TRUE(MakeDirs(At("full/sub")).ok());
  // The operations run while the table is being built, in the order of its rows, so `file` and
  // `full/sub` must exist before it. An open below a file shows why kinds are compared: POSIX
  // reports "not a directory" where Windows reports a path not found, and both must become
  // kNotFound.
  struct Case {
    const char* what;
    Status status;
    ErrorKind kind;
  } cases[] = {
      {"open a missing file", OpenFile(At("missing"), OpenMode::kRead).error(),
       ErrorKind::kNotFound},
      {"open below a file", OpenFile(At("file/x"), OpenMode::kRead).error(),
       ErrorKind::kNotFound},
      {"directories below a file", MakeDirs(At("file/sub")), ErrorKind::kNotFound},
      {"a directory where a file is", MakeDir(At("file"), 0755), ErrorKind::kExists},
      {"remove a full directory", Remove(At("full")), ErrorKind::kExists},
      {"remove what is not there", Remove(At("missing")), ErrorKind::kNotFound},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.status.ok()) << c.what;
    EXPECT_EQ(c.status.error().kind(), c.kind) << c.what << ": " << c.status.error().text();
    EXPECT_NE(c.status.error().os_code(), 0) << c.what;
  }
}

TEST_F(FsTest, LongPathsWork) {
  std::string deep = root_;
  // Twelve names of 30 letters, each with a separator, add 12 * 31 = 372 characters to the root.
  // That is well past the 260 of the classic Windows MAX_PATH.
  for (int i = 0; i < 12; ++i) deep = path::Join({deep, std::string(30, 'a' + i)});
  ASSERT_GT(deep.size(), 300u);
  ASSERT_TRUE(MakeDirs(deep).ok());
  std::string file = path::Join({deep, "f.txt"});
  Put(file, "deep");
  EXPECT_EQ(ReadFile(file).value(), "deep");
  // This takes away the fixture's root too; TearDown then calls RemoveAll on a missing path, which
  // is no error.
  EXPECT_TRUE(RemoveAll(root_).ok());
  EXPECT_EQ(TypeOf(root_).value(), FileType::kNone);
}

constexpr WriteMode kWriteModes[] = {WriteMode::kPlain, WriteMode::kSynced, WriteMode::kAtomic};

// Whatever stood at the path, a longer file or an atomic write's leftover
// temporary, the new content stands whole and alone.
TEST_F(FsTest, WriteFileReplacesWhatStoodThere) {
  for (WriteMode mode : kWriteModes) {
    const std::string what = "mode " + std::to_string(static_cast<int>(mode));
    const std::string p = At("record");
    Put(p, "an older and longer text");
    Put(p + kWriteTempSuffix, "left by a killed run");
    ASSERT_TRUE(WriteFile(p, "new", {.mode = mode}).ok()) << what;
    EXPECT_EQ(ReadFile(p).value(), "new") << what;
    // Only the atomic mode goes through the temporary name and so uses up the leftover. The other
    // modes are not held to removing it.
    if (mode == WriteMode::kAtomic) {
      EXPECT_EQ(TypeOf(p + kWriteTempSuffix).value(), FileType::kNone) << what;
    }
    // Handed over in pieces, as a large text is.
    const auto in_pieces = [](File& f) -> Status {
      VELK_TRY(f.Write(std::string_view("one ")));
      return f.Write(std::string_view("two"));
    };
    ASSERT_TRUE(WriteFile(p, in_pieces, {.mode = mode}).ok()) << what;
    EXPECT_EQ(ReadFile(p).value(), "one two") << what;
    // RemoveAll rather than Remove, because after the atomic round the temporary is already gone
    // and Remove would fail.
    ASSERT_TRUE(RemoveAll(p + kWriteTempSuffix).ok());
  }
}

// A write that fails part way leaves no part of the new text: an atomic
// one keeps the old file, and no write leaves a temporary behind.
TEST_F(FsTest, FailedWriteFileLeavesNoPartOfTheNewText) {
  for (WriteMode mode : kWriteModes) {
    const std::string what = "mode " + std::to_string(static_cast<int>(mode));
    const std::string p = At("record");
    // Needed in each round, since the plain and synced modes leave no file behind after the
    // failure.
    Put(p, "old");
    const auto cut_short = [](File& f) -> Status {
      VELK_TRY(f.Write(std::string_view("half of it")));
      return Error("no room");
    };
    Status failed = WriteFile(p, cut_short, {.mode = mode});
    ASSERT_FALSE(failed.ok()) << what;
    // The error of the callback comes back unchanged, with no operation or path put before it.
    EXPECT_EQ(failed.error().text(), "no room") << what;
    if (mode == WriteMode::kAtomic) {
      EXPECT_EQ(ReadFile(p).value(), "old") << what;
    } else {
      // Without a temporary the old text is lost once writing starts, so the half-written file is
      // removed rather than left to pass for a whole one.
      EXPECT_EQ(TypeOf(p).value(), FileType::kNone) << what;
    }
    EXPECT_EQ(TypeOf(p + kWriteTempSuffix).value(), FileType::kNone) << what;
  }
}

TEST_F(FsTest, WriteFileErrorsNameTheOperationAndPath) {
  // A folder where the file goes: the rename cannot replace it.
  ASSERT_TRUE(MakeDirs(At("folder/keep")).ok());
  // The text is written to the temporary beside the folder first, so the failure comes at the
  // rename and its message names both paths. The folder's content must survive and the temporary
  // must not.
  Status renamed = WriteFile(At("folder"), "x", {.mode = WriteMode::kAtomic});
  ASSERT_FALSE(renamed.ok());
  EXPECT_TRUE(renamed.error().text().starts_with("rename " + At("folder") + kWriteTempSuffix + " " +
                                                 At("folder") + ": "))
      << renamed.error().text();
  EXPECT_EQ(TypeOf(At("folder/keep")).value(), FileType::kDirectory);
  EXPECT_EQ(TypeOf(At("folder") + kWriteTempSuffix).value(), FileType::kNone);

  // WriteFile does not create missing parent directories; the open fails.
  Status missing = WriteFile(At("missing/file"), "x", {.mode = WriteMode::kSynced});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::kNotFound);
  EXPECT_TRUE(missing.error().text().starts_with("open " + At("missing/file") + ": "))
      << missing.error().text();
}

}  // namespace
}  // namespace velk::sys

namespace velk::sys {
namespace {

TEST(RemoveAllConcurrently, RemovesADeepTreeAndRefusesWhatRemoveAllRefuses) {
  const std::string root = path::Join({std::filesystem::temp_directory_path().string(),
                                       "velk-remove-concurrently"});
  ASSERT_TRUE(RemoveAll(root).ok());
  // Builds 6 * 6 = 36 directories with 5 files each, 180 files in all. The first file in each
  // directory is read-only, so the concurrent removal meets such files throughout the tree.
  for (int a = 0; a < 6; ++a) {
    for (int b = 0; b < 6; ++b) {
      const std::string dir = path::Join({root, "a" + std::to_string(a), "b" + std::to_string(b)});
      ASSERT_TRUE(MakeDirs(dir).ok());
      for (int f = 0; f < 5; ++f) {
        auto file = OpenFile(path::Join({dir, "f" + std::to_string(f)}),
                             OpenMode::kWriteCreateTruncate, f == 0 ? 0444 : 0644);
        ASSERT_TRUE(file.ok());
        ASSERT_TRUE((*file)->Close().ok());
      }
    }
  }
  ASSERT_TRUE(MakeDirs(path::Join({root, "empty"})).ok());
  ASSERT_TRUE(RemoveAllConcurrently(root).ok());
  EXPECT_EQ(TypeOf(root).value(), FileType::kNone);
  EXPECT_TRUE(RemoveAllConcurrently(root).ok());  // a missing path is no error
  // The tree is gone by now, and a plain missing path would succeed, so the failure can only come
  // from the final dot. The last "/." is added by hand so that the path ends in a dot whatever
  // Join makes of its parts.
  EXPECT_FALSE(RemoveAllConcurrently(path::Join({root, "."}) + "/.").ok());
}

}  // namespace
}  // namespace velk::sys
