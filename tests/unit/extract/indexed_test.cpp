#include "extract/indexed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/path.h"
#include "extract/extract.h"
#include "support/archive_builder.h"
#include "support/indexed_builder.h"
#include "support/temp_folder.h"
#include "sys/fs.h"
#include "sys/sha256.h"

namespace velk::extract {
namespace {

namespace fs = std::filesystem;
using archive::IndexedType;
using test::DirPart;
using test::FilePart;
using test::IndexedArchive;
using test::LinkPart;
using test::TarHeader;
using test::TarPart;

// An entry whose header the test writes whole (mode, time, type).
TarPart Part(TarHeader h, std::string_view data, IndexedType type) {
  TarPart p;
  p.entry = {.path = h.name, .type = type, .link = h.link_name};
  if (type == IndexedType::kFile) {
    p.entry.size = data.size();
    p.entry.sha256 = test::Sha256Of(data);
  }
  if (type == IndexedType::kDirectory) h.name += "/";
  test::TarBuilder t;
  t.Entry(std::move(h), data);
  p.tar = t.bytes();
  return p;
}

TarHeader Header(std::string name, char type, int64_t mode, int64_t mtime, std::string link = "") {
  TarHeader h;
  h.name = std::move(name);
  h.type = type;
  h.mode = mode;
  h.mtime = mtime;
  h.link_name = std::move(link);
  return h;
}

// What stands below a folder, as far as an unpacking decides it.
struct Node {
  std::string path;
  sys::FileType type;
  unsigned perms;
  UnixTime mtime;
  std::string data;  // a file's bytes (or their digest), a link's target
  friend bool operator==(const Node&, const Node&) = default;
};

void PrintTo(const Node& n, std::ostream* os) {
  *os << n.path << " type " << static_cast<int>(n.type) << " perms " << std::oct << n.perms
      << std::dec << " mtime " << n.mtime.seconds << "." << n.mtime.nanoseconds << " data "
      << ::testing::PrintToString(n.data);
}

std::vector<Node> Snapshot(const std::string& dir) {
  std::vector<Node> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string p = it->path().string();
    Node n;
    n.path = it->path().lexically_relative(dir).generic_string();
    n.type = sys::TypeOf(p).value();
    n.perms = static_cast<unsigned>(fs::symlink_status(it->path()).permissions() & fs::perms::all);
    n.mtime = sys::ModTimeOf(p).value();
    // A folder the archive gives no time keeps the time it was made at,
    // later than any the tests give.
    if (n.type == sys::FileType::kDirectory && n.mtime.seconds > 1700000000) n.mtime = {};
    if (n.type == sys::FileType::kFile) {
      n.data = sys::ReadFile(p).value();
      // What a failure prints stays short.
      if (n.data.size() > 64) n.data = sys::HexDigest(test::Sha256Of(n.data));
    }
    if (n.type == sys::FileType::kSymlink) n.data = fs::read_symlink(it->path()).generic_string();
    out.push_back(std::move(n));
  }
  EXPECT_FALSE(ec) << ec.message();
  std::sort(out.begin(), out.end(), [](const Node& a, const Node& b) { return a.path < b.path; });
  return out;
}

struct Outcome {
  Status status;
  std::string listing;
  Written written;
};

struct Way {
  unsigned workers = 1;
  const Selection* only = nullptr;
  std::vector<size_t> order = {};                 // segments to add, in this order; all by default
  std::function<std::string(size_t)> bytes = {};  // a segment's bytes, as handed over
  size_t piece = 0;  // handed over in pieces of this size (AddPiece); whole if 0
};

class IndexedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::FreshTestFolder("velk-indexed-");
    ASSERT_TRUE(sys::MakeDirs(root_).ok());
  }
  void TearDown() override { (void)sys::RemoveAll(root_); }

  std::string In(const std::string& name) const { return path::Join({root_, name}); }

  Outcome Indexed(const IndexedArchive& a, const std::string& dest, const Way& run = {}) {
    Outcome out;
    Listing listing;
    std::mutex mu;
    IndexedOptions options{.workers = run.workers,
                           .observe =
                               [&](const Written& w) {
                                 std::lock_guard lock(mu);
                                 // Totals only grow, whichever worker tells.
                                 EXPECT_GE(w.entries, out.written.entries);
                                 EXPECT_GE(w.bytes, out.written.bytes);
                                 out.written = w;
                               },
                           .listing = &listing,
                           .only = run.only};
    auto unpacker = IndexedTarGz::Start(a.index, dest, options);
    if (!unpacker.ok()) {
      out.status = unpacker.error();
      return out;
    }
    std::vector<size_t> order = run.order;
    if (order.empty()) {
      for (size_t i = 0; i < a.index.segments.size(); ++i) order.push_back(i);
    }
    for (size_t i : order) {
      std::string bytes = run.bytes ? run.bytes(i) : a.Segment(i);
      if (run.piece == 0) {
        (*unpacker)->Add(i, std::move(bytes));
        continue;
      }
      for (size_t at = 0; at < bytes.size(); at += run.piece) {
        const size_t n = std::min(run.piece, bytes.size() - at);
        if (!(*unpacker)->AddPiece(i, std::string_view(bytes).substr(at, n))) break;
      }
    }
    out.status = (*unpacker)->Finish();
    out.listing = listing.TakeText();
    return out;
  }

  Outcome Sequential(const IndexedArchive& a, const std::string& dest,
                     const Selection* only = nullptr) {
    const std::string file = In("archive.tar.gz");
    EXPECT_TRUE(sys::WriteFile(file, a.bytes).ok());
    Outcome out;
    Listing listing;
    out.status = TarGz(
        file, dest, [&](const Written& w) { out.written = w; }, &listing, only);
    out.listing = listing.TakeText();
    return out;
  }

  std::string root_;
};

