/*
 * Checks that a gzip file divided at its index's segments can be inflated one segment at a time.
 * Each test builds an indexed archive from the same list of entries, opens segments by their
 * bytes, their place and the tar offset where they end, and compares the tar bytes, the entries or
 * the error with what is expected. The place decides whether a gzip header or trailer must be
 * there, and the last segment's tar end is held against the length in the trailer.
 */
#include "archive/segment.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/gzip.h"
#include "archive/tar.h"
#include "support/archive_builder.h"
#include "support/indexed_builder.h"

namespace velk::archive {
namespace {

using test::IndexedArchive;
using test::StringSource;

// Words in a changing order: text that deflates into Huffman blocks, as
// real files do, rather than into one long match.
std::string Text(size_t size, uint32_t seed) {
  static constexpr const char* kWords[] = {"tar ",   "entry ", "segment ", "flush ",
                                           "block ", "index ", "digest ",  "runtime\n"};
  std::string out;
  while (out.size() < size) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after a few steps, so the word is picked by bits 16
    // to 18. Seed 1 steps to 1103527590, which shifted is 16838, and 16838 % 8 = 6 gives "digest
    // ".
    out += kWords[(seed >> 16) % 8];
  }
  // The loop may overshoot by part of a word, and the entry sizes must be exact.
  out.resize(size);
  return out;
}

// The order matters: Refused splits this list by position, before entries 2 and 4. The name of 155
// characters does not fit the 100-byte name field of a tar header, and the empty last file is a
// header with no data after it.
std::vector<test::TarPart> Parts() {
  return {test::DirPart("d"),
          test::FilePart("d/a", Text(30000, 1)),
          test::FilePart("d/b", Text(5000, 2)),
          test::LinkPart('2', "d/l", "a"),
          test::FilePart(std::string(150, 'n') + "/long", Text(20000, 3)),
          test::LinkPart('1', "d/h", "d/b"),
          test::FilePart("e", "")};
}

// A lone segment is both first and last.
SegmentPlace PlaceOf(const TarIndex& index, size_t i) {
  return {.first = i == 0, .last = i + 1 == index.segments.size()};
}

uint64_t TarEndOf(const TarIndex& index, size_t i) {
  return index.segments[i].tar_offset + index.segments[i].tar_length;
}

// The bytes read in place where `chunk` is kInMemory.
constexpr size_t kInMemory = 0;

// `chunk` caps the compressed reads and `buffer` the inflated ones, so that
// headers, blocks, flush points and trailers are cut across calls.
Result<std::string> InflateSegment(std::string bytes, SegmentPlace place, uint64_t tar_end,
                                   size_t chunk = SIZE_MAX, size_t buffer = 65536) {
  // A string_view does not own what it shows, so `bytes` must stay unmoved until ReadAll has
  // returned; only the other path moves it away.
  if (chunk == kInMemory) {
    VELK_ASSIGN_OR_RETURN(std::unique_ptr<ByteSource> segment,
                          OpenSegment(std::string_view(bytes), place, tar_end));
    return test::ReadAll(*segment, buffer);
  }
  StringSource src(std::move(bytes), chunk);
  VELK_ASSIGN_OR_RETURN(std::unique_ptr<ByteSource> segment, OpenSegment(src, place, tar_end));
  return test::ReadAll(*segment, buffer);
}

TEST(Segment, EachInflatesAloneToItsPartOfTheTar) {
  const IndexedArchive a = test::BuildIndexed(Parts(), 8192);
  // With three or more, at least one segment is neither first nor last.
  ASSERT_GE(a.index.segments.size(), 3u);
  struct Reads {
    size_t chunk, buffer;
  };
  // 7 and 100 cut at uneven places, 1 and 1 at every byte.
  for (Reads reads : {Reads{SIZE_MAX, 65536}, Reads{7, 100}, Reads{1, 1}, Reads{kInMemory, 100}}) {
    SCOPED_TRACE(testing::Message() << "reads of " << reads.chunk << " and " << reads.buffer);
    std::string whole;
    for (size_t i = 0; i < a.index.segments.size(); ++i) {
      auto tar = InflateSegment(a.Segment(i), PlaceOf(a.index, i), TarEndOf(a.index, i),
                                reads.chunk, reads.buffer);
      ASSERT_TRUE(tar.ok()) << i << ": " << tar.error().text();
      EXPECT_EQ(*tar, a.SegmentTar(i)) << i;
      whole += *tar;
    }
    EXPECT_EQ(whole, a.tar);
  }
  // The same bytes are one ordinary gzip member.
  StringSource file(a.bytes);
  auto gz = OpenGzip(file);
  ASSERT_TRUE(gz.ok());
  auto all = test::ReadAll(**gz);
  ASSERT_TRUE(all.ok()) << all.error().text();
  EXPECT_EQ(*all, a.tar);
}

// What a tar reader finds in each segment is what the index says it holds.
TEST(Segment, HoldsTheEntriesItsIndexNames) {
  for (size_t segment_bytes : {size_t{1}, size_t{8192}, SIZE_MAX}) {
    SCOPED_TRACE(segment_bytes);
    const IndexedArchive a = test::BuildIndexed(Parts(), segment_bytes);
    std::vector<std::pair<uint32_t, std::string>> seen, named;
    for (const IndexedEntry& e : a.index.entries) named.emplace_back(e.segment, e.path);
    for (size_t i = 0; i < a.index.segments.size(); ++i) {
      StringSource src(a.Segment(i));
      auto segment = OpenSegment(src, PlaceOf(a.index, i), TarEndOf(a.index, i));
      ASSERT_TRUE(segment.ok()) << segment.error().text();
      // A tar's closing zero blocks stand at its very end, so a segment before the last stops
      // without them and the reader has to accept that.
      TarReader reader(**segment, TarEnd::kSegment);
      for (;;) {
        auto entry = reader.Next();
        ASSERT_TRUE(entry.ok()) << entry.error().text();
        if (!*entry) break;
        std::string name = (*entry)->name;
        // The tar names a directory "d/" where the index has "d".
        if (name.ends_with('/')) name.pop_back();
        seen.emplace_back(static_cast<uint32_t>(i), name);
      }
    }
    // Comparing the pairs in order also catches an entry found twice or in the wrong segment.
    EXPECT_EQ(seen, named);
  }
}

TEST(Segment, Refused) {
  // Three segments: entries 0-1, 2-3, 4-6.
  const IndexedArchive a = test::BuildIndexedAt(Parts(), {2, 4});
  ASSERT_EQ(a.index.segments.size(), 3u);
  const uint64_t total = a.tar.size();
  // Flips the bits of `mask` in one byte of a copy: 0x1f with 0x40 becomes 0x5f, no longer the
  // start of a gzip header.
  auto with = [](std::string s, size_t at, char mask) {
    s[at] = static_cast<char>(s[at] ^ mask);
    return s;
  };
  const SegmentPlace first{.first = true}, middle{}, last{.last = true};
  struct Case {
    const char* what;
    // The damage follows the format. Bit 0 of a deflate block's first byte marks it final, so mask
    // 0x01 at byte 0 of the middle segment sets that mark. The trailer's last four bytes are the
    // length, lowest byte first, so the same mask at size - 4 puts it off by one.
    std::string bytes;
    // In the wrong place, good bytes fail too: the header's 0x1f is 00011111 in binary, which read
    // as a deflate block has type 3, a reserved one.
    SegmentPlace place;
    uint64_t tar_end;
    ErrorKind kind;
    const char* text;  // the same from either engine, where given
  } cases[] = {
      {"a first segment without a gzip header", with(a.Segment(0), 0, 0x40), first,
       TarEndOf(a.index, 0), ErrorKind::kFormat, "gzip: invalid header"},
      {"a first segment with nothing but its header", a.Segment(0).substr(0, 10), first,
       TarEndOf(a.index, 0), ErrorKind::kUnexpectedEnd, "gzip: unexpected end of data"},
      {"a first segment read as a later one", a.Segment(0), middle, TarEndOf(a.index, 0),
       ErrorKind::kFormat, nullptr},
      {"a middle segment given the last one's bytes", a.Segment(2), middle, total,
       ErrorKind::kFormat, "gzip: final block in a segment that is not the last"},
      {"a middle segment whose first block was made final", with(a.Segment(1), 0, 0x01), middle,
       TarEndOf(a.index, 1), ErrorKind::kFormat,
       "gzip: final block in a segment that is not the last"},
      {"a middle segment cut in its flush marker",
       a.Segment(1).substr(0, a.index.segments[1].length - 2), middle, TarEndOf(a.index, 1),
       ErrorKind::kUnexpectedEnd, "gzip: unexpected end of data"},
      {"a middle segment cut inside a block", a.Segment(1).substr(0, 100), middle,
       TarEndOf(a.index, 1), ErrorKind::kUnexpectedEnd, "gzip: unexpected end of data"},
      {"the last segment given a middle one's bytes", a.Segment(1), last, total,
       ErrorKind::kUnexpectedEnd, "gzip: unexpected end of data"},
      {"the last segment cut in its trailer", a.Segment(2).substr(0, a.Segment(2).size() - 1), last,
       total, ErrorKind::kUnexpectedEnd, "gzip: unexpected end of data"},
      {"a wrong length in the trailer", with(a.Segment(2), a.Segment(2).size() - 4, 0x01), last,
       total, ErrorKind::kFormat, "gzip: length of the data does not match its trailer"},
      {"a tar end other than the trailer's", a.Segment(2), last, total + 512, ErrorKind::kFormat,
       "gzip: length of the data does not match its trailer"},
      {"bytes after the trailer", a.Segment(2) + '\0', last, total, ErrorKind::kFormat,
       "gzip: data after the trailer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reads of 3 bytes split the header and the trailer, and the error must not depend on how the
    // bytes arrive.
    for (size_t chunk : {SIZE_MAX, size_t{3}, kInMemory}) {
      auto tar = InflateSegment(c.bytes, c.place, c.tar_end, chunk);
      ASSERT_FALSE(tar.ok());
      EXPECT_EQ(tar.error().kind(), c.kind) << tar.error().text();
      if (c.text) {
        EXPECT_EQ(tar.error().text(), c.text);
      }
    }
  }
}

// The trailer's length counts the whole tar modulo 2^32, as gzip keeps it.
TEST(Segment, TrailerLengthIsTheTotalModulo32Bits) {
  const IndexedArchive a = test::BuildIndexed(Parts(), SIZE_MAX);
  const uint64_t total = a.tar.size();
  // The sum has the same low 32 bits as `total`, so the trailer still agrees, while the `total +
  // 512` of Refused does not.
  EXPECT_TRUE(InflateSegment(a.Segment(0), {true, true}, total + (uint64_t{1} << 32)).ok());
}

}  // namespace
}  // namespace velk::archive
