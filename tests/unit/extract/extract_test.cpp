#include "extract/extract.h"

#include <gtest/gtest.h>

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

constexpr bool kWindows = path::kNative == path::Flavor::kWindows;

class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tmp = fs::temp_directory_path().string();
    root_ = path::Join({tmp, "velk-extract-" + std::string(::testing::UnitTest::GetInstance()
                                                                ->current_test_info()->name())});
    ASSERT_TRUE(sys::RemoveAll(root_).ok());
    ASSERT_TRUE(sys::MakeDirs(root_).ok());
    dest_ = path::Join({root_, "out"});
  }
  void TearDown() override { (void)sys::RemoveAll(root_); }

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

  Status UnTar(const std::string& tar) { return TarGz(Put("a.tar.gz", test::Gzip(tar)), dest_); }
  Status UnTar(const TarBuilder& b) { return UnTar(b.bytes()); }
  Status UnZip(const std::vector<ZipFile>& files, const test::ZipOptions& opt = {}) {
    return Zip(Put("a.zip", test::Zip(files, opt)), dest_);
  }

  std::string At(const std::string& rel) const { return path::Join({dest_, rel}); }
  FileType Type(const std::string& rel) const { return sys::TypeOf(At(rel)).value(); }
  std::string Read(const std::string& rel) const {
    auto r = sys::ReadFile(At(rel));
    return r.ok() ? r.value() : "<" + r.error().text() + ">";
  }
  fs::perms Perms(const std::string& rel) const { return fs::status(At(rel)).permissions(); }
  bool ReadOnly(const std::string& rel) const {
    return (Perms(rel) & fs::perms::owner_write) == fs::perms::none;
  }

  // Wine's CreateSymbolicLinkW reports success and creates nothing.
  bool LinksReachTheDisk() {
    std::string probe = path::Join({root_, "link-probe"});
    return sys::Symlink("x", probe).ok() && sys::TypeOf(probe).value() == FileType::kSymlink;
  }

  // Root on Linux may write files without write permission, and so may a
  // Wine prefix run as root (the read-only attribute is kept as mode bits).
  bool ReadOnlyFilesAreWritable() {
    std::string p = path::Join({root_, "ro-probe"});
    { auto f = sys::OpenFile(p, sys::OpenMode::kWriteCreateTruncate, 0444); }
    return sys::OpenFile(p, sys::OpenMode::kWriteCreateTruncate, 0644).ok();
  }

  std::string root_;
  std::string dest_;
};

TarHeader Header(std::string name, char type, int64_t mode = 0644,
                 TarHeader::Magic magic = TarHeader::Magic::kUstar) {
  TarHeader h;
  h.name = std::move(name);
  h.type = type;
  h.mode = mode;
  h.magic = magic;
  return h;
}

std::string EscapeText(const std::string& name) { return "tar entry escapes dest: " + name; }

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
  for (const char* passed_over : {"hard", "fifo", "chardev", "PaxHeader"}) {
    EXPECT_EQ(Type(passed_over), FileType::kNone) << passed_over;
  }
  EXPECT_EQ(Read("last"), "L");
}

TEST_F(ExtractTest, TarModesGiveReadOnlyFilesAndNoSpecialBits) {
  TarBuilder b;
  b.File("ro", "r", 0444).File("rw", "w", 0644).File("suid", "s", 04755).Dir("sticky", 01777)
      .Dir("made/on/the/way", 0700).End();
  ASSERT_TRUE(UnTar(b).ok());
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
    EXPECT_EQ(Read("first"), "1");
    EXPECT_EQ(Type("after"), FileType::kNone);
    EXPECT_EQ(sys::TypeOf(path::Join({root_, "evil.txt"})).value(), FileType::kNone);
  }
}

TEST_F(ExtractTest, TarNameMayClimbOutAndComeBackIn) {
  dest_ = path::Join({root_, "python"});
  TarBuilder b;
  b.File("../python/x", "back in").End();
  ASSERT_TRUE(UnTar(b).ok());
  EXPECT_EQ(Read("x"), "back in");
}

TEST_F(ExtractTest, TarLinksThatLeaveTheDestinationAreRefusedBeforeAnythingIsMade) {
  for (const std::string bad : {"../../y", "/y", "C:\\y", "\\y", "../../out2/y"}) {
    ASSERT_TRUE(sys::RemoveAll(dest_).ok());
    TarBuilder b;
    b.File("first", "1").Symlink("lib/x", bad).End();
    Status s = UnTar(b);
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.error().text(), EscapeText("lib/x")) << bad;
    EXPECT_EQ(Type("lib"), FileType::kNone) << bad;
  }
}

