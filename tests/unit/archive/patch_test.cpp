#include "archive/patch.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>

#include "support/zstd_builder.h"

namespace velk::archive {
namespace {

// As hex this is 32 bytes of 0xcc, which the decoding test looks for in source_sha256.
const std::string kDigest(64, 'c');

// The two first lines for a frame of `frame` bytes that makes `lines`.
std::string Head(size_t frame, size_t lines) {
  const std::string u = std::to_string(lines);
  // The size counts its own digits, so each digit count is tried until it fits the number it
  // produces. Starting at 1 finds the shortest form, the one form the decoder takes.
  for (size_t digits = 1;; ++digits) {
    // The 20 are the fixed bytes: 13 for the first line with its line feed, 5 for "text" and its
    // tab, then the second tab and the last line feed. For a frame of 300 bytes and lines of 500,
    // the tries give 324, 325 and 326, and the third fits its three digits.
    const std::string size = std::to_string(20 + digits + u.size() + frame);
    if (size.size() == digits) return "velk-patch 1\ntext\t" + size + "\t" + u + "\n";
  }
}

// The text part whose frame makes `rest`.
std::string WithHead(const std::string& rest) {
  // The head can only be written after compressing, since it states the frame's size.
  const std::string frame = test::ZstdFrame(rest);
  return Head(frame.size(), rest.size()) + frame;
}

// The lines the frame of a patch with one entry of each op makes; its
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
// The lengths in GoodRest added up: 30 for the patched file and 12 for dir/n. The frames must fill
// the data part exactly, so a change to either length changes this too.
constexpr uint64_t kData = 42;

std::string Good() { return WithHead(GoodRest()); }

// The good text with its line `line` (1-based, 3 or later) replaced by
// `text`, and the text line made right for it.
std::string WithLine(size_t line, const std::string& text) {
  std::string s = GoodRest();
  size_t start = 0;
  for (size_t i = 3; i < line; ++i) start = s.find('\n', start) + 1;
  const size_t end = s.find('\n', start) + 1;
  // The head is made anew from the changed lines, so a refusal comes from the replaced line and
  // not from stale sizes.
  return WithHead(s.replace(start, end - start, text + "\n"));
}

TEST(Patch, DecodesWhatItEncodes) {
  const std::string text = Good();
  // The second argument is the size of the whole file; what it exceeds the text by becomes
  // data_size.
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
  // The minus sign belongs to the seconds alone: "-1.999999999" is read as seconds -1 and
  // nanoseconds 999999999.
  EXPECT_EQ(patch->entries[1].mtime, (UnixTime{-1, 999999999}));
  EXPECT_EQ(patch->entries[1].source, "dir/a\tb");
  // A time of "-" decodes to no time at all, not to zero.
  EXPECT_FALSE(patch->entries[2].mtime);
  EXPECT_EQ(patch->entries[4].path, "dir/a\tb");
  EXPECT_EQ(patch->entries[4].source, "old/a");
  const PatchEntry& patched = patch->entries[5];
  EXPECT_EQ(patched.perm, 04755u);
  EXPECT_EQ(patched.offset, 0u);
  EXPECT_EQ(patched.length, 30u);
  EXPECT_EQ(patched.source_sha256[0], 0xcc);
  // Offsets are not written in the lines. They are the running sum of the lengths before, so the
  // frame after the 30 bytes of dir/p starts at 30.
  EXPECT_EQ(patch->entries[6].offset, 30u);
  EXPECT_EQ(patch->entries[6].length, 12u);
  EXPECT_EQ(patch->entries[7].length, 0u);
  EXPECT_EQ(EncodePatchLines(*patch), GoodRest());
  // EncodePatch writes text_size into its argument, so it works on a copy; the comparison after it
  // then also shows that the size came out the same.
  Patch again = *patch;
  EXPECT_EQ(test::EncodePatch(again), text);
  EXPECT_EQ(again, *patch);
}

TEST(Patch, RoundTrip) {
  Patch patch;
  patch.from[0] = 1;
  patch.to[31] = 0xfe;
  PatchEntry e;
  e.op = PatchOp::kPatched;
  e.perm = 07777;
  // The lowest seconds here and the highest in the second entry check that both ends of the 64-bit
  // range survive being written and read.
  e.mtime = UnixTime{INT64_MIN, 0};
  e.length = 5;
  e.source_sha256[7] = 0x7f;
  // Holds the backslash and the characters that would otherwise break up a line or its fields, so
  // it survives only if escaping and unescaping agree.
  e.path = "a\\b\tc\nd\re";
  // Exactly the longest name allowed; Refused tries one byte more.
  e.source = std::string(kMaxPatchName, 's');
  patch.entries.push_back(e);
  // Clears the digest, source and time of the first entry, since a whole file may carry neither
  // digest nor source.
  e = PatchEntry{};
  e.op = PatchOp::kWhole;
  e.mtime = UnixTime{INT64_MAX, 999999999};
  // Must equal the length of the entry before, because the decoder works offsets out anew and the
  // comparison at the end includes them.
  e.offset = 5;
  e.length = 1;
  e.path = std::string(kMaxPatchName, 'p');
  patch.entries.push_back(e);
  // 5 + 1, set by hand: EncodePatch fills in text_size only.
  patch.data_size = 6;
  const std::string text = test::EncodePatch(patch);
  EXPECT_EQ(patch.text_size, text.size());
  auto back = DecodePatch(text, text.size() + 6);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_TRUE(*back == patch);
}

// The text line's first number counts its own digits; where two would be
// right, only the shorter is written and decodes, so that a patch has one
// text.
TEST(Patch, TheTextLineCountsItself) {
  bool short_side = false, long_side = false;
  // With four digits for the lines' size, the total is 24 + digits + frame. A frame of 972 gives
  // 999 with three digits or 1000 with four, and the shorter wins; 973 gives 1000 with three,
  // which does not fit, so it becomes 1001. Hence 1000 never occurs.
  for (uint64_t frame = 950; frame < 1000; ++frame) {
    const std::string head = PatchHead(frame, 1234);
    ASSERT_TRUE(head.ends_with("\t1234\n")) << head;
    auto size = PatchTextSize(head);
    ASSERT_TRUE(size.ok()) << frame << ": " << size.error().text();
    EXPECT_EQ(*size, head.size() + frame);
    EXPECT_NE(*size, 1000u);
    short_side |= *size == 999;
    long_side |= *size == 1001;
  }
  // Guards the loop's range: without sizes on both sides of the gap, the check against 1000 would
  // prove nothing.
  EXPECT_TRUE(short_side && long_side);
  // What comes after the size is only looked at once it is the right one.
  const std::string head = "velk-patch 1\ntext\t999\t7\n";
  const std::string shorter = head + std::string(999 - head.size(), 'x');
  auto frame_refused = DecodePatch(shorter, shorter.size());
  ASSERT_FALSE(frame_refused.ok());
  EXPECT_EQ(frame_refused.error().text(), "the frame of the lines: not a zstd frame");
  std::string longer = shorter;
  // One more digit makes the text 1000 bytes long, so this size is true as well and is refused
  // only for not being the shortest.
  longer.replace(longer.find("999"), 3, "1000");
  auto refused = DecodePatch(longer, longer.size());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "line 2: the text part's size is not written in its fewest digits");
}

// One frame of `data` whose header leaves out the size it makes.
std::string FrameWithoutSize(const std::string& data) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  // A zstd header normally states the content size when it is known, as it is here; the decoder
  // relies on that, so one case needs a frame without it.
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const size_t n = ZSTD_compress2(c, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(c);
  // A failed compression yields an empty string here, where test::ZstdFrame throws.
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

TEST(Patch, Refused) {
  const std::string good = Good();
  // The first tab follows "text", so this is where the digits of the text part's size begin.
  const size_t size_at = good.find('\t') + 1;
  std::string wrong_size = good;
  // Claims one byte more than there is. The text keeps its length as long as the new number has as
  // many digits as the old.
  wrong_size.replace(size_at, good.find('\t', size_at) - size_at, std::to_string(good.size() + 1));
  std::string zero_size = good;
  zero_size.insert(size_at, "0");
  const std::string rest = GoodRest();
  const std::string frame = test::ZstdFrame(rest);
  const std::string empty = test::ZstdFrame("");
  const std::string unsized = FrameWithoutSize(rest);
  // Sizes in the rows are chosen to reach one check each. "text 23 0" is exactly 23 bytes with no
  // frame, while "text 20 5" ends inside those 23. A length of 13 after the 30 overruns the 42
  // data bytes, 11 leaves one over, and 18446744073709551615 would wrap a 64-bit sum with 30 round
  // to 29. Rows with a NUL pass the string's length, since a plain literal would end at the NUL.
  struct Case {
    const char* what;
    std::string text;
    std::string error;     // empty: the text part's size is off by one
    // Signed, so that -1 can make the file one byte shorter than its text.
    int64_t data = kData;  // the bytes of the file after the text
  } cases[] = {
      {"empty", "", "line 1: not a patch archive of this version"},
      {"another version", "velk-patch 2\n" + good.substr(13),
       "line 1: not a patch archive of this version"},
      {"no text line", "velk-patch 1\n" + frame,
       "line 2: not the sizes of the text part and its lines"},
      {"a text line that does not end", "velk-patch 1\ntext\t1", "line 2: the line does not end"},
      {"a text line without the lines' size", "velk-patch 1\ntext\t400\n" + frame,
       "line 2: not the sizes of the text part and its lines"},
      {"a third size", "velk-patch 1\ntext\t400\t300\t1\n" + frame,
       "line 2: not the sizes of the text part and its lines"},
      {"a size that is not the text's", wrong_size, ""},
      {"a size with a leading zero", zero_size,
       "line 2: not the sizes of the text part and its lines"},
      {"a lines' size with a leading zero",
       "velk-patch 1\ntext\t400\t0" + std::to_string(rest.size()) + "\n" + frame,
       "line 2: not the sizes of the text part and its lines"},
      {"a size inside the first lines", "velk-patch 1\ntext\t20\t5\n",
       "line 2: the text part ends inside its first lines"},
      {"a file shorter than its text", good, "line 2: the file is shorter than its text part", -1},
      {"no frame", "velk-patch 1\ntext\t23\t0\n", "the frame of the lines: there is no frame"},
      {"the lines not compressed", Head(rest.size(), rest.size()) + rest,
       "the frame of the lines: not a zstd frame"},
      {"a lines' size other than the frame's", Head(frame.size(), rest.size() + 1) + frame,
       "the frame of the lines: the frame makes fewer bytes than its entry (" +
           std::to_string(rest.size()) + ", not " + std::to_string(rest.size() + 1) + ")"},
      {"a frame that does not say its size", Head(unsized.size(), rest.size()) + unsized,
       "the frame of the lines: the frame does not say how many bytes it makes"},
      {"a second frame", Head(frame.size() + empty.size(), rest.size()) + frame + empty,
       "the frame of the lines: bytes follow the frame"},
      {"no lines", WithHead(""), "line 3: the lines end before the earlier archive's digest"},
      {"a bad earlier digest", WithLine(3, "from\t" + std::string(63, 'a')),
       "line 3: not the earlier archive's digest"},
      {"lines swapped", WithLine(3, "to\t" + std::string(64, 'a')),
       "line 3: not the earlier archive's digest"},
      {"an upper-case digest", WithLine(4, "to\t" + std::string(64, 'B')),
       "line 4: not the new archive's digest"},
      {"a count with a sign", WithLine(5, "entries\t+8"), "line 5: not the count of entries"},
      {"a count too high", WithLine(5, "entries\t9"),
       "line 14: the lines end after 8 of its 9 entries"},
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
    // A data of -1 converts to the largest uint64_t, and the unsigned sum wraps to the text's size
    // less one.
    auto patch = DecodePatch(c.text, c.text.size() + static_cast<uint64_t>(c.data));
    ASSERT_FALSE(patch.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(patch.error().text(), c.error);
    } else {
      // Built here since the message quotes the real size and the false one, which depend on how
      // well the frame compressed.
      EXPECT_EQ(patch.error().text(), "line 2: the text part is " + std::to_string(c.text.size()) +
                                          " bytes, not the " + std::to_string(c.text.size() + 1) +
                                          " it says");
    }
    EXPECT_EQ(patch.error().kind(), ErrorKind::kFormat);
  }
}

// Inputs over a limit get kTooLarge even where they are also malformed: the first has no valid
// first line, the stated sizes do not match the text, and the entry count has just eight lines
// behind it. Numbers beyond 64 bits must count as too large too, not as bad numbers.
TEST(Patch, TooLarge) {
  const std::string frame = test::ZstdFrame(GoodRest());
  for (const std::string& text : {
           std::string(kMaxPatchText + 1, 'x'),
           "velk-patch 1\ntext\t268435457\t500\n" + frame,
           "velk-patch 1\ntext\t99999999999999999999999\t500\n" + frame,
           "velk-patch 1\ntext\t500\t268435457\n" + frame,
           "velk-patch 1\ntext\t500\t99999999999999999999999\n" + frame,
           WithLine(5, "entries\t" + std::to_string(kMaxPatchEntries + 1)),
       }) {
    auto patch = DecodePatch(text, text.size() + kData);
    ASSERT_FALSE(patch.ok());
    EXPECT_EQ(patch.error().kind(), ErrorKind::kTooLarge) << patch.error().text();
  }
}

// What the installer reads first: the file's first kMaxPatchHead bytes, or
// all of a shorter one.
TEST(Patch, TextSizeFromTheFirstBytes) {
  const std::string good = Good();
  // The same size must come from a cut-off beginning and from the complete text, so the frame need
  // not be present.
  for (size_t n : {kMaxPatchHead, good.size()}) {
    auto size = PatchTextSize(good.substr(0, n));
    ASSERT_TRUE(size.ok()) << size.error().text();
    EXPECT_EQ(*size, good.size());
  }
  const std::string max = std::to_string(kMaxPatchText);
  const std::string largest = "velk-patch 1\ntext\t" + max + "\t" + max + "\n";
  // Ties kMaxPatchHead to the longest head possible, 20 fixed bytes and the digits of
  // kMaxPatchText twice. A smaller value would cut off valid heads.
  ASSERT_EQ(largest.size(), kMaxPatchHead);
  auto size = PatchTextSize(largest);
  ASSERT_TRUE(size.ok()) << size.error().text();
  EXPECT_EQ(*size, kMaxPatchText);
  // Cut in the middle of a number that is already too long.
  for (const std::string& cut : {"velk-patch 1\ntext\t" + max + "0000\t1\n",
                                 "velk-patch 1\ntext\t" + max + "\t" + max + "0000\n"}) {
    // The second text is cut after the first of its four extra zeros, so its number has no end in
    // sight, yet it is reported as too large and not as an unfinished line.
    auto r = PatchTextSize(cut.substr(0, kMaxPatchHead));
    ASSERT_FALSE(r.ok()) << cut;
    EXPECT_EQ(r.error().kind(), ErrorKind::kTooLarge) << cut;
  }
  for (const char* bad : {"velk-patch 1", "velk-patch 1\n", "velk-patch 1\ntext\t20\t1",
                          "velk-patch 1\ntext\t40\n"}) {
    auto r = PatchTextSize(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::kFormat) << bad;
  }
}

}  // namespace
}  // namespace velk::archive