// Hard links across segments (one to a copy), links to a file and to a
// folder, a read-only folder filled by later segments, a read-only file,
// empty files, a FIFO passed over, a file larger than a segment, and a
// long name (PAX records) opening a segment.
std::vector<TarPart> RichEntries() {
  const std::string long_name = "deep/" + std::string(120, 'n') + "/file";
  std::string big(70000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  return {
      DirPart("."),
      Part(Header("ro", '5', 0555, 1500000000), "", IndexedType::kDirectory),
      Part(Header("ro/tool", '0', 0750, 1400000000), "tool", IndexedType::kFile),
      FilePart("empty", ""),
      Part(Header("ro/readonly", '0', 0444, 1400000001), "r", IndexedType::kFile),
      FilePart(long_name, "long"),
      Part(Header("alias", '1', 0600, 1600000000, "ro/tool"), "", IndexedType::kHardLink),
      Part(Header("sub/again", '1', 0644, 1600000001, "alias"), "", IndexedType::kHardLink),
      Part(Header("to-tool", '2', 0777, 1300000000, "ro/tool"), "", IndexedType::kSymlink),
      Part(Header("to-ro", '2', 0777, 1300000001, "ro"), "", IndexedType::kSymlink),
      Part(Header("fifo", '6', 0644, 1300000002), "", IndexedType::kOther),
      FilePart("ro/big", big, 0640),
      FilePart("ro/empty-too", ""),
      Part(Header("later/dir", '5', 0700, 1200000000), "", IndexedType::kDirectory),
  };
}

// Segments of two entries or so, the long name opening one of them.
IndexedArchive RichArchive() { return test::BuildIndexedAt(RichEntries(), {2, 5, 6, 8, 11, 13}); }

TEST_F(IndexedTest, UnpacksWhatTarGzUnpacks) {
  const IndexedArchive a = RichArchive();
  const Outcome want = Sequential(a, In("sequential"));
  ASSERT_TRUE(want.status.ok()) << want.status.error().text();
  const std::vector<Node> tree = Snapshot(In("sequential"));

  const struct {
    const char* name;
    Way run;
  } cases[] = {
      {"one worker", {.workers = 1}},
      {"four workers", {.workers = 4}},
      {"backwards", {.workers = 4, .order = {6, 5, 4, 3, 2, 1, 0}}},
      {"more workers than segments", {.workers = 50, .order = {3, 0, 6, 1, 5, 2, 4}}},
      {"in pieces", {.workers = 2, .piece = 7}},
      {"in pieces, backwards", {.workers = 4, .order = {6, 5, 4, 3, 2, 1, 0}, .piece = 1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = In("indexed");
    ASSERT_TRUE(sys::RemoveAll(dest).ok());
    const Outcome got = Indexed(a, dest, c.run);
    ASSERT_TRUE(got.status.ok()) << got.status.error().text();
    EXPECT_EQ(Snapshot(dest), tree);
    EXPECT_EQ(got.listing, want.listing);
    EXPECT_EQ(got.written.entries, want.written.entries);
    EXPECT_EQ(got.written.bytes, want.written.bytes);
  }
}

// Of two failing segments the earlier is reported, whichever failed first.
// A segment in pieces is written as it comes; whatever its bytes made it
// meet on the way, the failure is its digest's.
TEST_F(IndexedTest, ASegmentThatIsNotItsDigestFails) {
  const IndexedArchive a = RichArchive();
  const auto flipped = [&](size_t i) {
    std::string b = a.Segment(i);
    if (i == 3 || i == 5) b[b.size() / 2] ^= 0x20;
    return b;
  };
  const auto cut = [&](size_t i) {
    std::string b = a.Segment(i);
    if (i == 3) b.resize(b.size() - 1);
    return b;
  };
  const std::string not_its_digest = "segment 3 of the archive does not match its digest";
  const struct {
    const char* name;
    Way run;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {"whole", {.workers = 2, .bytes = flipped}, ErrorKind::kDigest, not_its_digest},
      {"in pieces",
       {.workers = 2, .bytes = flipped, .piece = 5},
       ErrorKind::kDigest,
       not_its_digest},
      {"in pieces, the last never given",
       {.workers = 2, .bytes = cut, .piece = 5},
       ErrorKind::kGeneric,
       "segment 3 of the archive was never added whole"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sys::RemoveAll(In("out")).ok());
    const Outcome got = Indexed(a, In("out"), c.run);
    ASSERT_FALSE(got.status.ok());
    EXPECT_EQ(got.status.error().kind(), c.kind);
    EXPECT_EQ(got.status.error().text(), c.text);
  }
}

// The index decides what is screened: an archive that holds anything else
// fails at that entry, before it is written.
TEST_F(IndexedTest, AnArchiveThatDisagreesWithItsIndexFails) {
  const auto with = [](TarPart part, auto change) {
    change(part.entry);
    return part;
  };
  const struct {
    const char* shown;  // the name in the archive
    TarPart part;
  } cases[] = {
      {"../outside", with(FilePart("../outside", "x"), [](auto& e) { e.path = "inside"; })},
      {"f", with(FilePart("f", "x"), [](auto& e) { e.type = IndexedType::kDirectory; })},
      {"f", with(FilePart("f", "x"), [](auto& e) { e.size = 2; })},
      {"l", with(LinkPart('2', "l", "../.."), [](auto& e) { e.link = "f"; })},
      {"h", with(LinkPart('1', "h", "/etc/passwd"), [](auto& e) { e.link = "a"; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const std::string dest = In("out");
    ASSERT_TRUE(sys::RemoveAll(dest).ok());
    const IndexedArchive a = test::BuildIndexedAt({FilePart("a", "a"), c.part}, {1});
    const Outcome got = Indexed(a, dest, {.workers = 2});
    ASSERT_FALSE(got.status.ok());
    EXPECT_EQ(got.status.error().kind(), ErrorKind::kFormat);
    EXPECT_EQ(got.status.error().text(),
              "the archive's entry " + std::string(c.shown) + " does not match its index");
    EXPECT_EQ(sys::TypeOf(In("outside")).value(), sys::FileType::kNone);
  }

  // A segment that holds more entries, or fewer, than its index names.
  std::vector<TarPart> extra = {FilePart("a", "a"), FilePart("b", "b")};
  extra[0].tar += extra[1].tar;
  extra.pop_back();
  Outcome got = Indexed(test::BuildIndexedAt(extra, {}), In("more"));
  EXPECT_EQ(got.status.error().text(), "the archive's entry b does not match its index");
  std::vector<TarPart> fewer = {FilePart("a", "a"), FilePart("b", "b")};
  fewer[1].tar.clear();
  got = Indexed(test::BuildIndexedAt(fewer, {}), In("fewer"));
  EXPECT_EQ(got.status.error().text(), "segment 0 of the archive ends before its entry b");
}

// Refusals come from the index before anything is written, with the
// errors TarGz gives when it reaches the entry.
// Nothing is made at or after the refused entry, nor outside the folder.
TEST_F(IndexedTest, RefusesWhatTarGzRefusesWithItsError) {
  const struct {
    const char* name;
    std::vector<TarPart> entries;
  } cases[] = {
      {"escaping name", {FilePart("a", "a"), FilePart("b", "b"), FilePart("../up", "x")}},
      {"escaping link", {FilePart("a", "a"), LinkPart('2', "l", "../../etc")}},
      {"file below a link",
       {FilePart("a", "a"), LinkPart('2', "l", "d"), DirPart("d"), FilePart("l/f", "x")}},
      {"hard link to nothing written", {FilePart("a", "a"), LinkPart('1', "h", "missing")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IndexedArchive a = test::BuildIndexed(c.entries, 1);
    ASSERT_TRUE(sys::RemoveAll(In("sequential")).ok());
    const Outcome want = Sequential(a, In("sequential"));
    ASSERT_FALSE(want.status.ok());
    const Outcome got = Indexed(a, In("indexed"), {.workers = 2});
    ASSERT_FALSE(got.status.ok());
    EXPECT_EQ(got.status.error().text(), want.status.error().text());
    for (const char* absent : {"up", "indexed/l", "indexed/d/f", "indexed/h"}) {
      EXPECT_EQ(sys::TypeOf(In(absent)).value(), sys::FileType::kNone) << absent;
    }
    ASSERT_TRUE(sys::RemoveAll(In("indexed")).ok());
  }
}

TEST_F(IndexedTest, AnIndexThatNamesAPathTwiceIsRefused) {
  const IndexedArchive a =
      test::BuildIndexed({FilePart("a/f", "1"), DirPart("a"), FilePart("a/./f", "2")}, 1);
  const Outcome got = Indexed(a, In("out"), {.workers = 2});
  ASSERT_FALSE(got.status.ok());
  EXPECT_EQ(got.status.error().kind(), ErrorKind::kFormat);
  EXPECT_EQ(got.status.error().text(), "the archive's index names a/./f twice");
}

// A repair needs only the segments of what it writes and of the files its
// hard links take their looks from; the copy comes from the installed file.
TEST_F(IndexedTest, ARepairWritesTheSelectionFromItsSegmentsAlone) {
  const IndexedArchive a = RichArchive();
  const std::string intact = In("installed");
  ASSERT_TRUE(sys::MakeDirs(intact).ok());
  ASSERT_TRUE(sys::WriteFile(path::Join({intact, "alias"}), "installed tool").ok());
  const Selection only({"sub/again", "ro/empty-too", "to-ro"}, intact);

  // "sub/again" (segment 3) copies the installed "alias" and takes the
  // looks of ro/tool (segment 1); the others live in segments 4 and 5.
  const std::vector<size_t> segments = IndexedTarGz::SegmentsFor(a.index, only);
  EXPECT_EQ(segments, (std::vector<size_t>{1, 3, 4, 5}));

  const Outcome want = Sequential(a, In("sequential"), &only);
  ASSERT_TRUE(want.status.ok()) << want.status.error().text();
  const Outcome got = Indexed(a, In("indexed"), {.workers = 3, .only = &only, .order = segments});
  ASSERT_TRUE(got.status.ok()) << got.status.error().text();
  EXPECT_EQ(Snapshot(In("indexed")), Snapshot(In("sequential")));
  EXPECT_EQ(got.listing, want.listing);

  // Without the segment of the file whose looks it takes, a copy cannot be
  // made as TarGz makes it.
  const Outcome short_one = Indexed(a, In("short"), {.only = &only, .order = {3, 4, 5}});
  ASSERT_FALSE(short_one.status.ok());
  EXPECT_EQ(short_one.status.error().text(), "segment 1 of the archive was never added");
}

TEST_F(IndexedTest, AbandonStopsAndFinishSaysSo) {
  const IndexedArchive a = RichArchive();
  auto unpacker = IndexedTarGz::Start(a.index, In("out"), {.workers = 2});
  ASSERT_TRUE(unpacker.ok()) << unpacker.error().text();
  EXPECT_TRUE((*unpacker)->Add(0, a.Segment(0)));
  // A worker waits for the rest of this one.
  EXPECT_TRUE((*unpacker)->AddPiece(2, a.Segment(2).substr(0, 10)));
  std::thread other([&] { (*unpacker)->Abandon(); });
  other.join();
  EXPECT_FALSE((*unpacker)->Add(1, a.Segment(1)));
  const Status s = (*unpacker)->Finish();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::kCancelled);

  // Dropped without Finish: the workers are stopped and waited for.
  auto dropped = IndexedTarGz::Start(a.index, In("dropped"), {.workers = 2});
  ASSERT_TRUE(dropped.ok());
  EXPECT_TRUE((*dropped)->Add(1, a.Segment(1)));
}

TEST_F(IndexedTest, EverySegmentIsAddedOnce) {
  const IndexedArchive a = RichArchive();
  Outcome got = Indexed(a, In("missing"), {.order = {0, 1, 2, 4, 5, 6}});
  ASSERT_FALSE(got.status.ok());
  EXPECT_EQ(got.status.error().text(), "segment 3 of the archive was never added");

  got = Indexed(a, In("twice"), {.order = {0, 1, 2, 3, 3, 4, 5, 6}});
  ASSERT_FALSE(got.status.ok());
  EXPECT_EQ(got.status.error().text(),
            "segment 3 of the archive was added twice or does not exist");

  auto unpacker = IndexedTarGz::Start(a.index, In("pieces"), {.workers = 2});
  ASSERT_TRUE(unpacker.ok());
  EXPECT_TRUE((*unpacker)->AddPiece(1, a.Segment(1)));
  EXPECT_FALSE((*unpacker)->AddPiece(1, "x"));
  EXPECT_FALSE((*unpacker)->AddPiece(2, a.Segment(2) + "x"));
  EXPECT_EQ((*unpacker)->Finish().error().text(),
            "segment 1 of the archive was added twice or does not exist");
}

}  // namespace
}  // namespace velk::extract
