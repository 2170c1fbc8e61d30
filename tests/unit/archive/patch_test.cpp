#include "archive/patch.h"

#include <gtest/gtest.h>

#include <string>

namespace velk::archive {
namespace {

const std::string kDigest(64, 'c');

// The two first lines before `rest`, with the size that counts itself.
std::string WithHead(const std::string& rest) {
  for (size_t digits = 1;; ++digits) {
    const std::string size = std::to_string(19 + digits + rest.size());
    if (size.size() == digits) return "velk-patch 1\ntext\t" + size + "\n" + rest;
  }
}

// The lines after the text line of a patch with one entry of each op; its
// frames take 42 bytes.
std::string GoodRest() {
  return "from\t" + std::string(64, 'a') + "\nto\t" + std::string(64, 'b') +
         "\n"
         "entries\t8\n"
         "d\t755\t1700000000.000000000\t0\t-\tdir\t\n"
         "l\t777\t-1.999999999\t0\t-\tdir/l\tdir/a\\tb\n"
         "h\t644\t-\t0\t-\tdir/h\tdir/a\\tb\n"
         "o\t0\t-\t0\t-\tfifo\t\n"
         "=\t644\t-\t0\t-\tdir/a\\tb\told/a\n"
         "p\t4755\t-\t30\t" +
         kDigest +
         "\tdir/p\told/p\n"
         "n\t600\t-\t12\t-\tdir/n\t\n"
         "n\t600\t-\t0\t-\tempty\t\n";
}
constexpr uint64_t kData = 42;

std::string Good() { return WithHead(GoodRest()); }

// The good text with its line `line` (1-based, 3 or later) replaced by
// `text`, and the text line made right for it.
std::string WithLine(size_t line, const std::string& text) {
  std::string s = GoodRest();
  size_t start = 0;
  for (size_t i = 3; i < line; ++i) start = s.find('\n', start) + 1;
  const size_t end = s.find('\n', start) + 1;
  return WithHead(s.replace(start, end - start, text + "\n"));
}

TEST(Patch, DecodesWhatItEncodes) {
  const std::string text = Good();
  auto patch = DecodePatch(text, text.size() + kData);
  ASSERT_TRUE(patch.ok()) << patch.error().text();
  EXPECT_EQ(patch->from[0], 0xaa);
  EXPECT_EQ(patch->to[31], 0xbb);
  EXPECT_EQ(patch->text_size, text.size());
  EXPECT_EQ(patch->data_size, kData);
  ASSERT_EQ(patch->entries.size(), 8u);
  const PatchEntry& dir = patch->entries[0];
  EXPECT_EQ(dir.op, PatchOp::kDirectory);
  EXPECT_EQ(dir.perm, 0755u);
  EXPECT_EQ(dir.mtime, (UnixTime{1700000000, 0}));
  EXPECT_EQ(patch->entries[1].mtime, (UnixTime{-1, 999999999}));
  EXPECT_EQ(patch->entries[1].source, "dir/a\tb");
  EXPECT_FALSE(patch->entries[2].mtime);
  EXPECT_EQ(patch->entries[4].path, "dir/a\tb");
  EXPECT_EQ(patch->entries[4].source, "old/a");
  const PatchEntry& patched = patch->entries[5];
  EXPECT_EQ(patched.perm, 04755u);
  EXPECT_EQ(patched.offset, 0u);
  EXPECT_EQ(patched.length, 30u);
  EXPECT_EQ(patched.source_sha256[0], 0xcc);
  EXPECT_EQ(patch->entries[6].offset, 30u);
  EXPECT_EQ(patch->entries[6].length, 12u);
  EXPECT_EQ(patch->entries[7].length, 0u);
  EXPECT_EQ(EncodePatch(*patch), text);
}

TEST(Patch, RoundTrip) {
  Patch patch;
  patch.from[0] = 1;
  patch.to[31] = 0xfe;
  PatchEntry e;
  e.op = PatchOp::kPatched;
  e.perm = 07777;
  e.mtime = UnixTime{INT64_MIN, 0};
  e.length = 5;
  e.source_sha256[7] = 0x7f;
  e.path = "a\\b\tc\nd\re";
  e.source = std::string(kMaxPatchName, 's');
  patch.entries.push_back(e);
  e = PatchEntry{};
  e.op = PatchOp::kWhole;
  e.mtime = UnixTime{INT64_MAX, 999999999};
  e.offset = 5;
  e.length = 1;
  e.path = std::string(kMaxPatchName, 'p');
  patch.entries.push_back(e);
  patch.data_size = 6;
  const std::string text = EncodePatch(patch);
  patch.text_size = text.size();
  auto back = DecodePatch(text, text.size() + 6);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_TRUE(*back == patch);
}

// The text line's number counts its own digits; where two would be right,
// only the shorter decodes, so that a patch has one text.
TEST(Patch, TheTextLineCountsItself) {
  bool crossed = false;
  for (size_t length = 700; length < 1100; ++length) {
    Patch patch;
    PatchEntry e;
    e.op = PatchOp::kOther;
    e.path = std::string(length, 'x');
    patch.entries.push_back(e);
    const std::string text = EncodePatch(patch);
    auto back = DecodePatch(text, text.size());
    ASSERT_TRUE(back.ok()) << length << ": " << back.error().text();
    EXPECT_EQ(back->text_size, text.size());
    ASSERT_EQ(EncodePatch(*back), text);
    if (text.size() != 999) continue;
    crossed = true;
    std::string longer = text;
    longer.replace(longer.find("999"), 3, "1000");
    auto refused = DecodePatch(longer, longer.size());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(),
              "line 2: the text part's size is not written in its fewest digits");
  }
  EXPECT_TRUE(crossed);
}

TEST(Patch, Refused) {
  const std::string good = Good();
  std::string wrong_size = good;
  wrong_size.replace(good.find('\t') + 1, 3, std::to_string(good.size() + 1));
  std::string zero_size = good;
  zero_size.insert(good.find('\t') + 1, "0");
  struct Case {
    const char* what;
    std::string text;
    const char* error;
    int64_t data = kData;  // the bytes of the file after the text
  } cases[] = {
      {"empty", "", "line 1: not a patch archive of this version"},
      {"another version", "velk-patch 2\n" + good.substr(13),
       "line 1: not a patch archive of this version"},
      {"no text line", "velk-patch 1\n" + GoodRest(), "line 2: not the text part's size"},
      {"a text line that does not end", "velk-patch 1\ntext\t1", "line 2: the line does not end"},
      {"a size that is not the text's", wrong_size, nullptr},
      {"a size with a leading zero", zero_size, "line 2: not the text part's size"},
      {"a size inside the first lines", "velk-patch 1\ntext\t20\n",
       "line 2: the text part ends inside its first lines"},
      {"a file shorter than its text", good, "line 2: the file is shorter than its text part", -1},
      {"nothing after the text line", WithHead(""),
       "line 3: the text part ends before the earlier archive's digest"},
      {"a bad earlier digest", WithLine(3, "from\t" + std::string(63, 'a')),
       "line 3: not the earlier archive's digest"},
      {"lines swapped", WithLine(3, "to\t" + std::string(64, 'a')),
       "line 3: not the earlier archive's digest"},
      {"an upper-case digest", WithLine(4, "to\t" + std::string(64, 'B')),
       "line 4: not the new archive's digest"},
      {"a count with a sign", WithLine(5, "entries\t+8"), "line 5: not the count of entries"},
      {"a count too high", WithLine(5, "entries\t9"),
       "line 14: the text part ends after 8 of its 9 entries"},
      {"a count too low", WithLine(5, "entries\t7"),
       "line 13: a line after the 7 entries that line 5 counts"},
      {"the last line without its line feed", WithHead(GoodRest().substr(0, GoodRest().size() - 1)),
       "line 13: the line does not end"},
      {"a field too many", WithLine(6, "d\t755\t-\t0\t-\tdir\t\t"), "line 6: not an entry"},
      {"a field too few", WithLine(6, "d\t755\t-\t0\t-\tdir"), "line 6: not an entry"},
      {"an unknown op", WithLine(6, "f\t755\t-\t0\t-\tdir\t"),
       "line 6: the entry's op is not one of d l h o = p n"},
      {"a mode with a leading zero", WithLine(6, "d\t0755\t-\t0\t-\tdir\t"),
       "line 6: the entry's mode is not octal up to 7777"},
      {"a mode over 7777", WithLine(6, "d\t10000\t-\t0\t-\tdir\t"),
       "line 6: the entry's mode is not octal up to 7777"},
      {"a mode not octal", WithLine(6, "d\t758\t-\t0\t-\tdir\t"),
       "line 6: the entry's mode is not octal up to 7777"},
      {"a short fraction", WithLine(6, "d\t755\t1.5\t0\t-\tdir\t"),
       "line 6: the entry's time is not <seconds>.<nanoseconds> or -"},
      {"minus zero seconds", WithLine(6, "d\t755\t-0.000000000\t0\t-\tdir\t"),
       "line 6: the entry's time is not <seconds>.<nanoseconds> or -"},
      {"a length with a leading zero", WithLine(12, "n\t600\t-\t012\t-\tdir/n\t"),
       "line 12: the entry's length is not a number"},
      {"a length on a directory", WithLine(6, "d\t755\t-\t1\t-\tdir\t"),
       "line 6: a length on an entry without a frame"},
      {"a length on a same file", WithLine(10, "=\t644\t-\t1\t-\tdir/a\told/a"),
       "line 10: a length on an entry without a frame"},
      {"a patched file without its frame",
       WithLine(11, "p\t644\t-\t0\t" + kDigest + "\tdir/p\told/p"),
       "line 11: a patched file without its frame"},
      {"a frame past the file", WithLine(12, "n\t600\t-\t13\t-\tdir/n\t"),
       "line 12: the frame runs past the end of the file"},
      {"a frame past the file, beyond any size",
       WithLine(12, "n\t600\t-\t18446744073709551615\t-\tdir/n\t"),
       "line 12: the frame runs past the end of the file"},
      {"bytes after the last frame", WithLine(12, "n\t600\t-\t11\t-\tdir/n\t"),
       "line 13: the frames end 41 bytes into the data part, before its end (42)"},
      {"a patched file without its digest", WithLine(11, "p\t644\t-\t30\t-\tdir/p\told/p"),
       "line 11: a patched file without the earlier file's digest"},
      {"a digest on a new file", WithLine(12, "n\t600\t-\t12\t" + kDigest + "\tdir/n\t"),
       "line 12: a digest on an entry that is not patched"},
      {"an empty path", WithLine(6, "d\t755\t-\t0\t-\t\t"), "line 6: an empty path"},
      {"a trailing slash", WithLine(6, "d\t755\t-\t0\t-\tdir/\t"), "line 6: the path ends in '/'"},
      {"a NUL in a path", WithLine(6, std::string("d\t755\t-\t0\t-\td\0r\t", 16)),
       "line 6: the path holds a NUL byte"},
      {"a NUL in a source", WithLine(10, std::string("=\t644\t-\t0\t-\tdir/a\to\0d", 21)),
       "line 10: the source holds a NUL byte"},
      {"a carriage return", WithLine(6, "d\t755\t-\t0\t-\tdir\r\t"),
       "line 6: the path has a bad escape"},
      {"an unknown escape", WithLine(10, "=\t644\t-\t0\t-\tdir/a\told\\x"),
       "line 10: the source has a bad escape"},
      {"a path too long",
       WithLine(6, "d\t755\t-\t0\t-\t" + std::string(kMaxPatchName + 1, 'p') + "\t"),
       "line 6: the path is longer than 16384 bytes"},
      {"a source too long",
       WithLine(10, "=\t644\t-\t0\t-\tdir/a\t" + std::string(kMaxPatchName + 1, 's')),
       "line 10: the source is longer than 16384 bytes"},
      {"a same file without its source", WithLine(10, "=\t644\t-\t0\t-\tdir/a\t"),
       "line 10: the entry names no source"},
      {"a link without its target", WithLine(7, "l\t777\t-\t0\t-\tdir/l\t"),
       "line 7: the entry names no source"},
      {"a source on a new file", WithLine(12, "n\t600\t-\t12\t-\tdir/n\told/n"),
       "line 12: a source on an entry that takes none"},
      {"a source on a directory", WithLine(6, "d\t755\t-\t0\t-\tdir\tx"),
       "line 6: a source on an entry that takes none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto patch = DecodePatch(c.text, c.text.size() + static_cast<uint64_t>(c.data));
    ASSERT_FALSE(patch.ok());
    if (c.error) {
      EXPECT_EQ(patch.error().text(), c.error);
    } else {
      EXPECT_EQ(patch.error().text(), "line 2: the text part is " + std::to_string(c.text.size()) +
                                          " bytes, not the " + std::to_string(c.text.size() + 1) +
                                          " it says");
    }
    EXPECT_EQ(patch.error().kind(), ErrorKind::kFormat);
  }
}

TEST(Patch, TooLarge) {
  for (const std::string& text :
       {std::string(kMaxPatchText + 1, 'x'), "velk-patch 1\ntext\t268435457\n" + GoodRest(),
        "velk-patch 1\ntext\t99999999999999999999999\n" + GoodRest(),
        WithLine(5, "entries\t" + std::to_string(kMaxPatchEntries + 1))}) {
    auto patch = DecodePatch(text, text.size() + kData);
    ASSERT_FALSE(patch.ok());
    EXPECT_EQ(patch.error().kind(), ErrorKind::kTooLarge) << patch.error().text();
  }
}

// What the installer reads first: the file's first kMaxPatchHead bytes, or
// all of a shorter one.
TEST(Patch, TextSizeFromTheFirstBytes) {
  const std::string good = Good();
  for (size_t n : {kMaxPatchHead, good.size()}) {
    auto size = PatchTextSize(good.substr(0, n));
    ASSERT_TRUE(size.ok()) << size.error().text();
    EXPECT_EQ(*size, good.size());
  }
  const std::string largest = "velk-patch 1\ntext\t" + std::to_string(kMaxPatchText) + "\n";
  ASSERT_EQ(largest.size(), kMaxPatchHead);
  auto size = PatchTextSize(largest);
  ASSERT_TRUE(size.ok()) << size.error().text();
  EXPECT_EQ(*size, kMaxPatchText);
  // Cut in the middle of a number that is already too long.
  auto cut = PatchTextSize(
      ("velk-patch 1\ntext\t" + std::to_string(kMaxPatchText) + "0000").substr(0, kMaxPatchHead));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind(), ErrorKind::kTooLarge);
  for (const char* bad : {"velk-patch 1", "velk-patch 1\n", "velk-patch 1\ntext\t20"}) {
    auto r = PatchTextSize(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::kFormat) << bad;
  }
}

}  // namespace
}  // namespace velk::archive
