/*
 * Unpacks gzipped tar and zip archives built in memory and inspects what reached the disk. A
 * fixture gives each test a directory of its own; its helpers write the archive file there, unpack
 * it into a destination below that directory, and read back contents, types, modes and times.
 * Unpacking adds to what is already in the destination, so tests that need an empty one between
 * archives clear it themselves. Expectations split by platform where Windows treats names, modes,
 * links or times differently, and some tests skip their last checks when the environment cannot
 * show the behavior.
 */
#include "extract/extract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "base/path.h"
#include "support/archive_builder.h"
#include "sys/fs.h"

namespace velk::extract {
namespace {

namespace fs = std::filesystem;
using sys::FileType;
using test::TarBuilder;
using test::TarHeader;
using test::ZipFile;

// Known at compile time, yet used in plain if statements, so both platforms' expectations compile
// everywhere.
constexpr bool kWindows = path::kNative == path::Flavor::kWindows;

// root_ holds the archives and whatever has to lie outside the destination; dest_ is root_/out. An
// entry that climbs one level too far would therefore land in root_, where a test can look for it
// and TearDown still removes it.
class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tmp = fs::temp_directory_path().string();
    root_ = path::Join({tmp, "velk-extract-" + std::string(::testing::UnitTest::GetInstance()
                                                                ->current_test_info()->name())});
    // A run that was killed never reached TearDown, and the directory name depends only on the
    // test name, so leftovers have to go first.
    ASSERT_TRUE(sys::RemoveAll(root_).ok());
    ASSERT_TRUE(sys::MakeDirs(root_).ok());
    // Only the path is set. The directory is not made here, so unpacking has to create it, and a
    // test can tell whether a failed call got that far.
    dest_ = path::Join({root_, "out"});
  }
  void TearDown() override { (void)sys::RemoveAll(root_); }

  // Writes a file below root_, replacing one of the same name, and returns its path. The directory
  // part of the name must exist already. Failures are recorded with EXPECT because ASSERT cannot
  // be used in a function that returns a value, so the path comes back even then.
  std::string Put(const std::string& name, const std::string& bytes) {
    std::string p = path::Join({root_, name});
    auto f = sys::OpenFile(p, sys::OpenMode::kWriteCreateTruncate);
    EXPECT_TRUE(f.ok());
    if (f.ok()) {
      EXPECT_TRUE((*f)->Write(bytes).ok());
      EXPECT_TRUE((*f)->Close().ok());
    }
    return p;
  }

  // Repeated calls in one test overwrite the same archive file but leave dest_ as the previous
  // call left it.
  Status UnTar(const std::string& tar) { return TarGz(Put("a.tar.gz", test::Gzip(tar)), dest_); }
  Status UnTar(const TarBuilder& b) { return UnTar(b.bytes()); }
  Status UnZip(const std::vector<ZipFile>& files, const test::ZipOptions& opt = {}) {
    return Zip(Put("a.zip", test::Zip(files, opt)), dest_);
  }

  std::string At(const std::string& rel) const { return path::Join({dest_, rel}); }
  FileType Type(const std::string& rel) const { return sys::TypeOf(At(rel)).value(); }
  // A failed read comes back as its error text in angle brackets, so a comparison with the
  // expected contents fails and shows the reason in its message.
  std::string Read(const std::string& rel) const {
    auto r = sys::ReadFile(At(rel));
    return r.ok() ? r.value() : "<" + r.error().text() + ">";
  }
  // fs::status follows symbolic links, so for a link this gives the mode of its target.
  fs::perms Perms(const std::string& rel) const { return fs::status(At(rel)).permissions(); }
  // Looks at the owner's write bit alone; write bits of group and others do not count.
  bool ReadOnly(const std::string& rel) const {
    return (Perms(rel) & fs::perms::owner_write) == fs::perms::none;
  }

  // Wine's CreateSymbolicLinkW reports success and creates nothing.
  bool LinksReachTheDisk() {
    // The probe lies in root_, so it does not mix with the unpacked tree. Its target "x" need not
    // exist, because the question is only whether the link itself can be found afterwards.
    std::string probe = path::Join({root_, "link-probe"});
    return sys::Symlink("x", probe).ok() && sys::TypeOf(probe).value() == FileType::kSymlink;
  }

  // Root on Linux may write files without write permission, and so may a
  // Wine prefix run as root (the read-only attribute is kept as mode bits).
  bool ReadOnlyFilesAreWritable() {
    // The inner block ends the life of the first handle before the file is opened again, so the
    // second open meets a finished file of mode 0444. Whether that open succeeds is the answer;
    // the 0644 matters only when a file is created.
    std::string p = path::Join({root_, "ro-probe"});
    { auto f = sys::OpenFile(p, sys::OpenMode::kWriteCreateTruncate, 0444); }
    return sys::OpenFile(p, sys::OpenMode::kWriteCreateTruncate, 0644).ok();
  }

  std::string root_;
  std::string dest_;
};

// Covers what the builder's shorthands do not: unusual type flags, old-style magic, or a header
// that a test changes further before adding it.
TarHeader Header(std::string name, char type, int64_t mode = 0644,
                 TarHeader::Magic magic = TarHeader::Magic::kUstar) {
  TarHeader h;
  h.name = std::move(name);
  h.type = type;
  h.mode = mode;
  h.magic = magic;
  return h;
}

// The name appears as the archive spells it, not normalized, so the tests pass h.name with its
// backslashes and dots unchanged.
std::string EscapeText(const std::string& name) { return "tar entry escapes dest: " + name; }

// Names are reduced before use: "x/../b.txt" lands at b.txt and "/etc/x" at etc/x below the
// destination. In the old format a directory has no type of its own, so the trailing slash of
// "data/" is what makes it one, while "data2" with the same type is a file.
TEST_F(ExtractTest, TarUnpacksFilesDirectoriesAndPassesOverOtherTypes) {
  TarBuilder b;
  b.Dir("./")
      .File("a/b/c.txt", "hello")  // no entries for its directories
      .File("empty", "")
      .Dir("d")
      .File("x/../b.txt", "B")
      .File("/etc/x", "X")
      .Entry(Header("data/", '\0', 0755, TarHeader::Magic::kOld))
      .Entry(Header("data2", '\0', 0644, TarHeader::Magic::kOld), "old style")
      .HardLink("hard", "a/b/c.txt")
      .Entry(Header("contiguous", '7'), "seven")
      .Entry(Header("fifo", '6'))
      .Entry(Header("chardev", '3'))
      .Pax({{"comment", "global"}}, 'g')
      .File("last", "L")
      .End();
  Status s = UnTar(b);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(Read("a/b/c.txt"), "hello");
  EXPECT_EQ(Type("empty"), FileType::kFile);
  EXPECT_EQ(Read("empty"), "");
  EXPECT_EQ(Type("d"), FileType::kDirectory);
  EXPECT_EQ(Read("b.txt"), "B");
  EXPECT_EQ(Read("etc/x"), "X");
  EXPECT_EQ(Type("data"), FileType::kDirectory);
  EXPECT_EQ(Read("data2"), "old style");
  EXPECT_EQ(Read("hard"), "hello");
  EXPECT_EQ(Read("contiguous"), "seven");
  // Neither special files nor the global pax header may leave anything behind under their names.
  for (const char* passed_over : {"fifo", "chardev", "PaxHeader"}) {
    EXPECT_EQ(Type(passed_over), FileType::kNone) << passed_over;
  }
  // Being read correctly after all the skipped entries shows that the reader stayed aligned on the
  // headers.
  EXPECT_EQ(Read("last"), "L");
}

