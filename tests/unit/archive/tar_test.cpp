/*
 * Builds tar archives in memory and checks what TarReader makes of them: header dialects, extended
 * headers, sparse files, the ways an archive may end, and damaged input. Walk is the common path:
 * it calls Next until there is no entry, drains each one with Read unless told not to, and returns
 * either the whole list or the first error. Archives usually carry a further entry behind the
 * interesting one, because a reader that miscounts data or padding would take the wrong bytes for
 * the next header. The last tests put a gzip stream underneath.
 */
#include "archive/tar.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "archive/gzip.h"
#include "support/archive_builder.h"

namespace velk::archive {
namespace {

using test::StringSource;
using test::TarBuilder;
using test::TarHeader;
using T = TarType;

// The part of an entry that tests compare, together with its data. An entry's size is not kept,
// since Walk checks it against the bytes read.
struct Seen {
  TarType type;
  std::string name, link_name, data;
  int64_t mode = 0;
  bool operator==(const Seen&) const = default;
};

// Lets googletest print entries when a comparison fails. The mode counts in the comparison but is
// not printed, so two entries that look alike here may differ in it.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << static_cast<int>(s.type) << " " << s.name << " -> " << s.link_name
            << " [" << s.data << "]}";
}

// Every entry with the data read in full (for 'g' too), or the first error.
Result<std::vector<Seen>> Walk(ByteSource& src, bool read_data = true,
                               TarEnd end = TarEnd::kArchive) {
  // `end` says what may stand at the end of the stream: kArchive takes a stream that merely stops
  // after the data, kSegment insists on complete padding.
  TarReader reader(src, end);
  std::vector<Seen> out;
  for (;;) {
    // An error drops the entries collected so far; callers get the list or the error, not both.
    VELK_ASSIGN_OR_RETURN(auto entry, reader.Next());
    if (!entry) return out;
    Seen s{entry->type, entry->name, entry->link_name, "", entry->mode};
    // When the data is left alone, the following Next has to skip it and its padding.
    if (read_data) {
      char buf[7];  // small on purpose: reads cross block boundaries
      for (;;) {
        VELK_ASSIGN_OR_RETURN(size_t n, reader.Read(buf));
        // Zero bytes mark the end of this entry's data, not of the archive.
        if (n == 0) break;
        s.data.append(buf, n);
      }
      // `size` is the number of bytes Read delivers. For a restored sparse file that is the full
      // size with holes, not what the archive stores.
      EXPECT_EQ(static_cast<int64_t>(s.data.size()), entry->size) << entry->name;
    }
    out.push_back(std::move(s));
  }
}

Result<std::vector<Seen>> WalkBytes(std::string bytes, size_t chunk = SIZE_MAX) {
  StringSource src(std::move(bytes), chunk);
  return Walk(src);
}

// The first header of `tar` with `text` over the field at `offset`, summed
// again so that only the field itself is wrong.
std::string WithField(std::string tar, size_t offset, std::string_view text) {
  // Overwrites in place, so `text` must fit its field. The callers use offset 100 for the mode and
  // 136 for the modification time; the 11 bytes written at 136 end at 147, just before the
  // checksum.
  tar.replace(offset, text.size(), text);
  // By the tar format, the checksum field at 148 counts as eight spaces while the header is
  // summed.
  std::memset(tar.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(tar[i]);
  char field[8];
  // Six octal digits are enough: 512 bytes of 255 sum to 130560, or 377000 in octal. The seventh
  // byte copied is the NUL, and the eighth stays the space set above.
  snprintf(field, sizeof field, "%06o", sum);
  std::memcpy(tar.data() + 148, field, 7);
  return tar;
}

TEST(Tar, ReadsEveryHeaderFlavor) {
  // 159 bytes, and the link target below has 127; both are over the 100 bytes of their header
  // fields and need a GNU long-name record.
  std::string long_name = "deep/" + std::string(150, 'n') + ".txt";
  std::string long_link = "target/" + std::string(120, 't');
  // Some old writers summed header bytes as signed chars. The two bytes of the accented letter are
  // above 0x7f and count 256 less each, so this checksum is 512 lower than the usual one, and the
  // reader has to accept either.
  TarHeader signed_sum{.name = "caf\xc3\xa9.txt", .checksum_style = TarHeader::Checksum::kSigned};
  TarBuilder t;
  // Long-name and 'x' records come before the entry they describe and replace its own name or
  // link, hence "ignored" and "short". They hold for one entry only: "after-pax" keeps its own
  // name. The old format has no directory type, so "data/" is told by its slash.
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
  // Long-name and 'x' records do not show up as entries. A global 'g' header does, with its raw
  // record as data, and leaves the interpretation to the caller.
  std::vector<Seen> want = {
      {T::kFile, "a/b/c.txt", "", "ustar", 0644},
      {T::kFile, "gnu.txt", "", "gnu", 0644},
      {T::kDirectory, "data/", "", "", 0755},
      {T::kFile, "data/f", "", "old", 0644},
      {T::kFile, long_name, "", "L", 0644},
      {T::kSymlink, "ln", long_link, "", 0777},
      {T::kFile, "pax/name.txt", "unused", "pax", 0644},
      {T::kFile, "after-pax", "", "own name", 0644},
      {T::kGlobalHeader, "PaxHeader", "", test::PaxRecord("comment", "global"), 0644},
      {T::kFile, "big", "", "base-256", 0644},
      {T::kFile, "caf\xc3\xa9.txt", "", "signed", 0644},
      {T::kDirectory, "dir/", "", "", 0700},
  };
  EXPECT_EQ(*seen, want);
}

TEST(Tar, PaxSizeOverridesTheHeaderAndLinkTypesCarryNoData) {
  TarBuilder t;
  // The header says size 0 although five bytes follow, and only the extended header has the true
  // size. A reader that went by the header would take "hello" for the next header. The last
  // argument keeps the size field as given instead of deriving it from the data.
  t.Pax({{"size", "5"}})
      .Entry({.name = "sized", .size = 0}, "hello", /*keep_size=*/true)
      // A size on a link or directory is not data: the next header follows.
      .Entry({.name = "hard", .type = '1', .link_name = "sized", .size = 1000}, "", true)
      .Entry({.name = "d/", .type = '5', .size = 512}, "", true)
      .File("last", "x")
      .End();
  auto seen = WalkBytes(t.bytes());
  ASSERT_TRUE(seen.ok()) << seen.error().text();
  // Skipping the link's 1000 bytes or the directory's 512 would jump over the headers behind them,
  // and entries would be missing.
  ASSERT_EQ(seen->size(), 4u);
  EXPECT_EQ((*seen)[0].data, "hello");
  // The link comes out with its target and no data, though its header claims 1000 bytes.
  EXPECT_EQ((*seen)[1], (Seen{T::kHardLink, "hard", "sized", "", 0644}));
  EXPECT_EQ((*seen)[3].data, "x");
}

TEST(Tar, ModificationTimeFromPaxOrTheHeader) {
  // Seconds are rounded down and nanoseconds count forward from there, so -1.25 becomes -2 s and
  // 750000000 ns. In 12.0000000019 the first nine decimals make 1 ns and the tenth is cut off, not
  // rounded.
  struct Case {
    std::optional<std::string> pax;  // the "mtime" record, if any
    std::optional<UnixTime> want;
  };
  const UnixTime header{1700000000, 0};
  const Case cases[] = {
      {std::nullopt, header},
      {"1700000000.5", UnixTime{1700000000, 500000000}},
      {"1234567890.123456789", UnixTime{1234567890, 123456789}},
      {"12.0000000019", UnixTime{12, 1}},  // beyond nanoseconds: dropped
      {"-1.25", UnixTime{-2, 750000000}},
      {"-7", UnixTime{-7, 0}},
      {"86400", UnixTime{86400, 0}},
      // An empty or unreadable record leaves the header's field to count.
      {"", header},
      {"12.", header},
      {"1.2.3", header},
      {"soon", header},
      {"99999999999999999999", header},
  };
  for (const Case& c : cases) {
    TarBuilder t;
    // No record and an empty record are different inputs with the same outcome: the header's time
    // is used.
    if (c.pax) t.Pax({{"mtime", *c.pax}});
    t.Entry({.name = "f", .mtime = header.seconds}, "x").End();
    StringSource src(t.bytes());
    TarReader reader(src);
    auto entry = reader.Next();
    ASSERT_TRUE(entry.ok() && entry->has_value()) << c.pax.value_or("-");
    EXPECT_EQ((*entry)->mtime, c.want) << c.pax.value_or("-");
  }

  // A header field that cannot be read gives no time, and no error.
  StringSource src(WithField(TarBuilder().File("m", "").End().bytes(), 136, "not a time!"));
  TarReader reader(src);
  auto entry = reader.Next();
  ASSERT_TRUE(entry.ok() && entry->has_value()) << (entry.ok() ? "" : entry.error().text());
  // A modification time is optional, so an unreadable one becomes nullopt. A broken mode, tested
  // further down, fails the archive instead.
  EXPECT_EQ((*entry)->mtime, std::nullopt);
}

TEST(Tar, UnreadDataIsSkippedAndShortReadsAreFine) {
  // 70000 bytes take 137 blocks, so 144 bytes of padding have to be skipped along with the data.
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
  // Larger than the entry, so the read must be limited by the entry and not by the buffer.
  std::string out(100000, '\0');
  auto n = reader.Read(out);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, big.size());
  // Header plus data, 70512 bytes: the padding is left for the next call of Next.
  EXPECT_EQ(src.position(), 512 + big.size());
}

// Each way an archive may end: the entries before the end, and how far into
// the stream the reader went (nothing after the end may be read).
TEST(Tar, EndOfArchive) {
  // A header block and one data block, 1024 bytes; the five data bytes end at 517.
  std::string one = TarBuilder().File("a", "12345").bytes();  // padded
  const std::string garbage = "trailing bytes that are not looked at";
  // `stops_at` is the position of the source after the walk. Two zero blocks stop the reader at
  // 1024 + 1024 = 2048 with the garbage untouched, and in the other cases the stream is used up.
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
    // An archive without its zero blocks, or cut in its padding, is complete as far as entries go
    // and must not be an error.
    EXPECT_EQ(seen->size(), c.bytes.empty() ? 0u : 1u);
    EXPECT_EQ(src.position(), c.stops_at);
  }
  // Asking again after the end reads nothing more either.
  StringSource src(TarBuilder().Raw(one).End().Raw(garbage).bytes());
  TarReader reader(src);
  ASSERT_TRUE(reader.Next().ok());
  // Twice, because the end has to be remembered: another attempt to read a header would run into
  // the garbage.
  for (int i = 0; i < 2; ++i) {
    auto next = reader.Next();
    ASSERT_TRUE(next.ok());
    EXPECT_FALSE(*next);
  }
  char buf[10];
  // With no current entry left, Read reports no data rather than an error.
  EXPECT_EQ(reader.Read(buf).value(), 0u);
  EXPECT_EQ(src.position(), 512u * 4);
}

