/*
 * Checks the text form of an archive index in both directions: DecodeTarIndex against hand-written
 * text, and EncodeTarIndex by turning decoded indexes back into the same text. Good is the one
 * valid sample, and WithLine swaps a single line of it, so a refused case has one known difference
 * and a known line number. The format is strict: segments must follow one another without gaps up
 * to the archive's size, entries must name existing segments in rising order, and numbers, digests
 * and escapes have one accepted spelling.
 */
#include "archive/tar_index.h"

#include <gtest/gtest.h>

#include <string>

#include "support/indexed_builder.h"

namespace velk::archive {
namespace {

// 64 hex digits, which decode to 32 bytes of 0xaa.
const std::string kDigest(64, 'a');

// A small index that decodes: two segments, one entry of each kind.
std::string Good() {
  return "velk-archive-index 1\n"
         "size\t300\n"
         "s\t0\t100\t0\t2048\t" +
         kDigest +
         "\n"
         "s\t100\t200\t2048\t4096\t" +
         kDigest +
         "\n"
         "d\t0\t0\t-\tdir\t\n"
         "f\t0\t5\t" +
         kDigest +
         "\tdir/a\\tb\t\n"
         "l\t1\t0\t-\tdir/l\ta\n"
         "h\t1\t0\t-\tdir/h\tdir/a\\tb\n"
         "o\t1\t0\t-\tfifo\t\n";
}

// `good` with its line `line` (1-based) replaced by `text`, or removed when
// `text` is empty.
std::string WithLine(size_t line, const std::string& text) {
  // `line` must be one of the nine lines of the sample. A text of "\n" is not empty, so it does
  // not remove the line but puts two empty ones in its place.
  std::string s = Good();
  size_t start = 0;
  for (size_t i = 1; i < line; ++i) start = s.find('\n', start) + 1;
  // One past the line feed, so the old line goes together with its ending and the lines after it
  // keep their numbers when one line is put in.
  const size_t end = s.find('\n', start) + 1;
  return s.replace(start, end - start, text.empty() ? "" : text + "\n");
}

TEST(TarIndex, DecodesWhatItEncodes) {
  auto index = DecodeTarIndex(Good());
  ASSERT_TRUE(index.ok()) << index.error().text();
  EXPECT_EQ(index->archive_size, 300u);
  ASSERT_EQ(index->segments.size(), 2u);
  EXPECT_EQ(index->segments[1].offset, 100u);
  EXPECT_EQ(index->segments[1].tar_length, 4096u);
  // The last byte of the digest, which shows that all 64 digits were read.
  EXPECT_EQ(index->segments[1].sha256[31], 0xaa);
  ASSERT_EQ(index->entries.size(), 5u);
  // The text holds a backslash and a "t", the decoded path a real tab. The hard link's target
  // below is unescaped in the same way.
  EXPECT_EQ(index->entries[1].path, "dir/a\tb");
  EXPECT_EQ(index->entries[1].size, 5u);
  EXPECT_EQ(index->entries[3].type, IndexedType::kHardLink);
  EXPECT_EQ(index->entries[3].link, "dir/a\tb");
  EXPECT_EQ(index->entries[3].segment, 1u);
  // Byte for byte the input: one index has one text.
  EXPECT_EQ(EncodeTarIndex(*index), Good());
}

// The builder's index, with real digests and every escaped byte, comes back
// from its text as it was.
TEST(TarIndex, RoundTripOfABuiltArchive) {
  // A backslash, a tab, a line feed and a carriage return. Left as they are, the tab would split a
  // field and the line feed a line.
  const std::string odd = "a\\b\tc\nd\re";
  // A limit of one byte asks for the smallest segments, so the index has more than one to carry
  // over.
  const test::IndexedArchive a = test::BuildIndexed(
      {test::DirPart("d"), test::FilePart("d/" + odd, "data"), test::LinkPart('2', "d/l", odd),
       test::FilePart(std::string(300, 'n'), std::string(5000, 'x'))},
      1);
  const std::string text = EncodeTarIndex(a.index);
  auto back = DecodeTarIndex(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  // Comparing the texts covers all the fields at once; the checks below then look at single
  // values, so an error made alike in both directions would still show.
  EXPECT_EQ(EncodeTarIndex(*back), text);
  ASSERT_EQ(back->entries.size(), 4u);
  EXPECT_EQ(back->entries[1].path, "d/" + odd);
  // An entry's digest is that of the file's content, not of its header or its compressed form.
  EXPECT_EQ(back->entries[1].sha256, test::Sha256Of("data"));
  EXPECT_EQ(back->entries[2].link, odd);
  EXPECT_EQ(back->segments.back().sha256, a.index.segments.back().sha256);
}

TEST(TarIndex, Refused) {
  // Valid in itself, so only its position after the entries can be the reason to refuse it.
  const std::string seg2 = "s\t100\t200\t2048\t4096\t" + kDigest;
  struct Case {
    const char* what;
    std::string text;
    const char* error;
  } cases[] = {
      {"empty", "", "line 1: the index ends before the archive's size"},
      {"another version", WithLine(1, "velk-archive-index 2"),
       "line 1: not an archive index of this version"},
      {"no size", "velk-archive-index 1\n", "line 2: the index ends before the archive's size"},
      {"size with a leading zero", WithLine(2, "size\t0300"), "line 2: not the archive's size"},
      {"size with a sign", WithLine(2, "size\t+300"), "line 2: not the archive's size"},
      {"no segment", "velk-archive-index 1\nsize\t0\n",
       "line 3: the index ends before its segments"},
      {"last line without its line feed", Good().substr(0, Good().size() - 1),
       "line 9: the line does not end"},
      {"a carriage return ending a line", WithLine(5, "d\t0\t0\t-\tdir\t\r"),
       "line 5: the link has a bad escape"},
      {"an empty line", WithLine(5, "\n"), "line 5: not a segment or an entry"},
      {"a field too many", WithLine(5, "d\t0\t0\t-\tdir\t\t"), "line 5: not a segment or an entry"},
      {"first segment not at 0", WithLine(3, "s\t1\t99\t0\t2048\t" + kDigest),
       "line 3: the segment starts at 1, not where the one before ends (0)"},
      {"a gap between segments", WithLine(4, "s\t101\t199\t2048\t4096\t" + kDigest),
       "line 4: the segment starts at 101, not where the one before ends (100)"},
      {"a gap in the tar", WithLine(4, "s\t100\t200\t2047\t4096\t" + kDigest),
       "line 4: the segment's tar bytes start at 2047, not where the ones before end (2048)"},
      {"an empty segment", WithLine(4, "s\t100\t0\t2048\t4096\t" + kDigest),
       "line 4: an empty segment"},
      {"past the archive", WithLine(4, "s\t100\t201\t2048\t4096\t" + kDigest),
       "line 4: the segment runs past the end of the archive"},
      {"short of the archive", WithLine(4, "s\t100\t199\t2048\t4096\t" + kDigest),
       "line 4: the segments end at 299, not at the end of the archive (300)"},
      {"tar bytes beyond any size",
       WithLine(4, "s\t100\t200\t2048\t18446744073709551615\t" + kDigest),
       "line 4: the segment's tar bytes end beyond any size"},
      {"an upper-case digest", WithLine(4, "s\t100\t200\t2048\t4096\t" + std::string(64, 'A')),
       "line 4: not a segment"},
      {"a short digest", WithLine(4, "s\t100\t200\t2048\t4096\t" + std::string(63, 'a')),
       "line 4: not a segment"},
      {"a segment after the entries", Good() + seg2 + "\n", "line 10: a segment after the entries"},
      {"an entry before the segments", WithLine(3, "d\t0\t0\t-\tdir\t"),
       "line 3: an entry before any segment"},
      {"an unknown type", WithLine(5, "x\t0\t0\t-\tdir\t"), "line 5: not a segment or an entry"},
      {"a segment that does not exist", WithLine(9, "o\t2\t0\t-\tfifo\t"),
       "line 9: the entry's segment is not one of the index's"},
      {"segments out of order", WithLine(9, "o\t0\t0\t-\tfifo\t"),
       "line 9: the entry's segment comes before the previous entry's"},
      {"a file without a digest", WithLine(6, "f\t0\t5\t-\tdir/a\t"),
       "line 6: a file without its size and digest"},
      {"a file size with a leading zero", WithLine(6, "f\t0\t05\t" + kDigest + "\tdir/a\t"),
       "line 6: a file without its size and digest"},
      {"a size on a directory", WithLine(5, "d\t0\t1\t-\tdir\t"),
       "line 5: a size or a digest on an entry that is no file"},
      {"a digest on a link", WithLine(7, "l\t1\t0\t" + kDigest + "\tdir/l\ta"),
       "line 7: a size or a digest on an entry that is no file"},
      {"an empty path", WithLine(5, "d\t0\t0\t-\t\t"), "line 5: an empty path"},
      {"a trailing slash", WithLine(5, "d\t0\t0\t-\tdir/\t"), "line 5: the path ends in '/'"},
      {"a NUL in a path", WithLine(5, std::string("d\t0\t0\t-\td\0r\t", 12)),
       "line 5: the path holds a NUL byte"},
      {"a NUL in a link", WithLine(7, std::string("l\t1\t0\t-\tdir/l\t\0", 15)),
       "line 7: the link holds a NUL byte"},
      {"an unknown escape", WithLine(5, "d\t0\t0\t-\td\\x\t"), "line 5: the path has a bad escape"},
      {"a backslash at the end", WithLine(5, "d\t0\t0\t-\td\\\t"),
       "line 5: the path has a bad escape"},
      {"a path too long",
       WithLine(5, "d\t0\t0\t-\t" + std::string(kMaxIndexedName + 1, 'p') + "\t"),
       "line 5: the path is longer than 16384 bytes"},
      {"a link too long",
       WithLine(7, "l\t1\t0\t-\tdir/l\t" + std::string(kMaxIndexedName + 1, 'p')),
       "line 7: the link is longer than 16384 bytes"},
      {"a symbolic link without a target", WithLine(7, "l\t1\t0\t-\tdir/l\t"),
       "line 7: a link without its target"},
      {"a link on a file", WithLine(6, "f\t0\t5\t" + kDigest + "\tdir/a\tx"),
       "line 6: a link on an entry that is no link"},
  };
  // Sums are checked as well as fields. A length of 201 from offset 100 ends at 301, past 300, and
  // 199 ends at 299, short of it. A tar length of 2^64 - 1 after offset 2048 does not fit in 64
  // bits and must be refused rather than wrap to a small end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto index = DecodeTarIndex(c.text);
    ASSERT_FALSE(index.ok());
    EXPECT_EQ(index.error().text(), c.error);
    // All of these are kFormat; only the size limit in the next test has another kind.
    EXPECT_EQ(index.error().kind(), ErrorKind::kFormat);
  }
}

TEST(TarIndex, TooLarge) {
  // One byte over the limit. The content is no index either, so getting kTooLarge rather than
  // kFormat shows that the size is looked at first.
  auto big = DecodeTarIndex(std::string(kMaxIndexBytes + 1, 'x'));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().kind(), ErrorKind::kTooLarge);
}

}  // namespace
}  // namespace velk::archive