// Windows keeps times in steps of 100 ns.
UnixTime OnDisk(UnixTime t) {
  // For example 123456789 becomes 123456700, while 500000000 stays as it is.
  if (kWindows) t.nanoseconds -= t.nanoseconds % 100;
  return t;
}

// Both archives go into one destination, and a single table then checks the times. What is hardest
// to keep is a directory's time, because each file written into it later would change that time
// again.
TEST_F(ExtractTest, EntriesKeepTheirModificationTimes) {
  auto header = [](std::string name, char type, int64_t mtime, std::string link = "",
                   int64_t mode = 0644) {
    // Directories take 0755 whatever mode is passed, which is why rodir below sets 0555 on the
    // finished header.
    TarHeader h = Header(std::move(name), type, type == '5' ? 0755 : mode);
    h.mtime = mtime;
    h.link_name = std::move(link);
    return h;
  };
  TarBuilder b;
  b.Entry(header("ustar", '0', 1500000000), "u")
      .Entry(header("ro", '0', 1500000001, "", 0444), "r")
      .Entry(header("epoch", '0', 0), "e")
      .Pax({{"mtime", "1600000000.123456789"}})
      .Entry(header("pax", '0', 1600000000), "p")
      // Directories come before what is written into them, directly or
      // through directories made on the way.
      .Entry(header("d", '5', 1400000000))
      .Entry(header("d/a", '0', 1400000100), "a")
      .Pax({{"mtime", "1300000000.5"}})
      .Entry(header("d/sub", '5', 1300000000))
      .Entry(header("d/sub/deeper/b", '0', 1400000200), "b")
      .Entry([&] {
        TarHeader h = header("rodir", '5', 1350000000);
        h.mode = 0555;
        return h;
      }())
      .Entry(header("link", '2', 1450000000, "ustar"))
      // A directory that a later link replaced has no time left to set.
      .Entry(header("replaced", '5', 1450000000))
      .Entry(header("replaced", '2', 1450000000, "ustar"))
      .End();
  Status s = UnTar(b);
  ASSERT_TRUE(s.ok()) << s.error().text();

  // 2021-06-15 13:42:30 in MS-DOS form.
  const uint16_t dos_date = (41 << 9) | (6 << 5) | 15, dos_time = (13 << 11) | (42 << 5) | 15;
  // The year counts from 1980, so 41 means 2021, and seconds are stored halved, so 15 means 30.
  // z/ext carries this date as well as an extended time; the table below expects the extended one,
  // 1650000000, to win.
  const std::vector<ZipFile> zip = {
      {.name = "z/dos", .data = "d", .dos_time = dos_time, .dos_date = dos_date},
      {.name = "z/dos_ro", .data = "r", .creator_system = 0, .external_attributes = 0x01,
       .dos_time = dos_time, .dos_date = dos_date},
      {.name = "z/ext", .data = "x", .dos_time = dos_time, .dos_date = dos_date,
       .central_extra = test::ZipExtendedTime(1650000000)},
      {.name = "zd/", .external_attributes = 040755u << 16,
       .central_extra = test::ZipExtendedTime(1550000000)},
      {.name = "zd/f", .data = "f", .central_extra = test::ZipExtendedTime(1550000100)},
      {.name = "z/undated", .data = "u"},  // date 0: no such day
  };
  // The destination is not cleared: the zip names do not collide with the tar names, and the table
  // below reads from both trees.
  s = UnZip(zip);
  ASSERT_TRUE(s.ok()) << s.error().text();

  // For pax and d/sub the fraction comes from the pax record, with ".5" giving 500000000
  // nanoseconds, not 5. d and zd must show their own times although d/a and zd/f were written into
  // them afterwards.
  const struct {
    const char* path;
    UnixTime want;
  } cases[] = {
      {"ustar", {1500000000, 0}},
      {"ro", {1500000001, 0}},
      {"epoch", {0, 0}},
      {"pax", {1600000000, 123456789}},
      {"d", {1400000000, 0}},
      {"d/a", {1400000100, 0}},
      {"d/sub", {1300000000, 500000000}},
      {"d/sub/deeper/b", {1400000200, 0}},
      {"rodir", {1350000000, 0}},
      {"z/ext", {1650000000, 0}},
      {"zd", {1550000000, 0}},
      {"zd/f", {1550000100, 0}},
  };
  for (const auto& c : cases) {
    auto got = sys::ModTimeOf(At(c.path));
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, OnDisk(c.want)) << c.path << ": " << got->seconds << "." << got->nanoseconds;
  }
  // The MS-DOS time is the local time of the machine that reads it.
  for (const char* dos : {"z/dos", "z/dos_ro"}) {
    auto got = sys::ModTimeOf(At(dos));
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->nanoseconds, 0u);
    std::time_t t = static_cast<std::time_t>(got->seconds);
    // Turning the time back into local fields lets the same expected values hold whatever time
    // zone the test runs in; fixed seconds would not.
    const std::tm local = *std::localtime(&t);
    EXPECT_EQ(std::vector<int>({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                local.tm_hour, local.tm_min, local.tm_sec}),
              std::vector<int>({2021, 6, 15, 13, 42, 30}))
        << dos;
  }
  // With no usable date the file keeps the time at which it was written, so there is only a lower
  // bound to check. A date wrongly decoded as 1980 would give a value near 315532800 and fail.
  EXPECT_GT(sys::ModTimeOf(At("z/undated")).value().seconds, 1700000000);
  // Both files carry a time and are read-only, so this guards against one being applied at the
  // cost of the other.
  EXPECT_TRUE(ReadOnly("ro"));
  EXPECT_TRUE(ReadOnly("z/dos_ro"));

  if (kWindows) return;  // a link keeps the time it was made at there
  auto link = sys::ModTimeOf(At("link"));
  ASSERT_TRUE(link.ok()) << link.error().text();
  // The time is that of the link itself; following it would give the 1500000000 of ustar.
  EXPECT_EQ(*link, (UnixTime{1450000000, 0}));
  EXPECT_EQ(sys::ModTimeOf(At("ustar")).value(), (UnixTime{1500000000, 0}));  // not the link's
}