// A segment of an indexed archive ends between two entries: only a cut
// one fails, and no more strictly than a whole tar would.
TEST(Tar, SegmentEnds) {
  // 1024 bytes; the archive below adds a header and 600 bytes of data padded to 1024, which makes
  // 2560. Cutting 100 bytes off its end therefore lands in the 424 bytes of padding.
  const std::string one = TarBuilder().File("a", "12345").bytes();  // padded
  const std::string two = TarBuilder().Raw(one).File("b", std::string(600, 'b')).bytes();
  // A record that announces an entry, with no entry behind it. A segment ending here was cut, even
  // though the last block is complete.
  TarBuilder pax_alone;
  pax_alone.Pax({{"path", "p"}});
  // An empty `kind` means the segment ends well, and only then does `entries` count. The cases at
  // 517 bytes and inside the padding pass in the test above and fail here, because a segment's end
  // must fall on a block boundary.
  struct Case {
    const char* what;
    std::string bytes;
    size_t entries;  // when it ends well
    std::optional<ErrorKind> kind;
  } cases[] = {
      {"between two entries", two, 2, std::nullopt},
      {"empty", "", 0, std::nullopt},
      {"with the end blocks", TarBuilder().Raw(one).End().bytes(), 1, std::nullopt},
      {"after a single end block", TarBuilder().Raw(one).ZeroBlocks(1).bytes(), 1, std::nullopt},
      {"right after the data", one.substr(0, 517), 0, ErrorKind::kUnexpectedEnd},
      {"inside the padding", two.substr(0, two.size() - 100), 0, ErrorKind::kUnexpectedEnd},
      {"inside a header", two.substr(0, 512 + 512 + 100), 0, ErrorKind::kUnexpectedEnd},
      {"inside data", two.substr(0, 512 + 512 + 512 + 100), 0, ErrorKind::kUnexpectedEnd},
      {"after an extended header", pax_alone.bytes(), 0, ErrorKind::kUnexpectedEnd},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reads of 100 bytes split every 512-byte block, so a short read must not be mistaken for the
    // end.
    StringSource src(c.bytes, 100);
    // The data is not read, so the cuts must be noticed while skipping.
    auto seen = Walk(src, /*read_data=*/false, TarEnd::kSegment);
    if (c.kind) {
      ASSERT_FALSE(seen.ok());
      EXPECT_EQ(seen.error().kind(), *c.kind);
      continue;
    }
    ASSERT_TRUE(seen.ok()) << seen.error().text();
    EXPECT_EQ(seen->size(), c.entries);
  }
}

