// A gzip decompressor over a byte source. Several members back to back
// decompress as one stream.
#pragma once

#include <memory>

#include "archive/source.h"

namespace velk::archive {

// Starts decompressing `compressed` (borrowed; it must outlive the result).
// Reads and checks the first gzip header at once, so an empty file, a
// short one or one without a gzip header fails here.
Result<std::unique_ptr<ByteSource>> OpenGzip(ByteSource& compressed);

}  // namespace velk::archive