// Covers how permission bits reach the disk: a missing write bit makes the file read-only, and
// set-uid or sticky bits are dropped while the rest of the mode is kept.
TEST_F(ExtractTest, TarModesGiveReadOnlyFilesAndNoSpecialBits) {
  TarBuilder b;
  b.File("ro", "r", 0444).File("rw", "w", 0644).File("suid", "s", 04755).Dir("sticky", 01777)
      .Dir("made/on/the/way", 0700).End();
  ASSERT_TRUE(UnTar(b).ok());
  // others_exec tells the two modes apart: 0755 has the bit and 0700 does not.
  if (!kWindows) {
    // Directories made on the way get 0755, not the entry's own mode.
    EXPECT_EQ(Perms("made/on") & fs::perms::others_exec, fs::perms::others_exec);
    EXPECT_EQ(Perms("made/on/the/way") & fs::perms::all, fs::perms::owner_all);
  }
  EXPECT_TRUE(ReadOnly("ro"));
  EXPECT_FALSE(ReadOnly("rw"));
  const fs::perms special = fs::perms::set_uid | fs::perms::set_gid | fs::perms::sticky_bit;
  EXPECT_EQ(Perms("suid") & special, fs::perms::none);
  EXPECT_EQ(Perms("sticky") & special, fs::perms::none);
}

TEST_F(ExtractTest, TarEntryThatEscapesEndsTheCall) {
  // A backslash separates names on each platform here, so "..\evil.txt" climbs out like
  // "../evil.txt". "/../evil.txt" first loses its leading slash and then climbs.
  // "a/../../evil.txt" goes down one level and up two, so looking only at the first component
  // would miss it.
  const std::vector<TarHeader> escaping = {
      Header("../evil.txt", '0'), Header("a/../../evil.txt", '0'),
      Header("..\\evil.txt", '0'), Header("/../evil.txt", '5'),
      Header("../evil.txt", '1'),  // passed over, yet screened
      Header("../evil.txt", 'g'),
  };
  for (const TarHeader& h : escaping) {
    ASSERT_TRUE(sys::RemoveAll(dest_).ok());
    TarBuilder b;
    b.File("first", "1").Entry(h, "evil").File("after", "2").End();
    Status s = UnTar(b);
    ASSERT_FALSE(s.ok()) << h.name;
    EXPECT_EQ(s.error().text(), EscapeText(h.name));
    // The failure stops the call but undoes nothing: what came before the bad entry stays on disk,
    // and what follows it is not written.
    EXPECT_EQ(Read("first"), "1");
    EXPECT_EQ(Type("after"), FileType::kNone);
    // One level above dest_ is root_, so this is where the entry would have landed.
    EXPECT_EQ(sys::TypeOf(path::Join({root_, "evil.txt"})).value(), FileType::kNone);
  }
}

TEST_F(ExtractTest, TarNameMayClimbOutAndComeBackIn) {
  // The last component of dest_ has to equal the name in the entry: from root_/python,
  // "../python/x" goes up to root_ and back down to root_/python/x. Only where the whole path ends
  // counts, not that it left on the way.
  dest_ = path::Join({root_, "python"});
  TarBuilder b;
  b.File("../python/x", "back in").End();
  ASSERT_TRUE(UnTar(b).ok());
  EXPECT_EQ(Read("x"), "back in");
}

TEST_F(ExtractTest, TarLinksThatLeaveTheDestinationAreRefusedBeforeAnythingIsMade) {
  // Targets are resolved from the directory of the link. From lib, one ".." reaches the
  // destination and the second leaves it. "../../out2/y" ends in root_/out2, which begins with the
  // same characters as root_/out, so a plain prefix comparison of strings would let it pass.
  for (const std::string bad : {"../../y", "/y", "C:\\y", "\\y", "../../out2/y"}) {
    ASSERT_TRUE(sys::RemoveAll(dest_).ok());
    TarBuilder b;
    b.File("first", "1").Symlink("lib/x", bad).End();
    Status s = UnTar(b);
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.error().text(), EscapeText("lib/x")) << bad;
    // The verdict falls before the link's parent directory is made, so not even lib may exist. The
    // error names the link entry, not its target.
    EXPECT_EQ(Type("lib"), FileType::kNone) << bad;
  }
}

TEST_F(ExtractTest, TarLinkIsMadeAndReplacesAFile) {
  TarBuilder b;
  // Seen from lib, "../y" is y in the destination, so this link stays inside. z is first a plain
  // file and then a link, and the later entry wins.
  b.File("y", "why").Symlink("lib/x", "../y").File("z", "old").Symlink("z", "y").End();
  Status s = UnTar(b);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(Type("lib"), FileType::kDirectory);
  // The skip comes after the status checks, so the verdicts are still tested where links cannot be
  // made.
  if (!LinksReachTheDisk()) {
    GTEST_SKIP() << "symbolic links are not created here (Wine reports success and makes "
                    "none); only the verdicts were checked";
  }
  EXPECT_EQ(Type("lib/x"), FileType::kSymlink);
  // generic_string turns backslashes into slashes on Windows, so one expected text serves both
  // platforms.
  EXPECT_EQ(fs::read_symlink(At("lib/x")).generic_string(), "../y");
  EXPECT_EQ(Read("lib/x"), "why");
  EXPECT_EQ(Type("z"), FileType::kSymlink);
  EXPECT_EQ(Read("z"), "why");
}

// A target may itself be a link when it is the last component: python leads to python3 and on to
// python3.11. The link "top" shows that the destination itself is also an allowed target.
TEST_F(ExtractTest, TarLinkChainsThatEndOnALinkAreMade) {
  TarBuilder b;
  b.File("bin/python3.11", "interpreter")
      .Symlink("bin/python3", "python3.11")
      .Symlink("bin/python", "python3")
      .Symlink("top", ".")
      .End();
  Status s = UnTar(b);
  ASSERT_TRUE(s.ok()) << s.error().text();
  if (!LinksReachTheDisk()) {
    GTEST_SKIP() << "symbolic links are not created here (Wine reports success and makes "
                    "none); only the verdicts were checked";
  }
  EXPECT_EQ(Read("bin/python"), "interpreter");
}

TEST_F(ExtractTest, TarRefusesEverythingAtOrThroughALinkItMade) {
  // Each name reaches the link "a" once it is normalized: "a\l" and "x/../a/l" both become a/l,
  // and plain "a" is the link itself. A file or directory entry may thus not take the place of a
  // link, although a link may replace a file.
  const std::vector<TarHeader> later = {
      Header("a/l", '0'), Header("a/l", '5'), Header("a/l", '1'), Header("a", '0'),
      Header("a\\l", '0'), Header("x/../a/l", '0'),
  };
  for (const TarHeader& h : later) {
    ASSERT_TRUE(sys::RemoveAll(dest_).ok());
    TarBuilder b;
    b.Symlink("a", ".").Entry(h, h.type == '0' ? "data" : "").End();
    Status s = UnTar(b);
    ASSERT_FALSE(s.ok()) << h.name << " " << h.type;
    EXPECT_EQ(s.error().text(), EscapeText(h.name));
    // "a" points to the destination itself, so an entry written through it would show up as l at
    // the top.
    EXPECT_EQ(Type("l"), FileType::kNone);
  }
  // A link made through another one.
  TarBuilder b;
  // The same rule holds when the later entry is a link too: its parent "a" is a link from this
  // archive.
  b.Symlink("a", ".").Symlink("a/l", "x").End();
  Status s = UnTar(b);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), EscapeText("a/l"));
}

