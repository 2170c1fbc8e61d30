// Inflating one segment of an indexed archive (archive/tar_index.h) on its
// own: the deflate stream of the archive's one gzip member was flushed at
// the segment's start, so no earlier byte is needed.
#pragma once

#include <memory>
#include <string_view>

#include "archive/source.h"

namespace velk::archive {

// Where a segment lies in its archive, which decides what besides deflate
// data it holds.
struct SegmentPlace {
  bool first = false;  // starts with the gzip header
  bool last = false;   // ends with the final block and the 8-byte trailer
};

// The tar bytes that `compressed` (exactly one segment's bytes, borrowed)
// inflates to. A first segment's gzip header is read and checked at once.
// A segment that is not the last must end exactly at the end of its
// bytes, with no final block; the last must end with its final block and a
// trailer whose length field matches the total (modulo 2^32) given by
// `tar_end`, the tar offset at which the segment ends. Anything else is
// ErrorKind::kFormat (corrupt data) or kUnexpectedEnd. How a segment ends
// is known only once Read has reached its end (returned 0): a reader that
// stops early, as a tar reader does at its end blocks, has not checked it.
Result<std::unique_ptr<ByteSource>> OpenSegment(ByteSource& compressed, SegmentPlace place,
                                                uint64_t tar_end);
// The same over a segment's bytes held whole in memory (borrowed), read
// where they are rather than copied piece by piece.
Result<std::unique_ptr<ByteSource>> OpenSegment(std::string_view bytes, SegmentPlace place,
                                                uint64_t tar_end);

}  // namespace velk::archive
