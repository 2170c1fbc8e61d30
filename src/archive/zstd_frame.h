// One zstd frame of a patch archive (archive/patch.h) decompressed, with
// an earlier file's bytes as its reference prefix where it was made
// against one (zstd's --patch-from).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "archive/source.h"
#include "base/error.h"

namespace velk::archive {

// Decompresses the frame that `frame` gives (exactly one frame, nothing
// after it), with `reference` as its prefix (empty: none), handing the
// bytes to `sink` piece by piece. The frame must make exactly `expected`
// bytes, say so in its header (zstd writes the size of what it compresses
// unless told not to), and ask for a window of at most
// 2^kMaxPatchWindowLog bytes; a frame that does not, that zstd refuses, or
// that the source cuts short fails with ErrorKind::kFormat naming what is
// wrong. The size is checked before zstd sets up its buffers, which then
// take no more than the smaller of that size and the window. The source's
// and the sink's errors come back unchanged.
Status DecompressFrame(ByteSource& frame, std::string_view reference, uint64_t expected,
                       const std::function<Status(std::string_view)>& sink);

}  // namespace velk::archive