// Read as text, "cur/.." is the destination itself. On disk cur leads to ".", so the ".." after it
// starts from the destination and ends in root_. The link par must therefore be refused at its own
// entry, before anything can be written through it.
TEST_F(ExtractTest, TarLinkThatWalksThroughAnEarlierLinkIsRefused) {
  TarBuilder b;
  b.Symlink("cur", ".").Symlink("par", "cur/..").File("par/escaped", "x").End();
  Status s = UnTar(b);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), EscapeText("par"));
  EXPECT_EQ(Type("par"), FileType::kNone);
  // With par accepted, par/escaped would have been written here.
  EXPECT_EQ(sys::TypeOf(path::Join({root_, "escaped"})).value(), FileType::kNone);
}

// The reverse order of the case above. While s/b is a directory, the target "b/../.." of s/a
// resolves to the destination. Were s/b turned into a link to ".", the same target would start
// from s and end in root_. So the names an earlier link target passes through have to be
// remembered and kept from becoming links.
TEST_F(ExtractTest, TarLinkWhereAnEarlierLinkNameWalksIsRefused) {
  TarBuilder b;
  b.Dir("s/b").Symlink("s/a", "b/../..").Symlink("s/b", ".").End();
  Status s = UnTar(b);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), EscapeText("s/b"));
  // The refused link was to replace this directory, which must still be there.
  EXPECT_EQ(Type("s/b"), FileType::kDirectory);
}

TEST_F(ExtractTest, TarLetterCaseCountsAsTheFileSystemCountsIt) {
  TarBuilder b;
  b.Symlink("a", ".").File("A/x", "x").End();
  Status s = UnTar(b);
  if (kWindows) {
    // One name to the file system: A/x would be written through the link.
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), EscapeText("A/x"));
  } else {
    // Here A is a separate directory beside the link a, so nothing is written through the link.
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(Read("A/x"), "x");
  }
}

// The target is looked up among the names this archive wrote, with the same rule on letter case as
// the file system. Where the lookup fails, the message quotes the target as the entry spells it.
TEST_F(ExtractTest, TarHardLinkTargetsCompareAsTheFileSystemDoes) {
  TarBuilder b;
  b.File("bin/x", "x").HardLink("h", "BIN/X").End();
  Status s = UnTar(b);
  if (kWindows) {
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(Read("h"), "x");
  } else {
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "tar entry h: hard link target BIN/X not in archive");
  }
}

TEST_F(ExtractTest, TarWindowsDeviceStreamAndTrailingDotNamesAreRefusedThere) {
  const std::string device = " (a name Windows reserves for a device)";
  const std::string stream = " (a name with a colon, which Windows reads as a drive or a stream)";
  const std::string dot = " (a name ending in a dot or a blank, which Windows drops)";
  // The rules apply to each component, not just the last: "folder /x" fails for its directory. An
  // extension does not free a device name, nor do blanks before the dot, so "nul.txt" and "Com1
  // .log" are both refused, and letter case makes no difference.
  const std::vector<std::pair<TarHeader, std::string>> names = {
      {Header("kelspire/aux.py", '0'), device},
      {Header("dir/CON", '0'), device},
      {Header("nul.txt", '0'), device},
      {Header("a/b:stream", '0'), stream},
      {Header("Com1 .log", '5', 0755), device},
      {Header("C:\\x", '0'), stream},
      {Header("data.", '0'), dot},
      {Header("folder /x", '0'), dot},
      {Header("x/...", '5', 0755), dot},
  };
  for (const auto& [h, why] : names) {
    ASSERT_TRUE(sys::RemoveAll(dest_).ok());
    TarBuilder b;
    b.Entry(h, h.type == '0' ? "data" : "").End();
    Status s = UnTar(b);
    if (kWindows) {
      ASSERT_FALSE(s.ok()) << h.name;
      EXPECT_EQ(s.error().text(), EscapeText(h.name) + why);
    } else {
      // On other systems these are ordinary names and must be accepted.
      EXPECT_TRUE(s.ok()) << h.name << ": " << s.error().text();
    }
  }
  // The same names are refused as link targets, although both would stay inside the destination.
  for (const std::string target : {"NUL", "x/data."}) {
    ASSERT_TRUE(sys::RemoveAll(dest_).ok());
    TarBuilder b;
    b.Symlink("l", target).End();
    Status s = UnTar(b);
    ASSERT_EQ(s.ok(), !kWindows) << target;
    if (kWindows) {
      // substr(2) drops the leading blank and parenthesis of the reason, so the text reads "(links
      // to a name Windows reserves for a device)" with one opening parenthesis.
      EXPECT_EQ(s.error().text(), EscapeText("l") + " (links to " +
                                      (target == "NUL" ? device : dot).substr(2));
    }
  }
}

// The trailing-dot rule holds whatever the length of the path: past 240
// characters the system takes names literally, short of it it trims them.
TEST_F(ExtractTest, TarTrailingDotNamesGiveOneVerdictAtEveryPathLength) {
  // The 200 characters here and the 60 in the entry name put the dotted path past 240 whatever the
  // length of the temporary directory.
  dest_ = path::Join({root_, std::string(200, 'd'), "out"});
  TarBuilder b;
  b.File("data", "real").File(std::string(60, 'x') + "/data.", "dotted").End();
  Status s = UnTar(b);
  if (kWindows) {
    ASSERT_FALSE(s.ok());
    // rfind with position 0 tests for a prefix, so the reason that follows the name is left open.
    EXPECT_EQ(s.error().text().rfind(EscapeText(std::string(60, 'x') + "/data."), 0), 0u);
  } else {
    ASSERT_TRUE(s.ok()) << s.error().text();
  }
  EXPECT_EQ(Read("data"), "real");
}

TEST_F(ExtractTest, TarStreamMayEndAfterTheLastEntryWithoutEndBlocks) {
  // The header is made without the builder's file shorthand, so the size has to be set by hand to
  // match the five bytes of data.
  TarHeader h = Header("f", '0');
  h.size = 5;
  // Data is padded to blocks of 512 bytes, so 5 bytes of text need 507 zeros. A complete archive
  // would go on with two zero blocks; here there is at most one.
  const std::vector<std::string> endings = {
      test::TarHeaderBlock(h) + "hello",                            // no padding
      test::TarHeaderBlock(h) + "hello" + std::string(507, '\0'),  // padding only
      test::TarHeaderBlock(h) + "hello" + std::string(507 + 512, '\0'),  // one zero block
  };
  for (const std::string& tar : endings) {
    ASSERT_TRUE(sys::RemoveAll(dest_).ok());
    Status s = UnTar(tar);
    ASSERT_TRUE(s.ok()) << tar.size() << ": " << s.error().text();
    EXPECT_EQ(Read("f"), "hello");
  }
}