TEST_F(ExtractTest, TarLinkIsMadeAndReplacesAFile) {
  TarBuilder b;
  b.File("y", "why").Symlink("lib/x", "../y").File("z", "old").Symlink("z", "y").End();
  Status s = UnTar(b);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(Type("lib"), FileType::kDirectory);
  if (!LinksReachTheDisk()) {
    GTEST_SKIP() << "symbolic links are not created here (Wine reports success and makes "
                    "none); only the verdicts were checked";
  }
  EXPECT_EQ(Type("lib/x"), FileType::kSymlink);
  EXPECT_EQ(fs::read_symlink(At("lib/x")).generic_string(), "../y");
  EXPECT_EQ(Read("lib/x"), "why");
  EXPECT_EQ(Type("z"), FileType::kSymlink);
  EXPECT_EQ(Read("z"), "why");
}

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
    EXPECT_EQ(Type("l"), FileType::kNone);
  }
  // A link made through another one.
  TarBuilder b;
  b.Symlink("a", ".").Symlink("a/l", "x").End();
  Status s = UnTar(b);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), EscapeText("a/l"));
}

TEST_F(ExtractTest, TarLinkThatWalksThroughAnEarlierLinkIsRefused) {
  TarBuilder b;
  b.Symlink("cur", ".").Symlink("par", "cur/..").File("par/escaped", "x").End();
  Status s = UnTar(b);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), EscapeText("par"));
  EXPECT_EQ(Type("par"), FileType::kNone);
  EXPECT_EQ(sys::TypeOf(path::Join({root_, "escaped"})).value(), FileType::kNone);
}

TEST_F(ExtractTest, TarLinkWhereAnEarlierLinkNameWalksIsRefused) {
  TarBuilder b;
  b.Dir("s/b").Symlink("s/a", "b/../..").Symlink("s/b", ".").End();
  Status s = UnTar(b);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), EscapeText("s/b"));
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
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(Read("A/x"), "x");
  }
}

TEST_F(ExtractTest, TarWindowsDeviceAndStreamNamesAreRefusedThere) {
  const std::vector<TarHeader> names = {
      Header("dir/CON", '0'), Header("nul.txt", '0'), Header("a/b:stream", '0'),
      Header("Com1 .log", '5', 0755), Header("C:\\x", '0'),
  };
  for (const TarHeader& h : names) {
    ASSERT_TRUE(sys::RemoveAll(dest_).ok());
    TarBuilder b;
    b.Entry(h, h.type == '0' ? "data" : "").End();
    Status s = UnTar(b);
    if (kWindows) {
      ASSERT_FALSE(s.ok()) << h.name;
      EXPECT_EQ(s.error().text(), EscapeText(h.name));
    } else {
      EXPECT_TRUE(s.ok()) << h.name << ": " << s.error().text();
    }
  }
  TarBuilder b;
  b.Symlink("l", "NUL").End();
  Status s = UnTar(b);
  EXPECT_EQ(s.ok(), !kWindows);
}

TEST_F(ExtractTest, TarStreamMayEndAfterTheLastEntryWithoutEndBlocks) {
  TarHeader h = Header("f", '0');
  h.size = 5;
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
  b.File("before", "b").Raw(test::TarHeaderBlock(h)).Raw(std::string(70000, 'z'));
  Status s = UnTar(b);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::kUnexpectedEnd) << s.error().text();
  EXPECT_EQ(Read("before"), "b");
  EXPECT_EQ(Read("f"), std::string(70000, 'z'));
}

TEST_F(ExtractTest, TarSecondEntryForAReadOnlyFileFailsToOpen) {
  TarBuilder b;
  b.File("ro", "one", 0444).File("ro", "two").File("after", "a").End();
  Status s = UnTar(b);
  if (ReadOnlyFilesAreWritable()) {
    GTEST_SKIP() << "this process may write read-only files (root, or Wine run as root), so "
                    "the second entry cannot fail here";
  }
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::kAccessDenied) << s.error().text();
  EXPECT_EQ(s.error().text().rfind("open ", 0), 0u) << s.error().text();
  EXPECT_EQ(Read("ro"), "one");
  EXPECT_EQ(Type("after"), FileType::kNone);
}

TEST_F(ExtractTest, TarFirstFailureWinsAndNothingAfterItIsWritten) {
  // The writing side fails on f/x while the reading side has already met a
  // broken header further on: the earlier failure is the one reported.
  TarHeader broken = Header("broken", '0');
  broken.checksum = 1;
  TarBuilder b;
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
  for (int i = 0; i < 50; ++i) EXPECT_EQ(Read("early" + std::to_string(i)), std::to_string(i));
}