TEST(Tar, Errors) {
  // 512 bytes of header and 1024 of padded data, so 1536 is where the next header starts, and 512
  // + 599 is one byte short of the data.
  std::string one = TarBuilder().File("a", std::string(600, 'a')).bytes();
  // The checksum is set by hand instead of being computed from the header.
  std::string bad_sum = test::TarHeaderBlock({.name = "x", .checksum = 1234});
  TarBuilder pax_alone;
  pax_alone.Pax({{"path", "p"}});
  // The record "9 a=b\n" claims nine bytes but has six. The path with a NUL has its length, 11,
  // given so that the literal does not end early. The long-name record declares 2 MiB without any
  // data, and is refused for its size, not for the missing bytes, so the limit is applied before
  // reading.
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
  // Several of these archives start with a good entry, and the walk still returns only the error.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto seen = WalkBytes(c.bytes);
    ASSERT_FALSE(seen.ok());
    EXPECT_EQ(seen.error().text(), c.text);
    EXPECT_EQ(seen.error().kind(), c.kind);
  }
}

using SparseMap = std::vector<std::pair<int64_t, int64_t>>;

// The stored bytes of a sparse file (its segments' data, back to back) and
// the whole file with zeros in the holes.
struct SparseFile {
  std::string stored, whole;
};