TEST_F(ExtractTest, TarStreamEndingInsideDataLeavesThePartlyWrittenFile) {
  TarHeader h = Header("f", '0');
  h.size = 100000;
  TarBuilder b;
  // The header promises 100000 bytes but only 70000 follow. The gzip layer around them is whole,
  // so it is the tar reading that has to notice the early end.
  b.File("before", "b").Raw(test::TarHeaderBlock(h)).Raw(std::string(70000, 'z'));
  Status s = UnTar(b);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::kUnexpectedEnd) << s.error().text();
  EXPECT_EQ(Read("before"), "b");
  // The bytes that did arrive are kept; the file is neither removed nor filled up to its promised
  // size.
  EXPECT_EQ(Read("f"), std::string(70000, 'z'));
}

TEST_F(ExtractTest, TarSecondEntryForAReadOnlyFileFailsToOpen) {
  TarBuilder b;
  b.File("ro", "one", 0444).File("ro", "two").File("after", "a").End();
  Status s = UnTar(b);
  // A process that may write such files would pass the second entry, so the failure can only be
  // expected after this probe.
  if (ReadOnlyFilesAreWritable()) {
    GTEST_SKIP() << "this process may write read-only files (root, or Wine run as root), so "
                    "the second entry cannot fail here";
  }
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::kAccessDenied) << s.error().text();
  // The prefix shows that opening the file failed, not a later write.
  EXPECT_EQ(s.error().text().rfind("open ", 0), 0u) << s.error().text();
  // The refused open must not have truncated the file.
  EXPECT_EQ(Read("ro"), "one");
  EXPECT_EQ(Type("after"), FileType::kNone);
}

TEST_F(ExtractTest, TarFirstFailureWinsAndNothingAfterItIsWritten) {
  // The writing side fails on f/x while the reading side has already met a
  // broken header further on: the earlier failure is the one reported.
  TarHeader broken = Header("broken", '0');
  // The sum counts the checksum field itself as eight blanks, which alone make 8 * 32 = 256, so 1
  // can never match.
  broken.checksum = 1;
  TarBuilder b;
  // f is a plain file, so making a directory f for f/x fails, which explains the "mkdir " expected
  // below.
  b.File("f", "file").File("f/x", "below a file");
  for (int i = 0; i < 50; ++i) b.File("later" + std::to_string(i), "l");
  b.Entry(broken).End();
  Status s = UnTar(b);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text().rfind("mkdir ", 0), 0u) << s.error().text();
  EXPECT_EQ(Type("later0"), FileType::kNone);
  EXPECT_EQ(Type("later49"), FileType::kNone);

  // A reading failure comes after everything before it is written.
  ASSERT_TRUE(sys::RemoveAll(dest_).ok());
  TarBuilder c;
  for (int i = 0; i < 50; ++i) c.File("early" + std::to_string(i), std::to_string(i));
  c.Entry(broken).End();
  s = UnTar(c);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::kFormat) << s.error().text();
  // All 50 files precede the broken header, so each must be complete even if the reader met that
  // header before the writing was done.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(Read("early" + std::to_string(i)), std::to_string(i));
}

TEST_F(ExtractTest, TarLargeFilesAndManyFilesArriveIntact) {
  // The odd 123 bytes leave the last block partly filled, so padding is tested as well as length.
  std::string big(3 * 1024 * 1024 + 123, '\0');
  uint32_t x = 12345;
  for (char& c : big) {
    // The multiplication wraps at 32 bits, which is well defined for unsigned values. The fixed
    // seed gives the same bytes on each run.
    x = x * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat after short periods,
    // and repeating data could hide blocks that were swapped or lost.
    c = static_cast<char>(x >> 24);
  }
  TarBuilder b;
  b.File("big", big);
  for (int i = 0; i < 3000; ++i) b.File("many/" + std::to_string(i), std::to_string(i * 7));
  // Starting 1000 bytes later shifts the contents against the block boundaries, so the two large
  // files differ at the same offsets.
  b.File("big2", big.substr(1000)).End();
  Status s = UnTar(b);
  ASSERT_TRUE(s.ok()) << s.error().text();
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of data.
  EXPECT_TRUE(Read("big") == big);
  EXPECT_TRUE(Read("big2") == big.substr(1000));
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(Read("many/" + std::to_string(i)), std::to_string(i * 7));
}

TEST_F(ExtractTest, TarRejectsFilesThatAreNotGzip) {
  EXPECT_FALSE(TarGz(Put("empty.tar.gz", ""), dest_).ok());
  EXPECT_FALSE(TarGz(Put("plain.tar.gz", TarBuilder().File("f", "x").End().bytes()), dest_).ok());
  Status missing = TarGz(path::Join({root_, "missing.tar.gz"}), dest_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::kNotFound);
  // None of the three calls may have made the destination; a file that is missing or not gzip is
  // turned down first.
  EXPECT_EQ(sys::TypeOf(dest_).value(), FileType::kNone);
}

