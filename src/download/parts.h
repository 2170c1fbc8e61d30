// Parts of a published file, fetched with HTTP Range requests: a repair
// needs a few segments of an archive, not the whole of it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "download/download.h"

namespace velk::download {

// Bytes [offset, offset + length) of the file.
struct Piece {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Told each piece's bytes, whole, as soon as they have arrived; a failure
// ends the fetch with it.
using PieceFn = std::function<Status(size_t piece, std::string bytes)>;

// Fetches `pieces` (ascending, not overlapping, each non-empty) of the file
// at `url`, whose size is `file_size`: pieces that touch go in one request
// ("Range: bytes=a-b"). Each answer must be 206 with a Content-Range naming
// exactly the bytes asked for and `file_size`. Transient failures are
// retried by `options.retry` from the first piece not yet handed over;
// progress, stall limit and cancel as for File. `options.sink`,
// `expected_size` and the resume files play no part.
//
// A server that answers with anything else than the parts asked for (a
// 200 with the whole file, another range, another size) fails with
// ErrorKind::kFormat: the caller may fetch the whole file instead.
Status Parts(const std::string& url, uint64_t file_size, const std::vector<Piece>& pieces,
             const std::string& label, const PieceFn& take, const Options& options = Options());

}  // namespace velk::download