TEST_F(ExtractTest, TarLargeFilesAndManyFilesArriveIntact) {
  std::string big(3 * 1024 * 1024 + 123, '\0');
  uint32_t x = 12345;
  for (char& c : big) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  TarBuilder b;
  b.File("big", big);
  for (int i = 0; i < 3000; ++i) b.File("many/" + std::to_string(i), std::to_string(i * 7));
  b.File("big2", big.substr(1000)).End();
  Status s = UnTar(b);
  ASSERT_TRUE(s.ok()) << s.error().text();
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
  EXPECT_EQ(sys::TypeOf(dest_).value(), FileType::kNone);
}

TEST_F(ExtractTest, ArchiveDispatchesByCaseSensitiveEnding) {
  const std::string tar = test::Gzip(TarBuilder().File("f", "tar").End().bytes());
  for (const char* name : {"a.tar.gz", "a.tgz"}) {
    ASSERT_TRUE(sys::RemoveAll(dest_).ok());
    Status s = Archive(Put(name, tar), dest_);
    ASSERT_TRUE(s.ok()) << name << ": " << s.error().text();
    EXPECT_EQ(Read("f"), "tar");
  }
  ASSERT_TRUE(sys::RemoveAll(dest_).ok());
  ASSERT_TRUE(Archive(Put("a.zip", test::Zip({{.name = "f", .data = "zip"}})), dest_).ok());
  EXPECT_EQ(Read("f"), "zip");

  for (const char* name : {"a.TGZ", "a.tar", "a.ZIP", "a.tar.gz.part"}) {
    ASSERT_TRUE(sys::RemoveAll(dest_).ok());
    const std::string archive = Put(name, tar);
    Status s = Archive(archive, dest_);
    ASSERT_FALSE(s.ok()) << name;
    EXPECT_EQ(s.error().text(), "unknown archive type: " + archive);
    EXPECT_EQ(sys::TypeOf(dest_).value(), FileType::kDirectory);
  }

  const std::string blocker = Put("blocker", "a file");
  Status s = Archive(Put("b.tar.gz", tar), path::Join({blocker, "out"}));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text().rfind("mkdir ", 0), 0u) << s.error().text();
}

TEST_F(ExtractTest, ZipDirectoriesFilesAndModesFollowTheCreatorSystem) {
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
  EXPECT_EQ(Type("link"), FileType::kFile);
  EXPECT_EQ(Read("link"), "target/path");
  EXPECT_TRUE(ReadOnly("dos_ro"));
  EXPECT_FALSE(ReadOnly("dos_rw"));
  EXPECT_TRUE(ReadOnly("other"));
  EXPECT_TRUE(ReadOnly("u444"));
  EXPECT_FALSE(ReadOnly("u644"));
  EXPECT_EQ(Perms("suid") & fs::perms::set_uid, fs::perms::none);
  EXPECT_EQ(Read("deflated"), std::string(100000, 'd'));
  EXPECT_EQ(Read("empty"), "");
}

TEST_F(ExtractTest, ZipEntryThatEscapesEndsTheCall) {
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
  EXPECT_EQ(Type("d/e"), FileType::kDirectory);
  EXPECT_EQ(Type("d/e/f"), FileType::kNone);

  ASSERT_TRUE(sys::RemoveAll(dest_).ok());
  s = UnZip({{.name = "f", .data = "hello", .crc = 1234}, {.name = "after", .data = "a"}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(Read("f"), "hello");
  EXPECT_EQ(Type("after"), FileType::kNone);

  EXPECT_FALSE(Zip(Put("not.zip", "plain text"), dest_).ok());
}

TEST_F(ExtractTest, ZipSixtyFour) {
  Status s = UnZip({{.name = "big", .data = "sixty-four", .method = 8, .zip64 = true},
                    {.name = "small", .data = "s", .descriptor = true}},
                   {.zip64_end = true});
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(Read("big"), "sixty-four");
  EXPECT_EQ(Read("small"), "s");
}

TEST_F(ExtractTest, ReadOnlyTreesFromAnEarlierRunCanBeRemoved) {
  TarBuilder b;
  b.File("rodir/f", "f", 0444).File("rodir/sub/g", "g", 0444).Dir("rodir/sub", 0555)
      .Dir("rodir", 0555).File("top", "t", 0444).End();
  Status s = UnTar(b);
  ASSERT_TRUE(s.ok()) << s.error().text();
  ASSERT_TRUE(UnZip({{.name = "zipped/ro", .data = "z", .creator_system = 0,
                      .external_attributes = 0x01}}).ok());
  EXPECT_TRUE(ReadOnly("rodir/f"));
  Status removed = sys::RemoveAll(dest_);
  ASSERT_TRUE(removed.ok()) << removed.error().text();
  EXPECT_EQ(sys::TypeOf(dest_).value(), FileType::kNone);
}

}  // namespace
}  // namespace velk::extract