// The gzip trailer lies behind the tar end blocks; it is checked all the
// same, and so is what follows it.
TEST_F(ExtractTest, TarGzTrailerAndWhatFollowsAreChecked) {
  const std::string gz = test::Gzip(TarBuilder().File("f", "hello").End().bytes());
  // Returns a copy of the archive with one bit changed, counted from the end. The trailer is eight
  // bytes, the CRC followed by the length, so 8 hits the first byte of the CRC and 4 the first
  // byte of the length.
  auto flip = [&](size_t from_end) {
    std::string s = gz;
    s[s.size() - from_end] ^= 1;
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
    const char* text;
  } cases[] = {
      {"crc", flip(8), "gzip: CRC-32 of the data does not match its trailer"},
      {"length", flip(4), "gzip: length of the data does not match its trailer"},
      {"junk after the member", gz + "junk", "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Status s = TarGz(Put("a.tar.gz", c.bytes), dest_);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.text);
  }
  // A gzip file may consist of several members; an empty second one adds no data and is accepted,
  // unlike the loose bytes above.
  ASSERT_TRUE(TarGz(Put("a.tar.gz", gz + test::Gzip("")), dest_).ok());
  EXPECT_EQ(Read("f"), "hello");
}

TEST_F(ExtractTest, ArchiveChoosesTheFormatByItsFirstBytes) {
  const std::string tar = test::Gzip(TarBuilder().File("f", "tar").End().bytes());
  const std::string zip = test::Zip({{.name = "f", .data = "zip"}});
  // Names and contents disagree in several rows, and the contents decide. A tar without gzip is
  // not recognized, a single byte is too short to tell, and the letters "PK" alone do not make a
  // zip.
  struct Case {
    const char* name;
    std::string bytes;
    const char* want;  // the file "f" unpacked, or nullptr for an unknown type
  } cases[] = {
      {"a.tar.gz", tar, "tar"},
      {"a.zip", tar, "tar"},
      {"a.TGZ", tar, "tar"},
      {"app.tar.gz", zip, "zip"},
      {"noname", zip, "zip"},
      {"plain.tar.gz", TarBuilder().File("f", "x").End().bytes(), nullptr},
      {"empty.tar.gz", "", nullptr},
      {"one-byte.tar.gz", "\x1f", nullptr},
      {"text.zip", "PK but not a zip", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sys::RemoveAll(dest_).ok());
    const std::string archive = Put(c.name, c.bytes);
    Status s = Archive(archive, dest_);
    if (c.want) {
      ASSERT_TRUE(s.ok()) << s.error().text();
      EXPECT_EQ(Read("f"), c.want);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().text(), "unknown archive type: " + archive);
    }
    // The destination exists after an unknown type too, unlike with TarGz, which leaves it unmade
    // for a file that is not gzip.
    EXPECT_EQ(sys::TypeOf(dest_).value(), FileType::kDirectory);
  }

  // A zip of no entries is only its end record.
  ASSERT_TRUE(sys::RemoveAll(dest_).ok());
  // Such a file starts with the signature of the end record instead of that of a local file
  // header, so both have to be recognized.
  EXPECT_TRUE(Archive(Put("empty.zip", test::Zip({})), dest_).ok());

  Status missing = Archive(path::Join({root_, "missing.tar.gz"}), dest_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::kNotFound);

  // A plain file stands where a parent directory is needed, so creating the destination fails and
  // the error has to come from that step.
  const std::string blocker = Put("blocker", "a file");
  Status s = Archive(Put("b.tar.gz", tar), path::Join({blocker, "out"}));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text().rfind("mkdir ", 0), 0u) << s.error().text();
}

TEST_F(ExtractTest, TarHardLinksBecomeCopiesOfFilesWrittenBefore) {
  TarBuilder b;
  // The target "./bin/python3" is normalized before the lookup. The link of python3.11 to itself
  // must leave the file alone; opening it for writing as a copy would empty it first.
  b.File("bin/python3.11", "interpreter", 0755)
      .HardLink("bin/python3", "bin/python3.11")
      .HardLink("other/dir/py", "./bin/python3")  // a link to a link
      .HardLink("bin/python3.11", "bin/python3.11")  // to itself
      .File("bin/python3", "rewritten")
      .End();
  Status s = UnTar(b);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(Read("bin/python3"), "rewritten");
  // A copy, not a second name: rewriting one left the others alone.
  EXPECT_EQ(Read("bin/python3.11"), "interpreter");
  // This copy was taken while bin/python3 still held the first text, so the later rewrite must not
  // show here.
  EXPECT_EQ(Read("other/dir/py"), "interpreter");
}

// A real link has one mode and one time: the copy shows the file's, not
// what the link's own header says, and so does the listing.
TEST_F(ExtractTest, TarHardLinkCopiesTakeTheModeAndTimeOfTheirFile) {
  auto entry = [](std::string name, char type, int64_t mode, int64_t mtime,
                  std::string link = "") {
    TarHeader h = Header(std::move(name), type, mode);
    h.mtime = mtime;
    h.link_name = std::move(link);
    return h;
  };
  TarBuilder b;
  // The links carry modes and times that differ from those of their files, so a value taken from
  // the wrong header shows up. bin/alias says 0600 and 1600000000 but must end up with 0755 and
  // 1500000000.
  b.Entry(entry("bin/tool", '0', 0755, 1500000000), "tool")
      .Entry(entry("bin/alias", '1', 0600, 1600000000, "bin/tool"))
      .Entry(entry("lib/again", '1', 0640, 1600000001, "bin/alias"))  // a link to a copy
      .Entry(entry("ro", '0', 0444, 1400000000), "r")
      .Entry(entry("ro-link", '1', 0644, 1600000002, "ro"))
      .Pax({{"mtime", "1300000000.25"}})
      .Entry(entry("f", '0', 0644, 1300000000), "first")
      .Entry(entry("f-before", '1', 0755, 1600000003, "f"))
      // Rewritten, the file gives a later link its new mode and time.
      .Entry(entry("f", '0', 0600, 1350000000), "second")
      .Entry(entry("f-after", '1', 0755, 1600000004, "f"))
      .End();
  Listing listing;
  Status s = TarGz(Put("a.tar.gz", test::Gzip(b.bytes())), dest_, {}, &listing);
  ASSERT_TRUE(s.ok()) << s.error().text();

  const struct {
    const char* path;
    UnixTime mtime;
    unsigned perm;
    const char* data;
  } cases[] = {
      {"bin/alias", {1500000000, 0}, 0755, "tool"},
      {"lib/again", {1500000000, 0}, 0755, "tool"},
      {"ro-link", {1400000000, 0}, 0444, "r"},
      {"f-before", {1300000000, 250000000}, 0644, "first"},
      {"f-after", {1350000000, 0}, 0600, "second"},
  };
  // The entries are taken out once, before the loop, and each case then searches the same vector.
  std::vector<ListedEntry> listed = listing.Take();
  const auto mask = static_cast<fs::perms>(sys::FileCreationMask());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Read(c.path), c.data);
    EXPECT_EQ(sys::ModTimeOf(At(c.path)).value(), OnDisk(c.mtime));
    EXPECT_EQ(ReadOnly(c.path), (c.perm & 0200) == 0);
    if (!kWindows) {
      // The mask of the process still applies to the expected mode: under 022 a mode of 0755 stays
      // 0755, under 077 it becomes 0700.
      EXPECT_EQ(Perms(c.path) & fs::perms::all, static_cast<fs::perms>(c.perm) & ~mask);
    }
    auto it = std::find_if(listed.begin(), listed.end(),
                           [&](const ListedEntry& e) { return e.path == c.path; });
    // This has to be an ASSERT, because the lines below dereference the iterator.
    ASSERT_NE(it, listed.end());
    // A hard link is listed as the file it became, with the size of the copied data although its
    // own entry carries none.
    EXPECT_EQ(it->type, EntryType::kFile);
    EXPECT_EQ(it->size, std::string_view(c.data).size());
    EXPECT_EQ(it->mtime, std::optional<UnixTime>(c.mtime));
  }
}

