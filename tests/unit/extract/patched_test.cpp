/*
 * Checks ApplyPatch by comparing the folder and listing it makes with those TarGz makes from the
 * whole new archive. SetUp unpacks an old release and keeps its listing, then describes the new
 * one in parts_, which supplies both the index and the expected tree. MakePatch writes matching
 * entries by hand and gathers their frames in data_; Apply puts both into one file and runs the
 * patch against the live folder. The order is SetUp, MakePatch, Apply, and a test that changes the
 * fixture's state calls SetUp again to rebuild it.
 */
#include "extract/patched.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/path.h"
#include "extract/extract.h"
#include "support/indexed_builder.h"
#include "support/temp_folder.h"
#include "support/zstd_builder.h"
#include "sys/fs.h"
#include "sys/sha256.h"

namespace velk::extract {
namespace {

namespace fs = std::filesystem;
using archive::IndexedType;
using archive::PatchEntry;
using archive::PatchOp;
using test::TarPart;

// The two releases carry different times, so a file taken over from the old one without getting
// its new time shows up as a difference in Tree.
constexpr int64_t kOld = 1600000000;
constexpr int64_t kNew = 1700000000;

// FilePart supplies the index entry; only the tar bytes are then replaced, to give the header a
// chosen time.
TarPart File(std::string path, std::string_view data, int64_t mtime, int64_t mode = 0644) {
  TarPart p = test::FilePart(path, data, mode);
  p.tar = test::detail::NamedEntry({.mode = mode, .mtime = mtime}, path, "", data);
  return p;
}

// The tar name ends in a slash while the path handed to DirPart does not.
TarPart Dir(std::string path, int64_t mtime) {
  TarPart p = test::DirPart(path);
  p.tar = test::detail::NamedEntry({.type = '5', .mode = 0755, .mtime = mtime}, path + "/", "");
  return p;
}

// A failed read gives the error text in parentheses, so a missing file appears as a readable
// mismatch in the comparison instead of ending the helper.
std::string Read(const std::string& file) {
  auto bytes = sys::ReadFile(file);
  return bytes.ok() ? *bytes : "(" + bytes.error().text() + ")";
}

std::string Text(int lines, int seed) {
  std::string s;
  for (int i = 0; i < lines; ++i)
    s += "line " + std::to_string(i) + " of " + std::to_string(seed) + "\n";
  return s;
}

// What stands below a folder: type, bytes, permission and time per path.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).generic_string();
    auto info = sys::Stat(e.path().string());
    std::string v = std::to_string(static_cast<int>(info->type)) + " " +
                    std::to_string(info->perm) + " " + std::to_string(info->mtime.seconds);
    if (info->type == sys::FileType::kFile) {
      // Twelve hex digits of the digest stand for the contents, which keeps a failed comparison
      // short.
      v += " " + sys::HexDigest(test::Sha256Of(Read(e.path().string()))).substr(0, 12);
    }
    if (info->type == sys::FileType::kSymlink) v += " -> " + fs::read_symlink(e.path()).string();
    out[rel] = v;
  }
  return out;
}