// The segments must lie within `size`. A segment of length 0 adds nothing to either string.
SparseFile MakeSparse(const SparseMap& map, int64_t size) {
  SparseFile f;
  f.whole.assign(static_cast<size_t>(size), '\0');
  for (const auto& [offset, length] : map) {
    for (int64_t i = 0; i < length; ++i) {
      // The letter depends on the position in the file, so data put at a wrong offset shows up.
      // Offset 5000 gives 5000 % 26 = 8, an 'i', whichever place it has in the stored bytes.
      char c = static_cast<char>('a' + (offset + i) % 26);
      f.whole[static_cast<size_t>(offset + i)] = c;
      f.stored += c;
    }
  }
  return f;
}

// Offsets and lengths in one comma-separated list: {0, 1024} and {5000, 1} become "0,1024,5000,1",
// and an empty map gives an empty string.
std::string MapText(const SparseMap& map) {
  std::string s;
  for (const auto& [offset, length] : map) {
    s += (s.empty() ? "" : ",") + std::to_string(offset) + "," + std::to_string(length);
  }
  return s;
}

// Format 1.0: the map at the start of the data, padded to whole blocks.
std::string MapInData(const SparseMap& map) {
  // The number of segments, then the offset and length of each, one number to a line.
  std::string s = std::to_string(map.size()) + "\n";
  for (const auto& [offset, length] : map) {
    s += std::to_string(offset) + "\n" + std::to_string(length) + "\n";
  }
  // Rounded up to whole blocks: an empty map is "0\n", and its 2 bytes become 512. The file's own
  // data starts right after this padding.
  s.resize((s.size() + 511) / 512 * 512, '\0');
  return s;
}