TEST_F(ExtractTest, TarHardLinkToWhatThisArchiveDidNotWriteFails) {
  const std::string outside = Put("secret", "outside the destination");
  ASSERT_TRUE(sys::MakeDirs(dest_).ok());
  // The handle is a temporary and is gone at the end of the statement, which leaves an empty file
  // that no archive wrote.
  ASSERT_TRUE(sys::OpenFile(At("old"), sys::OpenMode::kWriteCreateTruncate).ok());
  struct Case {
    std::string link_to;
    std::string error;
  } cases[] = {
      {"missing", "tar entry h: hard link target missing not in archive"},
      {"old", "tar entry h: hard link target old not in archive"},  // there before the call
      {"d", "tar entry h: hard link target d not in archive"},      // a directory
      {"../secret", EscapeText("h")},
      {"l/f", EscapeText("h")},  // through a link this archive made
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link_to);
    TarBuilder b;
    // The destination is not cleared between cases, since "old" has to be there before each call.
    // All the targets but "missing" name something that exists, so existing on disk is not enough:
    // the file must come from this archive and be reached without passing a link.
    b.File("f", "f").Dir("d").Symlink("l", ".").HardLink("h", c.link_to).File("after", "a").End();
    Status s = UnTar(b);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.error);
    EXPECT_EQ(Type("h"), FileType::kNone);
    EXPECT_EQ(Type("after"), FileType::kNone);
  }
}

// A repair writes only the damaged entries, yet reads the whole archive:
// a selected hard link whose file was read past is copied from the
// installed copy, and an entry that escapes still fails the call.
TEST_F(ExtractTest, SelectedEntriesAloneAreWritten) {
  const std::string intact = path::Join({root_, "installed"});
  ASSERT_TRUE(sys::MakeDirs(path::Join({intact, "bin"})).ok());
  Put(path::Join({"installed", "bin", "python3.11"}), "installed interpreter");
  // The second argument is the installed tree, from which a hard link is copied when its file was
  // not selected. zdir itself is not in the list, so selecting zdir/z has to bring its directory
  // along.
  const Selection only({"bin/python3", "lib", "lib/os.py", "zdir/z"}, intact);

  TarBuilder b;
  b.File("bin/python3.11", "interpreter", 0755)
      .HardLink("bin/python3", "bin/python3.11")
      .Dir("lib")
      .File("lib/os.py", "os")
      .File("lib/re.py", "re")
      .Symlink("link", "lib")
      .File("zdir/z", "z")
      .End();
  Status s = TarGz(Put("a.tar.gz", test::Gzip(b.bytes())), dest_, {}, nullptr, &only);
  ASSERT_TRUE(s.ok()) << s.error().text();
  // The archive holds "interpreter" for this file; the different text shows that the copy came
  // from the installed tree.
  EXPECT_EQ(Read("bin/python3"), "installed interpreter");
  EXPECT_EQ(Read("lib/os.py"), "os");
  EXPECT_EQ(Read("zdir/z"), "z");
  for (const char* absent : {"bin/python3.11", "lib/re.py", "link"}) {
    EXPECT_EQ(Type(absent), FileType::kNone) << absent;
  }

  TarBuilder escaping;
  // "up" points one level above the destination and is not selected, yet it ends the call before
  // the selected lib/os.py is reached.
  escaping.Symlink("up", "..").File("up/x", "x").File("lib/os.py", "os").End();
  ASSERT_TRUE(sys::RemoveAll(dest_).ok());
  s = TarGz(Put("b.tar.gz", test::Gzip(escaping.bytes())), dest_, {}, nullptr, &only);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(Type("lib/os.py"), FileType::kNone);

  ASSERT_TRUE(sys::RemoveAll(dest_).ok());
  // The same selection works for a zip: lib/re.py is in the archive but not in the list.
  s = Zip(Put("a.zip", test::Zip({{.name = "lib/"}, {.name = "lib/os.py", .data = "os"},
                                   {.name = "lib/re.py", .data = "re"}})),
          dest_, {}, nullptr, &only);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(Read("lib/os.py"), "os");
  EXPECT_EQ(Type("lib/re.py"), FileType::kNone);
}

// GNU tar's own sparse formats come out whole, zeros in the holes (the
// formats are covered one by one in the reader's tests); one it cannot
// restore is refused by name, and nothing is written for it.
TEST_F(ExtractTest, TarSparseFilesAreRestoredOrRefused) {
  const std::string block(512, 'b');
  // Only two stretches hold data, bytes 0 to 511 and 15000 to 15003. Everything between and after
  // them, up to 20000, must read as zeros.
  std::string whole(20000, '\0');
  whole.replace(0, 512, block);
  whole.replace(15000, 4, "wxyz");
  TarBuilder b;
  // The map pairs are offset and length. The stored data is just the 516 bytes of both stretches,
  // and the last pair, of length 0, marks the end of the file at 20000.
  b.GnuSparse("sparse.bin", {{0, 512}, {15000, 4}, {20000, 0}}, 20000, block + "wxyz")
      .File("after", "a")
      .End();
  Status s = UnTar(b);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_TRUE(Read("sparse.bin") == whole);
  EXPECT_EQ(Read("after"), "a");

  ASSERT_TRUE(sys::RemoveAll(dest_).ok());
  TarBuilder unknown;
  // Format 3.0 is not one that can be restored. The error uses the name from the pax record,
  // s.bin, not the path in the header, and neither of the two may appear on disk.
  unknown.File("before", "b")
      .Pax({{"GNU.sparse.major", "3"}, {"GNU.sparse.minor", "0"}, {"GNU.sparse.name", "s.bin"}})
      .File("GNUSparseFile.7/s.bin", "raw map and data")
      .File("after", "a")
      .End();
  s = UnTar(unknown);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "tar entry s.bin: sparse files are not supported");
  EXPECT_EQ(Read("before"), "b");
  EXPECT_EQ(Type("s.bin"), FileType::kNone);
  EXPECT_EQ(Type("GNUSparseFile.7"), FileType::kNone);
}

// What a normal user meets: a read-only directory still takes its files,
// and neither directories nor files lock out their owner. (Root writes
// anywhere, so the modes are what shows it there.)
TEST_F(ExtractTest, DirectoryModesComeAfterTheirFilesAndOwnersKeepAccess) {
  // rodir and rodir/sub have no write permission but still receive entries after their own, so
  // their final modes must not stand in the way. g and locked have no permission bits at all.
  TarBuilder b;
  b.Dir("rodir", 0555).File("rodir/f", "f", 0444).Dir("rodir/sub", 0500)
      .File("rodir/sub/g", "g", 0).Dir("locked", 0).Dir("open", 0777).End();
  Status s = UnTar(b);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(Read("rodir/f"), "f");
  EXPECT_EQ(Read("rodir/sub/g"), "g");
  // "go/" carries the type bits of a regular file, but its trailing slash makes it a directory.
  // The vms entries come from another creator system and give no mode.
  ASSERT_TRUE(UnZip({{.name = "go/", .creator_system = 3, .external_attributes = 0100644u << 16},
                     {.name = "go/file", .data = "z"},
                     {.name = "vms/", .creator_system = 10},
                     {.name = "vms/file", .data = "v", .creator_system = 10}})
                  .ok());
  EXPECT_EQ(Read("go/file"), "z");
  EXPECT_EQ(Read("vms/file"), "v");
  if (kWindows) return;  // a directory's mode means nothing there
  const fs::perms all = fs::perms::all;
  const auto mask = static_cast<fs::perms>(sys::FileCreationMask());
  auto want = [&](unsigned perm) { return static_cast<fs::perms>(perm) & ~mask; };
  // Directories gain 0700 and files 0400 on top of the archived mode: 0555 becomes 0755, 0500 and
  // 0 become 0700, and g goes from 0 to 0400. In the zip, 0644 on a directory becomes 0744.
  EXPECT_EQ(Perms("rodir") & all, want(0755));
  EXPECT_EQ(Perms("rodir/sub") & all, want(0700));
  EXPECT_EQ(Perms("locked") & all, want(0700));
  EXPECT_EQ(Perms("open") & all, want(0777));
  EXPECT_EQ(Perms("rodir/sub/g") & all, want(0400));
  EXPECT_EQ(Perms("go") & all, want(0744));
  EXPECT_EQ(Perms("vms") & all, want(0700));
  EXPECT_EQ(Perms("vms/file") & all, want(0400));
}