// An earlier release unpacked with its listing, a new one as an archive
// with its index, and a patch between them made by hand.
class PatchedTest : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = testing::FreshTestFolder("patched_");
    ASSERT_TRUE(sys::MakeDirs(root_).ok());
    live_ = path::Join({live_root_.empty() ? root_ : live_root_, "live"});
    // With live_root_ set, live_ lies outside root_, so a fresh root_ does not clear what an
    // earlier run left there.
    ASSERT_TRUE(sys::RemoveAll(live_).ok());
    // Only the parent is needed here: Unpack writes its archive beside live_, as live_ +
    // ".tar.gz".
    ASSERT_TRUE(sys::MakeDirs(path::Dir(live_)).ok());
    // lib/gone.py has no entry in the new release, but its bytes return there as lib/renamed.py,
    // so one kSame entry has a source under another name.
    const std::vector<TarPart> old_parts = {
        Dir("lib", kOld),
        File("lib/same.py", same_, kOld),
        File("lib/gone.py", gone_, kOld),
        File("lib/changed.py", old_text_, kOld),
        File("lib/ro.txt", "read only", kOld, 0444),
    };
    Listing listing;
    Unpack(old_parts, live_, &listing);
    earlier_ = listing.Take();
    data_.clear();
    parts_ = {
        Dir("lib", kNew),
        File("lib/same.py", same_, kNew),
        File("lib/renamed.py", gone_, kNew),
        File("lib/changed.py", new_text_, kNew),
        File("lib/new.py", "brand new\n", kNew),
        File("lib/empty", "", kNew),
        File("lib/ro.txt", "read only", kNew, 0444),
        test::LinkPart('1', "lib/hard", "lib/new.py"),
    };
    // Tries whether this system makes symlinks at all. links_ steers both parts_ and MakePatch,
    // since the patch and the index must name the same entries.
    if (!sys::Symlink("x", path::Join({root_, "probe"})).ok()) return;
    links_ = fs::is_symlink(path::Join({root_, "probe"}));
    if (links_) parts_.push_back(test::LinkPart('2', "lib/link", "same.py"));
  }

  // Unpacks `parts` as a whole archive would, with its listing.
  void Unpack(const std::vector<TarPart>& parts, const std::string& dest, Listing* listing) {
    const test::IndexedArchive a = test::BuildIndexed(parts, 1 << 20);
    // The archive lies next to dest, not in it, so Tree(dest) does not list it.
    const std::string file = dest + ".tar.gz";
    ASSERT_TRUE(sys::WriteFile(file, a.bytes).ok());
    ASSERT_TRUE(TarGz(file, dest, {}, listing).ok());
  }

  // Entries follow the order of parts_, and the refusal cases pick them by position: 1 is
  // lib/same.py, 3 is lib/changed.py, 4 is lib/new.py. Frames are appended to data_, so it has to
  // be empty beforehand, which SetUp sees to.
  archive::Patch MakePatch() {
    archive::Patch p;
    auto add = [&](PatchOp op, std::string path, std::string source, std::string frame = {},
                   unsigned perm = 0644) {
      PatchEntry e{.op = op,
                   .perm = perm,
                   .mtime = UnixTime{kNew, 0},
                   .path = std::move(path),
                   .source = std::move(source)};
      // The offset is taken before the frame is appended and counts from the start of data_. The
      // frame of lib/changed.py is the first, at 0; that of lib/new.py begins where it ends. An
      // entry without a frame gets length 0.
      e.offset = data_.size();
      e.length = frame.size();
      data_ += frame;
      p.entries.push_back(std::move(e));
    };
    add(PatchOp::kDirectory, "lib", "", {}, 0755);
    add(PatchOp::kSame, "lib/same.py", "lib/same.py");
    add(PatchOp::kSame, "lib/renamed.py", "lib/gone.py");
    add(PatchOp::kPatched, "lib/changed.py", "lib/changed.py",
        test::ZstdFrame(new_text_, old_text_));
    p.entries.back().source_sha256 = test::Sha256Of(old_text_);
    add(PatchOp::kWhole, "lib/new.py", "", test::ZstdFrame("brand new\n"));
    add(PatchOp::kWhole, "lib/empty", "");
    add(PatchOp::kSame, "lib/ro.txt", "lib/ro.txt", {}, 0444);
    add(PatchOp::kHardLink, "lib/hard", "lib/new.py", {}, 0777);
    if (links_) add(PatchOp::kSymlink, "lib/link", "same.py", {}, 0777);
    return p;
  }

  // Works on a copy because data_size is set here. The index is built anew from parts_, so a
  // spoiled patch meets an intact index.
  Status Apply(const archive::Patch& patch, Listing* listing = nullptr) {
    archive::Patch p = patch;
    const std::string text = test::EncodePatch(p);
    p.data_size = data_.size();
    const std::string file = path::Join({root_, "p.patch"});
    EXPECT_TRUE(sys::WriteFile(file, text + data_).ok());
    const test::IndexedArchive a = test::BuildIndexed(parts_, 1 << 20);
    PatchedOptions options{.workers = 2, .listing = listing};
    return ApplyPatch(a.index, p, file, {live_, &earlier_}, path::Join({root_, "new"}), options);
  }

  std::string root_, live_;
  std::string live_root_;  // where the earlier release stands, when not in root_
  std::vector<ListedEntry> earlier_;
  std::vector<TarPart> parts_;
  std::string data_;
  bool links_ = false;
  const std::string same_ = Text(40, 1), gone_ = Text(30, 2);
  // The first 120 lines equal those of old_text_; the rest differs.
  const std::string old_text_ = Text(200, 3), new_text_ = Text(120, 3) + "changed\n" + Text(80, 4);
};