// Every GNU sparse flavor gives the whole file, holes as zeros, and the
// entries after it are the ones that follow it in the archive.
TEST(Tar, SparseFilesAreRestoredInEveryGnuFormat) {
  SparseMap many;  // enough for two extension blocks in the old format
  // Lengths of 0, 512 and 1024, whole blocks, since a segment may not end inside a block when more
  // data follows. Only the last one added below, of 7 bytes, does. The old header has room for 4
  // of the 31 segments and an extension block for 21, so the other 27 need two.
  for (int i = 0; i < 30; ++i) many.push_back({i * 2000 + 100, 512 * (i % 3)});
  many.push_back({70000, 7});
  const std::vector<std::pair<SparseMap, int64_t>> files = {
      {{{0, 1024}, {5000, 1}, {6000, 0}}, 6000},  // ends in a hole
      {many, 80000},
      {{}, 1234},        // all hole
      {{{0, 10}}, 10},   // no hole at all
      {{}, 0},
  };
  // One file in four encodings, expected to come out the same from all of them.
  for (const auto& [map, size] : files) {
    SCOPED_TRACE(MapText(map));
    const SparseFile f = MakeSparse(map, size);
    const std::string in_data = MapInData(map);
    const std::string pairs_text = MapText(map);
    // A list rather than a map, because format 0.0 repeats the same two keys for each segment and
    // their order carries the meaning.
    std::vector<std::pair<std::string, std::string>> pairs00 = {
        {"GNU.sparse.size", std::to_string(size)},
        {"GNU.sparse.numblocks", std::to_string(map.size())}};
    for (const auto& [offset, length] : map) {
      pairs00.push_back({"GNU.sparse.offset", std::to_string(offset)});
      pairs00.push_back({"GNU.sparse.numbytes", std::to_string(length)});
    }
    struct Flavor {
      const char* what;
      TarBuilder tar;
    };
    std::vector<Flavor> flavors;
    flavors.push_back({"old GNU", TarBuilder().GnuSparse("s.bin", map, size, f.stored)});
    flavors.push_back({"PAX 0.0", TarBuilder().Pax(pairs00).File("s.bin", f.stored)});
    flavors.push_back({"PAX 0.1", TarBuilder()
                                      .Pax({{"GNU.sparse.size", std::to_string(size)},
                                            {"GNU.sparse.numblocks", std::to_string(map.size())},
                                            {"GNU.sparse.map", pairs_text}})
                                      .File("s.bin", f.stored)});
    // Here the header's name is only a placeholder and the real one is in the record. The map
    // takes up part of the entry's stored data and must not appear in what Read returns.
    flavors.push_back({"PAX 1.0", TarBuilder()
                                      .Pax({{"GNU.sparse.major", "1"},
                                            {"GNU.sparse.minor", "0"},
                                            {"GNU.sparse.name", "s.bin"},
                                            {"GNU.sparse.realsize", std::to_string(size)}})
                                      .File("GNUSparseFile.42/s.bin", in_data + f.stored)});
    for (Flavor& flavor : flavors) {
      SCOPED_TRACE(flavor.what);
      // The entry behind the sparse file shows whether the reader went on by the stored size and
      // not by the restored one.
      flavor.tar.File("after", "next entry").End();
      for (size_t chunk : {size_t{1}, SIZE_MAX}) {
        auto seen = WalkBytes(flavor.tar.bytes(), chunk);
        ASSERT_TRUE(seen.ok()) << seen.error().text();
        ASSERT_EQ(seen->size(), 2u);
        EXPECT_EQ((*seen)[0].type, T::kFile);
        EXPECT_EQ((*seen)[0].name, "s.bin");
        // Compared as a bool, to keep up to 80000 bytes out of the failure message.
        EXPECT_TRUE((*seen)[0].data == f.whole);
        EXPECT_EQ((*seen)[1], (Seen{T::kFile, "after", "", "next entry", 0644}));
      }
      // Skipped unread, the entry still leaves the reader in step.
      StringSource src(flavor.tar.bytes());
      // Without a Read, the skip must cover the stored bytes alone, including a map that sits in
      // front of them.
      auto skipped = Walk(src, /*read_data=*/false);
      ASSERT_TRUE(skipped.ok()) << skipped.error().text();
      ASSERT_EQ(skipped->size(), 2u);
      EXPECT_EQ((*skipped)[1].name, "after");
    }
  }
}

