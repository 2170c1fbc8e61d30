// The running totals that extraction hands its observer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/path.h"
#include "extract/extract.h"
#include "support/archive_builder.h"
#include "sys/fs.h"

namespace velk::extract {
namespace {

// Gives each test its own scratch folder and collects every report of a run in seen_, in order of
// arrival, so a test can check both the course of the totals and their final values.
class ObserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = path::Join({std::filesystem::temp_directory_path().string(),
                        "velk-observer-" + std::string(::testing::UnitTest::GetInstance()
                                                           ->current_test_info()->name())});
    ASSERT_TRUE(sys::RemoveAll(root_).ok());
    ASSERT_TRUE(sys::MakeDirs(root_).ok());
  }
  void TearDown() override { (void)sys::RemoveAll(root_); }

  // Closes the file before returning its path, so the whole archive is on disk when Run reads it.
  // The check is EXPECT because ASSERT cannot be used in a function that returns a value.
  std::string Put(const std::string& name, const std::string& bytes) {
    std::string p = path::Join({root_, name});
    auto f = sys::OpenFile(p, sys::OpenMode::kWriteCreateTruncate);
    EXPECT_TRUE(f.ok() && (*f)->Write(bytes).ok() && (*f)->Close().ok());
    return p;
  }

  Status Run(const std::string& archive) {
    // The callback appends to seen_ without a lock, so reports must come one at a time.
    return Archive(archive, path::Join({root_, "out"}),
                   [this](const Written& w) { seen_.push_back(w); });
  }

  std::string root_;
  std::vector<Written> seen_;
};

// A file larger than one of the writer's pieces, so that its bytes arrive
// in several reports.
const std::string kBig(600 * 1024, 'x');

TEST_F(ObserverTest, TarTotalsGrowToEntriesAndBytes) {
  test::TarBuilder b;
  b.Dir("d").File("d/big", kBig).File("d/small", "abc");
  ASSERT_TRUE(Run(Put("a.tar.gz", test::Gzip(b.bytes()))).ok());
  // One report for each of the three entries would give three; asking for five makes the big file
  // show up in parts.
  ASSERT_GE(seen_.size(), 5u);
  for (size_t i = 1; i < seen_.size(); ++i) {
    // Equal neighbours are fine: a report in the middle of a file may move the bytes and not the
    // entries.
    EXPECT_GE(seen_[i].entries, seen_[i - 1].entries);
    EXPECT_GE(seen_[i].bytes, seen_[i - 1].bytes);
  }
  EXPECT_EQ(seen_.back().entries, 3u);
  // 600 * 1024 + 3 = 614403 bytes; the folder counts as an entry but adds none.
  EXPECT_EQ(seen_.back().bytes, kBig.size() + 3);
}

TEST_F(ObserverTest, ZipTotalsGrowToEntriesAndBytes) {
  std::vector<test::ZipFile> files(3);
  files[0].name = "d/";
  // The Unix mode sits in the upper 16 bits, here a directory with permissions 0755.
  files[0].external_attributes = 040755u << 16;
  files[1].name = "d/big";
  files[1].data = kBig;
  // Method 8 is deflate, so the bytes counted must be the unpacked ones.
  files[1].method = 8;
  files[2].name = "d/small";
  files[2].data = "abc";
  ASSERT_TRUE(Run(Put("a.zip", test::Zip(files))).ok());
  EXPECT_EQ(seen_.back().entries, 3u);
  EXPECT_EQ(seen_.back().bytes, kBig.size() + 3);
}

TEST_F(ObserverTest, ARefusedEntryIsNotCounted) {
  test::TarBuilder b;
  b.File("ok", "abc").File("../escape", "no");
  ASSERT_FALSE(Run(Put("a.tar.gz", test::Gzip(b.bytes()))).ok());
  ASSERT_FALSE(seen_.empty());
  // Only "ok" is counted; the two bytes of "../escape" must not appear.
  EXPECT_EQ(seen_.back().entries, 1u);
  EXPECT_EQ(seen_.back().bytes, 3u);
}

}  // namespace
}  // namespace velk::extract
