// Verified download: one archive streamed to disk through a temporary file
// beside the destination while its SHA-256 is computed, moved onto the
// destination only once it is complete and agrees with the expected digest.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "download/progress.h"
#include "sys/clock.h"
#include "sys/console.h"

namespace velk::download {

struct Options {
  // Monotonic time for the progress line.
  sys::Clock clock = sys::Now;
  // Where the progress line goes.
  LineWriter err = LineWriter(sys::Err);
  // A transfer that receives no byte for this long fails. There is no limit
  // on the transfer as a whole: a slow link must still finish a large
  // archive, but a dead one must not hang the installer for ever.
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(60);
};

// Downloads `url` to `destination`. With a non-empty `expected_digest` (hex,
// either case) the content must have that SHA-256. `label` names the
// payload in the progress line and in a digest mismatch. A file already at
// `destination` is replaced only on success.
Status File(const std::string& url, const std::string& destination,
            const std::string& expected_digest, const std::string& label,
            const Options& options = Options());

// The text before the last "/" or "\" ("/" alone when that is the first
// character), or "." when there is none. Nothing is cleaned.
std::string parentDir(const std::string& path);

}  // namespace velk::download
