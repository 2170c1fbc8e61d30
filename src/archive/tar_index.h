// The index published beside an indexed archive: one gzip member whose
// deflate stream is flushed (Z_FULL_FLUSH) at tar-entry boundaries, cut
// into segments that can each be inflated on their own, and the entries
// each segment holds. It lets an installer unpack segments side by side
// and fetch only the segments a repair needs.
//
// The text, a format of our own (written by scripts/pack):
//
//   velk-archive-index 1
//   size<TAB><archive bytes>
//   s<TAB><offset><TAB><length><TAB><tar offset><TAB><tar length><TAB><sha256>
//   ...                                   (every segment, in order)
//   <type><TAB><segment><TAB><size><TAB><sha256 or -><TAB><path><TAB><link>
//   ...                                   (every entry, in archive order)
//
// Numbers are decimal without sign or leading zeros; digests 64 lower-case
// hex digits (the SHA-256 of the segment's compressed bytes; of a file's
// data). Types: f (regular file), d (directory), l (symbolic link), h (hard
// link), o (anything else the tar holds: devices, FIFOs, global headers).
// The path is the entry's name in the tar after long-name and PAX records,
// with any trailing '/' removed; the link is the link name of an l or h
// entry and empty for the others. Paths and links escape backslash, tab,
// line feed and carriage return as \\ \t \n \r, like listings.
//
// Segments tile the archive: the first starts at byte 0 (it holds the gzip
// header), each starts where the one before ended, and the last ends at
// the archive's end (it holds the final deflate block and the gzip
// trailer). Their tar ranges tile the tar stream from 0 the same way, and
// every segment but the last ends at an entry boundary, never inside the
// header group (PAX records, long names) of an entry.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velk::archive {

struct IndexSegment {
  uint64_t offset = 0;  // in the compressed archive
  uint64_t length = 0;
  uint64_t tar_offset = 0;  // in the tar stream the archive inflates to
  uint64_t tar_length = 0;
  std::array<uint8_t, 32> sha256{};  // of the compressed bytes
};

enum class IndexedType : char {
  kFile = 'f',
  kDirectory = 'd',
  kSymlink = 'l',
  kHardLink = 'h',
  kOther = 'o',
};

struct IndexedEntry {
  std::string path;  // as the tar names it, without a trailing '/'
  IndexedType type = IndexedType::kFile;
  uint64_t size = 0;                 // files only; 0 for the others
  std::array<uint8_t, 32> sha256{};  // files only
  std::string link;                  // l and h only
  uint32_t segment = 0;
};

struct TarIndex {
  uint64_t archive_size = 0;
  std::vector<IndexSegment> segments;
  std::vector<IndexedEntry> entries;  // in archive order; segments ascend
};

// Bounds of what an index may hold: far above any runtime, far below what
// would exhaust a user's memory.
constexpr size_t kMaxIndexBytes = 256u << 20;
constexpr size_t kMaxIndexedName = 16 * 1024;
constexpr size_t kMaxIndexSegments = 1u << 20;
constexpr size_t kMaxIndexedEntries = 1u << 21;

// Fails with ErrorKind::kFormat, saying which line is wrong and how, on
// anything the format above does not allow: segments that do not tile the
// archive or the tar stream, an entry of a segment that does not exist or
// out of segment order, a NUL in a path or link, a name over
// kMaxIndexedName bytes, a link on an entry that is no link. A text over
// kMaxIndexBytes, or with more segments or entries than the bounds above,
// fails with ErrorKind::kTooLarge.
Result<TarIndex> DecodeTarIndex(std::string_view text);

// The text of `index`, which DecodeTarIndex gives back as it was.
std::string EncodeTarIndex(const TarIndex& index);

}  // namespace velk::archive
