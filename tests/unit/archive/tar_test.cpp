#include "archive/tar.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "archive/gzip.h"
#include "support/archive_builder.h"

namespace velk::archive {
namespace {

using test::StringSource;
using test::TarBuilder;
using test::TarHeader;

struct Seen {
  char type;
  std::string name, link_name, data;
  int64_t mode = 0;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{'" << (s.type ? s.type : '0') << "' " << s.name << " -> " << s.link_name
            << " [" << s.data << "]}";
}

// Every entry with the data read in full (for 'g' too), or the first error.
Result<std::vector<Seen>> Walk(ByteSource& src, bool read_data = true) {
  TarReader reader(src);
  std::vector<Seen> out;
  for (;;) {
    VELK_ASSIGN_OR_RETURN(auto entry, reader.Next());
    if (!entry) return out;
    Seen s{entry->type, entry->name, entry->link_name, "", entry->mode};
    if (read_data) {
      char buf[7];  // small on purpose: reads cross block boundaries
      for (;;) {
        VELK_ASSIGN_OR_RETURN(size_t n, reader.Read(buf));
        if (n == 0) break;
        s.data.append(buf, n);
      }
      EXPECT_EQ(static_cast<int64_t>(s.data.size()), entry->size) << entry->name;
    }
    out.push_back(std::move(s));
  }
}

Result<std::vector<Seen>> WalkBytes(std::string bytes, size_t chunk = SIZE_MAX) {
  StringSource src(std::move(bytes), chunk);
  return Walk(src);
}

TEST(Tar, ReadsEveryHeaderFlavor) {
  std::string long_name = "deep/" + std::string(150, 'n') + ".txt";
  std::string long_link = "target/" + std::string(120, 't');
  TarHeader signed_sum{.name = "caf\xc3\xa9.txt", .checksum_style = TarHeader::Checksum::kSigned};
  TarBuilder t;
  t.Entry({.name = "c.txt", .prefix = "a/b"}, "ustar")
      // GNU headers keep other data where ustar has its prefix.
      .Entry({.name = "gnu.txt", .prefix = "junk", .magic = TarHeader::Magic::kGnu}, "gnu")
      .Entry({.name = "data/", .type = '\0', .mode = 0755, .magic = TarHeader::Magic::kOld})
      .Entry({.name = "data/f", .type = '\0', .magic = TarHeader::Magic::kOld}, "old")
      .GnuLong('L', long_name)
      .File("ignored", "L")
      .GnuLong('K', long_link)
      .Symlink("ln", "ignored")
      .Pax({{"path", "pax/name.txt"}, {"linkpath", "unused"}, {"mtime", "1.5"}})
      .File("short", "pax")
      .File("after-pax", "own name")
      .Pax({{"comment", "global"}}, 'g')
      .Entry({.name = "big", .size_base256 = true}, "base-256")
      .Entry(signed_sum, "signed")
      .Dir("dir/", 0700)
      .End();
  auto seen = WalkBytes(t.bytes());
  ASSERT_TRUE(seen.ok()) << seen.error().text();
  std::vector<Seen> want = {
      {'0', "a/b/c.txt", "", "ustar", 0644},
      {'0', "gnu.txt", "", "gnu", 0644},
      {'5', "data/", "", "", 0755},
      {'0', "data/f", "", "old", 0644},
      {'0', long_name, "", "L", 0644},
      {'2', "ln", long_link, "", 0777},
      {'0', "pax/name.txt", "unused", "pax", 0644},
      {'0', "after-pax", "", "own name", 0644},
      {'g', "PaxHeader", "", test::PaxRecord("comment", "global"), 0644},
      {'0', "big", "", "base-256", 0644},
      {'0', "caf\xc3\xa9.txt", "", "signed", 0644},
      {'5', "dir/", "", "", 0700},
  };
  EXPECT_EQ(*seen, want);
}

TEST(Tar, PaxSizeOverridesTheHeaderAndLinkTypesCarryNoData) {
  TarBuilder t;
  t.Pax({{"size", "5"}})
      .Entry({.name = "sized", .size = 0}, "hello", /*keep_size=*/true)
      // A size on a link or directory is not data: the next header follows.
      .Entry({.name = "hard", .type = '1', .link_name = "sized", .size = 1000}, "", true)
      .Entry({.name = "d/", .type = '5', .size = 512}, "", true)
      .File("last", "x")
      .End();
  auto seen = WalkBytes(t.bytes());
  ASSERT_TRUE(seen.ok()) << seen.error().text();
  ASSERT_EQ(seen->size(), 4u);
  EXPECT_EQ((*seen)[0].data, "hello");
  EXPECT_EQ((*seen)[1], (Seen{'1', "hard", "sized", "", 0644}));
  EXPECT_EQ((*seen)[3].data, "x");
}

TEST(Tar, UnreadDataIsSkippedAndShortReadsAreFine) {
  std::string big(70000, 'b');
  TarBuilder t;
  t.File("big", big).File("small", "s").End();
  for (size_t chunk : {size_t{1}, size_t{333}, SIZE_MAX}) {
    StringSource src(t.bytes(), chunk);
    auto seen = Walk(src, /*read_data=*/false);
    ASSERT_TRUE(seen.ok()) << seen.error().text();
    ASSERT_EQ(seen->size(), 2u);
    EXPECT_EQ((*seen)[1].name, "small");
  }
  // A large Read goes to the source as one request for the whole rest.
  StringSource src(t.bytes());
  TarReader reader(src);
  ASSERT_TRUE(reader.Next().ok());
  std::string out(100000, '\0');
  auto n = reader.Read(out);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, big.size());
  EXPECT_EQ(src.position(), 512 + big.size());
}

// Each way an archive may end: the entries before the end, and how far into
// the stream the reader went (nothing after the end may be read).
TEST(Tar, EndOfArchive) {
  std::string one = TarBuilder().File("a", "12345").bytes();  // padded
  const std::string garbage = "trailing bytes that are not looked at";
  struct Case {
    const char* what;
    std::string bytes;
    size_t stops_at;
  } cases[] = {
      {"two zero blocks", TarBuilder().Raw(one).End().Raw(garbage).bytes(), 512 * 4},
      {"right after the data", one.substr(0, 517), 517},
      {"inside the padding", one.substr(0, 700), 700},
      {"after the padding", one, 1024},
      {"after a single zero block", TarBuilder().Raw(one).ZeroBlocks(1).bytes(), 1536},
      {"inside the second zero block",
       TarBuilder().Raw(one).ZeroBlocks(1).Raw(std::string(100, '\0')).bytes(), 1636},
      {"empty stream", "", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    StringSource src(c.bytes);
    auto seen = Walk(src);
    ASSERT_TRUE(seen.ok()) << seen.error().text();
    EXPECT_EQ(seen->size(), c.bytes.empty() ? 0u : 1u);
    EXPECT_EQ(src.position(), c.stops_at);
  }
  // Asking again after the end reads nothing more either.
  StringSource src(TarBuilder().Raw(one).End().Raw(garbage).bytes());
  TarReader reader(src);
  ASSERT_TRUE(reader.Next().ok());
  for (int i = 0; i < 2; ++i) {
    auto next = reader.Next();
    ASSERT_TRUE(next.ok());
    EXPECT_FALSE(*next);
  }
  char buf[10];
  EXPECT_EQ(reader.Read(buf).value(), 0u);
  EXPECT_EQ(src.position(), 512u * 4);
}

TEST(Tar, Errors) {
  std::string one = TarBuilder().File("a", std::string(600, 'a')).bytes();
  std::string bad_sum = test::TarHeaderBlock({.name = "x", .checksum = 1234});
  TarBuilder pax_alone;
  pax_alone.Pax({{"path", "p"}});
  struct Case {
    const char* what;
    std::string bytes;
    ErrorKind kind;
    const char* text;
  } cases[] = {
      {"bad checksum", TarBuilder().File("ok", "").Raw(bad_sum).bytes(), ErrorKind::kFormat,
       "tar: invalid header checksum"},
      {"a header after one zero block",
       TarBuilder().File("ok", "").ZeroBlocks(1).File("late", "").bytes(), ErrorKind::kFormat,
       "tar: invalid header after an end-of-archive block"},
      {"inside a header", TarBuilder().Raw(one).File("b", "").bytes().substr(0, 1536 + 300),
       ErrorKind::kUnexpectedEnd, "tar: unexpected end of data"},
      {"inside data", one.substr(0, 512 + 599), ErrorKind::kUnexpectedEnd,
       "tar: unexpected end of data"},
      {"inside a long-name record", TarBuilder().GnuLong('L', "name").bytes().substr(0, 600),
       ErrorKind::kUnexpectedEnd, "tar: unexpected end of data"},
      {"extended header then end", TarBuilder(pax_alone).End().bytes(), ErrorKind::kFormat,
       "tar: extended header without an entry"},
      {"extended header then stream end", pax_alone.bytes(), ErrorKind::kUnexpectedEnd,
       "tar: unexpected end of data"},
      {"malformed extended record", TarBuilder().Entry({.name = "p", .type = 'x'}, "9 a=b\n").bytes(),
       ErrorKind::kFormat, "tar: invalid extended header"},
      {"NUL inside an extended path",
       TarBuilder().Pax({{"path", std::string("a/../..\0x/b", 11)}}).File("f", "").bytes(),
       ErrorKind::kFormat, "tar: invalid extended header"},
      {"huge long-name record",
       TarBuilder().Entry({.name = "L", .type = 'L', .size = 2 << 20}, "", true).bytes(),
       ErrorKind::kFormat, "tar: extended header too large"},
      {"negative size",
       TarBuilder().Entry({.name = "n", .size = -5, .size_base256 = true}, "", true).bytes(),
       ErrorKind::kFormat, "tar: invalid size field"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto seen = WalkBytes(c.bytes);
    ASSERT_FALSE(seen.ok());
    EXPECT_EQ(seen.error().text(), c.text);
    EXPECT_EQ(seen.error().kind(), c.kind);
  }
}

TEST(Tar, BadNumericFieldWithValidChecksum) {
  TarBuilder t;
  t.File("m", "");
  std::string b = t.bytes();
  b.replace(100, 7, "07z7777");
  // Re-sum the header so only the field itself is wrong.
  std::memset(b.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(b[i]);
  char field[8];
  snprintf(field, sizeof field, "%06o", sum);
  std::memcpy(b.data() + 148, field, 7);
  auto seen = WalkBytes(b);
  ASSERT_FALSE(seen.ok());
  EXPECT_EQ(seen.error().text(), "tar: invalid mode field");
  EXPECT_EQ(seen.error().kind(), ErrorKind::kFormat);
}

TEST(Tar, ErrorsStickAndSourceErrorsPassUnchanged) {
  TarBuilder t;
  t.File("a", std::string(5000, 'a')).End();
  StringSource src(t.bytes(), SIZE_MAX, /*fail_at=*/3000);
  TarReader reader(src);
  ASSERT_TRUE(reader.Next().ok());
  std::string buf(8192, '\0');
  auto n = reader.Read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(), "source: read failed");
  auto next = reader.Next();
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().text(), "source: read failed");
}

TEST(TarGz, EndsWithoutReadingTheGzipTrailerOrWhatFollows) {
  TarBuilder t;
  t.File("a", "content").End();
  std::string gz = t.gz();
  // A wrong CRC in the trailer and junk behind the member: neither is
  // reached, since the archive ends at its zero blocks.
  gz[gz.size() - 8] ^= 0x55;
  gz += "junk after the member";
  StringSource file(gz, 100);
  auto stream = OpenGzip(file);
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  auto seen = Walk(**stream);
  ASSERT_TRUE(seen.ok()) << seen.error().text();
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0].data, "content");
}

TEST(TarGz, MembersBackToBackAndATruncatedStream) {
  std::string tar = TarBuilder().File("a", std::string(3000, 'x')).File("b", "bee").End().bytes();
  StringSource file(test::GzipMembers({tar.substr(0, 700), tar.substr(700, 2000), tar.substr(2700)}));
  auto stream = OpenGzip(file);
  ASSERT_TRUE(stream.ok());
  auto seen = Walk(**stream);
  ASSERT_TRUE(seen.ok()) << seen.error().text();
  ASSERT_EQ(seen->size(), 2u);
  EXPECT_EQ((*seen)[1].data, "bee");

  // Cut inside the compressed data of the first entry: the decompressor
  // reports the unexpected end.
  std::string gz = test::Gzip(tar, 0);
  StringSource cut(gz.substr(0, 1500));
  auto s2 = OpenGzip(cut);
  ASSERT_TRUE(s2.ok());
  auto bad = Walk(**s2);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::kUnexpectedEnd);
}

}  // namespace
}  // namespace velk::archive