TEST_F(PatchedTest, MakesWhatTheNewArchiveUnpacksTo) {
  Listing want_listing, got_listing;
  Unpack(parts_, path::Join({root_, "whole"}), &want_listing);
  ASSERT_TRUE(Apply(MakePatch(), &got_listing).ok());
  EXPECT_EQ(Tree(path::Join({root_, "new"})), Tree(path::Join({root_, "whole"})));
  EXPECT_EQ(got_listing.TakeText(), want_listing.TakeText());
  // The earlier files are untouched but for the time of those shared.
  EXPECT_EQ(Read(path::Join({live_, "lib", "changed.py"})), old_text_);
  EXPECT_EQ(Read(path::Join({live_, "lib", "gone.py"})), gone_);
}

// Two volumes make no second names of each other's files, as a volume
// without hard links makes none at all.
TEST_F(PatchedTest, CopiesWhereNoSecondNameCanBeMade) {
  const std::string other = "/dev/shm";
  std::error_code ec;
  // Equal total capacity is taken to mean the same volume, so the test is skipped then.
  if (!fs::is_directory(other, ec) ||
      fs::space(other, ec).capacity == fs::space(root_, ec).capacity) {
    GTEST_SKIP() << "no second volume at " << other;
  }
  live_root_ = path::Join({other, "velk-patched-test"});
  // The fixture was already set up inside root_; this builds the live folder and its listing again
  // on the other volume.
  SetUp();
  Listing want_listing, got_listing;
  Unpack(parts_, path::Join({root_, "whole"}), &want_listing);
  ASSERT_TRUE(Apply(MakePatch(), &got_listing).ok());
  EXPECT_EQ(Tree(path::Join({root_, "new"})), Tree(path::Join({root_, "whole"})));
  EXPECT_EQ(got_listing.TakeText(), want_listing.TakeText());
  // A shared file would count 2 names, one in each folder; 1 shows that the bytes were copied.
  EXPECT_EQ(fs::hard_link_count(path::Join({live_, "lib", "same.py"})), 1u);
  EXPECT_TRUE(sys::RemoveAll(live_root_).ok());
}

TEST_F(PatchedTest, RefusesWhatDoesNotAddUp) {
  struct Case {
    const char* name;
    // The fixture's members are public for this: a test's subclass cannot reach protected members
    // through a PatchedTest reference.
    std::function<void(PatchedTest&, archive::Patch&)> spoil;
    // A frame zstd cannot read and one that makes other bytes are both
    // the patch's fault: either kind may say so.
    std::vector<ErrorKind> kinds;
  };
  // The changed data byte lies in the frame of lib/new.py, the last one in data_. "../p.patch"
  // names the patch file Apply has just written beside the live folder, so that source does exist.
  const Case cases[] = {
      {"a live file changed since it was installed",
       [](PatchedTest& t, archive::Patch&) {
         // The replacement has the same length, so the size alone does not give the change away.
         ASSERT_TRUE(sys::WriteFile(path::Join({t.live_, "lib", "same.py"}),
                                    std::string(t.same_.size(), 'x'))
                         .ok());
       },
       {ErrorKind::kDigest}},
      {"a patched file's source is another",
       [](PatchedTest&, archive::Patch& p) { p.entries[3].source_sha256[0] ^= 1; },
       {ErrorKind::kDigest}},
      {"a frame that makes other bytes",
       [](PatchedTest& t, archive::Patch&) { t.data_[t.data_.size() - 3] ^= 0x55; },
       {ErrorKind::kFormat, ErrorKind::kDigest}},
      {"an entry the index does not have",
       [](PatchedTest&, archive::Patch& p) { p.entries[4].path = "lib/other.py"; },
       {ErrorKind::kFormat}},
      {"a source the listing holds no file at",
       [](PatchedTest&, archive::Patch& p) { p.entries[1].source = "lib"; },
       {ErrorKind::kFormat}},
      {"a source outside the installed folder",
       [](PatchedTest&, archive::Patch& p) { p.entries[1].source = "../p.patch"; },
       {ErrorKind::kFormat}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new fixture, as the one before may have altered live files or data_.
    SetUp();
    archive::Patch p = MakePatch();
    // Spoiling comes after MakePatch, which fills data_, and before Apply, which writes it to
    // disk.
    c.spoil(*this, p);
    Status applied = Apply(p);
    ASSERT_FALSE(applied.ok());
    EXPECT_NE(std::find(c.kinds.begin(), c.kinds.end(), applied.error().root().kind()),
              c.kinds.end())
        << applied.error().text();
    // No case touches this file itself, so a refused patch must leave it as installed.
    EXPECT_EQ(Read(path::Join({live_, "lib", "changed.py"})), old_text_);
  }
}

}  // namespace
}  // namespace velk::extract