TEST_F(ExtractTest, ZipDirectoriesFilesAndModesFollowTheCreatorSystem) {
  // Attributes are read by creator system. For 0 they are MS-DOS bits, where 0x10 marks a
  // directory and 0x01 a read-only file; for 3 the Unix mode sits in the upper 16 bits. So dosdir
  // is a directory without a trailing slash, and unixdir/ is one despite its regular-file mode.
  const std::vector<ZipFile> files = {
      {.name = "sub/file", .data = "before its directory"},
      {.name = "sub/"},
      {.name = "dosdir", .creator_system = 0, .external_attributes = 0x10},
      {.name = "unixdir/", .creator_system = 3, .external_attributes = 0100644u << 16},
      {.name = "link", .data = "target/path", .creator_system = 3,
       .external_attributes = 0120777u << 16},
      {.name = "dos_ro", .data = "r", .creator_system = 0, .external_attributes = 0x01},
      {.name = "dos_rw", .data = "w", .creator_system = 0, .external_attributes = 0x20},
      {.name = "other", .data = "o", .creator_system = 10, .external_attributes = 0},
      {.name = "u444", .data = "4", .external_attributes = 0100444u << 16},
      {.name = "u644", .data = "6", .external_attributes = 0100644u << 16},
      {.name = "suid", .data = "s", .external_attributes = 0104755u << 16},
      {.name = "deflated", .data = std::string(100000, 'd'), .method = 8},
      {.name = "empty", .data = ""},
  };
  Status s = UnZip(files);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(Read("sub/file"), "before its directory");
  for (const char* dir : {"sub", "dosdir", "unixdir"}) EXPECT_EQ(Type(dir), FileType::kDirectory);
  // Symbolic links in a zip are not made: the entry becomes a plain file that holds the target as
  // text.
  EXPECT_EQ(Type("link"), FileType::kFile);
  EXPECT_EQ(Read("link"), "target/path");
  EXPECT_TRUE(ReadOnly("dos_ro"));
  EXPECT_FALSE(ReadOnly("dos_rw"));
  // System 10 is neither of the two understood here, so its attributes give no write permission.
  EXPECT_TRUE(ReadOnly("other"));
  EXPECT_TRUE(ReadOnly("u444"));
  EXPECT_FALSE(ReadOnly("u644"));
  EXPECT_EQ(Perms("suid") & fs::perms::set_uid, fs::perms::none);
  EXPECT_EQ(Read("deflated"), std::string(100000, 'd'));
  EXPECT_EQ(Read("empty"), "");
}

TEST_F(ExtractTest, ZipEntryThatEscapesEndsTheCall) {
  // The names are screened as for tar: backslashes separate, and a leading slash is dropped before
  // the ".." counts.
  for (const std::string name : {"../x", "a\\..\\..\\x", "/../x"}) {
    ASSERT_TRUE(sys::RemoveAll(dest_).ok());
    Status s = UnZip({{.name = "first", .data = "1"}, {.name = name, .data = "evil"},
                      {.name = "after", .data = "2"}});
    ASSERT_FALSE(s.ok()) << name;
    EXPECT_EQ(s.error().text(), "zip entry escapes dest: " + name);
    EXPECT_EQ(Read("first"), "1");
    EXPECT_EQ(Type("after"), FileType::kNone);
    EXPECT_EQ(sys::TypeOf(path::Join({root_, "x"})).value(), FileType::kNone);
  }
}

TEST_F(ExtractTest, ZipDataErrorsAfterTheDirectoriesOrTheWholeFile) {
  Status s = UnZip({{.name = "d/e/f", .data = "x", .method = 12}});
  ASSERT_FALSE(s.ok());
  // The parent directories are made before the compression method is turned down, so they remain
  // while the file itself is never created.
  EXPECT_EQ(Type("d/e"), FileType::kDirectory);
  EXPECT_EQ(Type("d/e/f"), FileType::kNone);

  ASSERT_TRUE(sys::RemoveAll(dest_).ok());
  // A wrong CRC is noticed only once all the data has been through, so the complete file stays on
  // disk although the call fails.
  s = UnZip({{.name = "f", .data = "hello", .crc = 1234}, {.name = "after", .data = "a"}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(Read("f"), "hello");
  EXPECT_EQ(Type("after"), FileType::kNone);

  EXPECT_FALSE(Zip(Put("not.zip", "plain text"), dest_).ok());
}

TEST_F(ExtractTest, ZipSixtyFour) {
  // The data is tiny; what counts is the form of the records. One entry uses the 64-bit fields,
  // the other puts its sizes in a descriptor behind the data, and the archive ends with the 64-bit
  // end record.
  Status s = UnZip({{.name = "big", .data = "sixty-four", .method = 8, .zip64 = true},
                    {.name = "small", .data = "s", .descriptor = true}},
                   {.zip64_end = true});
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(Read("big"), "sixty-four");
  EXPECT_EQ(Read("small"), "s");
}

TEST_F(ExtractTest, ReadOnlyTreesFromAnEarlierRunCanBeRemoved) {
  TarBuilder b;
  // The directory entries follow their files here, so they change directories that were already
  // made on the way.
  b.File("rodir/f", "f", 0444).File("rodir/sub/g", "g", 0444).Dir("rodir/sub", 0555)
      .Dir("rodir", 0555).File("top", "t", 0444).End();
  Status s = UnTar(b);
  ASSERT_TRUE(s.ok()) << s.error().text();
  ASSERT_TRUE(UnZip({{.name = "zipped/ro", .data = "z", .creator_system = 0,
                      .external_attributes = 0x01}}).ok());
  // Without a read-only file in the tree, the removal below would prove nothing.
  EXPECT_TRUE(ReadOnly("rodir/f"));
  // Windows refuses to delete a file that has the read-only attribute, so removal has to deal with
  // it. SetUp and TearDown depend on this as well.
  Status removed = sys::RemoveAll(dest_);
  ASSERT_TRUE(removed.ok()) << removed.error().text();
  EXPECT_EQ(sys::TypeOf(dest_).value(), FileType::kNone);
}

}  // namespace
}  // namespace velk::extract