TEST(Tar, SparseFormatsThatCannotBeRestored) {
  // A version this reader does not know: reported as such under its real
  // name, and the next entry is read in step.
  auto unknown = WalkBytes(TarBuilder()
                               .Pax({{"GNU.sparse.major", "2"}, {"GNU.sparse.minor", "0"},
                                     {"GNU.sparse.name", "real.bin"}})
                               .File("GNUSparseFile.1/real.bin", std::string(700, 'm'))
                               .File("after", "a")
                               .End()
                               .bytes());
  ASSERT_TRUE(unknown.ok()) << unknown.error().text();
  ASSERT_EQ(unknown->size(), 2u);
  // Not an error: the caller learns that the content cannot be restored and decides what to do
  // with the entry.
  EXPECT_EQ((*unknown)[0].type, T::kUnknownSparse);
  EXPECT_EQ((*unknown)[0].name, "real.bin");
  EXPECT_EQ((*unknown)[1].name, "after");

  // 100 stored bytes, which a valid map has to account for exactly.
  const std::string stored(100, 's');
  // All three values are text, so that malformed numbers can be passed too.
  auto pax01 = [&](std::string size, std::string count, std::string map) {
    return TarBuilder()
        .Pax({{"GNU.sparse.size", size}, {"GNU.sparse.numblocks", count}, {"GNU.sparse.map", map}})
        .File("f", stored)
        .End()
        .bytes();
  };
  // Type 'S' is a GNU extension, and without the GNU magic the header has no sparse fields to read
  // the map from.
  TarHeader ustar_s{.name = "s", .type = 'S'};
  // In "0,60,50,40" the lengths add up to the 100 stored bytes, and only the overlap is wrong,
  // since the first segment ends at 60 and the second starts at 50. "0,99" leaves one stored byte
  // without a place, and "50,100" ends at 150 in a file of 100. The 1.0 map promises three
  // segments, six numbers, but its data ends after two.
  struct Case {
    const char* what;
    std::string bytes;
    const char* text;
  } cases[] = {
      {"segments overlap", pax01("500", "2", "0,60,50,40"), "tar: invalid sparse map"},
      // GNU tar would look for the second segment's data a block further on.
      {"segment ends inside a block before another", pax01("500", "3", "0,60,100,40,200,0"),
       "tar: invalid sparse map"},
      {"segment beyond the size", pax01("100", "1", "50,100"), "tar: invalid sparse map"},
      {"map misses stored data", pax01("500", "1", "0,99"), "tar: invalid sparse map"},
      {"count disagrees with the map", pax01("500", "2", "0,100"), "tar: invalid sparse map"},
      {"not a number", pax01("500", "1", "0,1e2"), "tar: invalid sparse map"},
      {"negative", pax01("500", "1", "-1,100"), "tar: invalid sparse map"},
      {"signed zero", pax01("500", "1", "-0,100"), "tar: invalid sparse map"},
      {"too many segments", pax01("500", "99999999", "0,100"), "tar: sparse map too large"},
      {"old GNU map misses stored data",
       TarBuilder().GnuSparse("g", {{0, 10}}, 100, stored).bytes(), "tar: invalid sparse map"},
      {"old GNU type without a GNU header", TarBuilder().Entry(ustar_s, stored).bytes(),
       "tar: sparse entry without a GNU header"},
      {"1.0 map longer than the data",
       TarBuilder()
           .Pax({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}})
           .File("f", "3\n0\n1\n")
           .bytes(),
       "tar: invalid sparse map"},
      {"sparse link",
       TarBuilder().Pax({{"GNU.sparse.map", "0,1"}, {"GNU.sparse.numblocks", "1"}})
           .HardLink("l", "f")
           .bytes(),
       "tar: sparse map on an entry without data"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The data is read as well, so the refusal may come from Next or from Read.
    auto seen = WalkBytes(c.bytes);
    ASSERT_FALSE(seen.ok());
    EXPECT_EQ(seen.error().text(), c.text);
    EXPECT_EQ(seen.error().kind(), ErrorKind::kFormat);
  }
  // An extension block cut off by the end of the stream.
  SparseMap many;
  // Ten segments are more than the four in the header, so an extension block follows from byte 512
  // to 1024.
  for (int i = 0; i < 10; ++i) many.push_back({i * 10, 1});
  std::string cut = TarBuilder().GnuSparse("g", many, 100, std::string(10, 'x')).bytes();
  // Byte 700 is inside that extension block.
  auto seen = WalkBytes(cut.substr(0, 700));
  ASSERT_FALSE(seen.ok());
  EXPECT_EQ(seen.error().kind(), ErrorKind::kUnexpectedEnd);
}

