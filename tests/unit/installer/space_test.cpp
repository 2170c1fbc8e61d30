/*
 * Checks how much disk space a run is said to need. The fixture builds a manifest from the
 * layout's own member names, decodes it and turns it into plans, so sizes travel the same path as
 * in the planning code. SpaceNeeded then combines those sizes with one flag per payload and with
 * the partial downloads found on disk, and CheckFreeSpace compares the need with the real volume.
 */
#include "installer/space.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/path.h"
#include "manifest/manifest.h"
#include "platform/layout.h"
#include "sys/fs.h"

namespace velk::installer {
namespace {

class SpaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = path::Join(
        {std::filesystem::temp_directory_path().string(),
         "velk-space-" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())});
    ASSERT_TRUE(sys::RemoveAll(dir_).ok());
    // PutPart opens its file inside the cache folder and does not create that folder itself.
    ASSERT_TRUE(sys::MakeDirs(path::Join({dir_, platform::kCacheFolder})).ok());
  }
  void TearDown() override { (void)sys::RemoveAll(dir_); }

  // Plans from a manifest whose size members, named by the layout, give
  // payload i the archive size 1000 * (i + 1) and the unpacked size
  // 10000 * (i + 1); `skip` leaves the members of that payload out.
  Plans PlansWithSizes(int skip = -1) {
    std::string top, entry;
    for (size_t i = 0; i < platform::kPayloads.size(); ++i) {
      const platform::Payload& p = platform::kPayloads[i];
      std::string& part = p.part == platform::ManifestPart::kRelease ? top : entry;
      // The URL is added before the skip, so a skipped payload loses its sizes and nothing else.
      part += std::string("\"") + p.url_member + "\": \"u\", ";
      if (static_cast<int>(i) == skip) continue;
      part += std::string("\"") + p.size_member + "\": " + std::to_string(1000 * (i + 1)) + ", \"" +
              p.unpacked_size_member + "\": " + std::to_string(10000 * (i + 1)) + ", ";
    }
    // Both strings end in a comma, so a last member has to follow each: "platforms" at the top,
    // "x" in the entry.
    auto m = manifest::Decode("{" + top + "\"platforms\": {\"k\": {" + entry + "\"x\": 0}}}");
    // ASSERT_TRUE cannot be used in a function that returns a value.
    EXPECT_TRUE(m.ok()) << m.error().text();
    return MakePlans(dir_, *m, m->Platforms->at("k"));
  }

  void PutPart(const Plans& plans, size_t i, size_t bytes) {
    auto f =
        sys::OpenFile(plans.downloads[i].archive + ".part", sys::OpenMode::kWriteCreateTruncate);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->Write(std::string(bytes, 'x')).ok());
    ASSERT_TRUE((*f)->Close().ok());
  }

  std::string dir_;
};

TEST_F(SpaceTest, EachPlanCarriesItsPayloadsSizes) {
  const Plans plans = PlansWithSizes();
  ASSERT_EQ(plans.downloads.size(), platform::kPayloads.size());
  for (size_t i = 0; i < plans.downloads.size(); ++i) {
    EXPECT_EQ(plans.downloads[i].size, 1000 * (i + 1)) << i;
    EXPECT_EQ(plans.downloads[i].unpacked_size, 10000 * (i + 1)) << i;
  }
  // Index 1 is the libs payload, so its download alone must have no size.
  for (const DownloadEntry& d : PlansWithSizes(1).downloads) {
    EXPECT_EQ(d.size.has_value(), d.label != platform::kLibs.label) << d.label;
  }
}

// Archives still to fetch, less what their .part holds, plus every
// payload's unpacked files.
TEST_F(SpaceTest, NeedCountsWhatIsStillToComeAndAllUnpacking) {
  const Plans plans = PlansWithSizes();
  const uint64_t unpacked = 10000 + 20000 + 30000;
  // A flag of true means that the payload's archive need not be fetched. Its unpacked size is
  // counted all the same, so the second case needs 2000 + 60000 = 62000 bytes.
  EXPECT_EQ(SpaceNeeded(plans, {false, false, false}), 1000 + 2000 + 3000 + unpacked);
  EXPECT_EQ(SpaceNeeded(plans, {true, false, true}), 2000 + unpacked);
  PutPart(plans, 1, 500);
  // Of the 2000 bytes of archive 1, 500 are already on disk, which leaves 1500.
  EXPECT_EQ(SpaceNeeded(plans, {true, false, true}), 1500 + unpacked);
  PutPart(plans, 1, 5000);  // a stale .part larger than the archive
  // 2000 - 5000 must count as 0: an unsigned subtraction would wrap round to a huge need.
  EXPECT_EQ(SpaceNeeded(plans, {true, false, true}), unpacked);
  // Without a payload's members, it counts nothing: a lower bound.
  EXPECT_EQ(SpaceNeeded(PlansWithSizes(0), {false, true, true}), 20000 + 30000);
}

TEST_F(SpaceTest, CheckPassesWithoutSizesAndWhenThereIsRoom) {
  // An empty platform entry gives no sizes at all, so the need is 0 and the check has nothing to
  // refuse.
  auto m = manifest::Decode(R"({"platforms":{"k":{}}})");
  ASSERT_TRUE(m.ok());
  const Plans none = MakePlans(dir_, *m, m->Platforms->at("k"));
  EXPECT_EQ(SpaceNeeded(none, {false, false, false}), 0u);
  EXPECT_TRUE(CheckFreeSpace(dir_, none, {false, false, false}).ok());
  // Asks the real disk: 6000 bytes of archives and 60000 unpacked, so the temporary folder's
  // volume must have 66000 bytes free.
  EXPECT_TRUE(CheckFreeSpace(dir_, PlansWithSizes(), {false, false, false}).ok());
}

}  // namespace
}  // namespace velk::installer