TEST(Tar, BadNumericFieldWithValidChecksum) {
  // The 'z' is no octal digit. WithField sums the header again, so the reader gets past the
  // checksum and the error names the field.
  auto seen = WalkBytes(WithField(TarBuilder().File("m", "").bytes(), 100, "07z7777"));
  ASSERT_FALSE(seen.ok());
  EXPECT_EQ(seen.error().text(), "tar: invalid mode field");
  EXPECT_EQ(seen.error().kind(), ErrorKind::kFormat);
}

TEST(Tar, ErrorsStickAndSourceErrorsPassUnchanged) {
  TarBuilder t;
  t.File("a", std::string(5000, 'a')).End();
  // The header ends at 512 and the data at 5512, so the source fails within the data.
  StringSource src(t.bytes(), SIZE_MAX, /*fail_at=*/3000);
  TarReader reader(src);
  ASSERT_TRUE(reader.Next().ok());
  // Big enough for the whole entry, so a single Read runs into the failure.
  std::string buf(8192, '\0');
  auto n = reader.Read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(), "source: read failed");
  // After an error the reader must repeat it. Trying to skip to the next header from an unknown
  // position would give entries made of file data.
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
  // Not a gzip header, so the decompressor would refuse it if it read that far.
  gz += "junk after the member";
  StringSource file(gz, 100);
  auto stream = OpenGzip(file);
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  // The walk stops at the second zero block, the last bytes of the member's data, and so does not
  // ask the gzip stream for more, which is when the bad CRC would surface.
  auto seen = Walk(**stream);
  ASSERT_TRUE(seen.ok()) << seen.error().text();
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0].data, "content");
}

TEST(TarGz, MembersBackToBackAndATruncatedStream) {
  std::string tar = TarBuilder().File("a", std::string(3000, 'x')).File("b", "bee").End().bytes();
  // The cuts at 700 and 2700 both fall inside the data of "a", which runs from 512 to 3512, so the
  // tar reader must not notice where one member ends and the next begins.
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
  // Level 0 stores the tar as it is, so 1500 bytes of gzip hold the tar header and about a third
  // of the data of "a".
  StringSource cut(gz.substr(0, 1500));
  auto s2 = OpenGzip(cut);
  // The gzip header is whole, so the open succeeds and the cut is found only while the tar is
  // read.
  ASSERT_TRUE(s2.ok());
  auto bad = Walk(**s2);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::kUnexpectedEnd);
}

}  // namespace
}  // namespace velk::archive
