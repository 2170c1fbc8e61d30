// Verified download: one archive streamed to disk through a temporary file
// beside the destination while its SHA-256 is computed, moved onto the
// destination only once it is complete and agrees with the expected digest.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "download/progress.h"
#include "sys/cancel.h"
#include "sys/clock.h"
#include "sys/console.h"
#include "sys/http.h"
#include "sys/http_retry.h"

namespace velk::download {

// Takes the body of a download in the same pass as the file and the hash,
// so that an archive can be unpacked while it streams in. A sink keeps its
// failures to itself: it sees bytes before anyone has verified them, and
// cannot tell a broken archive from a transfer that a retry would mend, so
// the download never ends because of it.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The body starts, or starts again from its first byte: whatever was
  // taken before no longer counts.
  virtual void Begin() = 0;
  // The next bytes of the body.
  virtual void Take(std::span<const char> bytes) = 0;
  // The whole body has been taken and agrees with the expected digest.
  virtual void End() = 0;
};

// Sends one GET and returns once the final response's headers are in:
// sys::HttpGet in the program, a scripted server in tests.
using HttpGetFn =
    std::function<Result<sys::HttpResponse>(const std::string& url, const sys::HttpOptions&)>;

// Lets another thread stop downloads: checked between reads and before
// each attempt, and it cuts a retry pause short. A stopped download fails
// with ErrorKind::kCancelled and keeps what it received for a later run.
using Cancel = sys::Cancel;

struct Options {
  // Monotonic time for the progress line.
  sys::Clock clock = sys::Now;
  // Where the progress line and the retry notices go.
  ProgressSink progress = TextSink(sys::Err);
  // Whether that is a console, and its width.
  ColumnsFn columns = ColumnsFn(sys::ErrColumns);
  // A transfer that receives less than 1 KiB in this long fails. There is
  // no limit on the transfer as a whole: a slow link must still finish a
  // large archive, but a dead one, or one that only trickles, must not hang
  // the installer for ever.
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(60);
  // Transient failures (a dropped or refused connection, a stall, 408,
  // 429, 5xx from a proxy or a CDN) are retried by this policy, resuming
  // from the bytes already received where the server allows it.
  sys::RetryPolicy retry;
  // The archive's size as the manifest gives it, when it does. A body that
  // would run past it (or a response that announces more) fails at once,
  // before the excess reaches the disk, and is not retried: the manifest
  // and the server disagree.
  std::optional<int64_t> expected_size;
  HttpGetFn get = HttpGetFn(sys::HttpGet);
  // Borrowed; none when null.
  BodySink* sink = nullptr;
  const Cancel* cancel = nullptr;
};

// Downloads `url` to `destination`. With a non-empty `expected_digest` (hex,
// either case) the content must have that SHA-256. `label` names the
// payload in the progress line, the retry lines and a digest mismatch. A
// file already at `destination` is replaced only on success.
//
// The body goes to `destination`.part; with it, `destination`.part.resume
// names the URL and the server's validator, so that a run that was killed
// or failed on a transient error leaves a .part that the next run resumes.
// Either of them found as something else than a file (a folder, a link)
// is removed first.
//
// With a sink, every byte of the body also goes to it, from the first one
// (what an earlier run left is replayed), and it begins again whenever the
// file starts over from zero. A file put together from more than one
// response gets one more chance from zero when its digest disagrees.
Status File(const std::string& url, const std::string& destination,
            const std::string& expected_digest, const std::string& label,
            const Options& options = Options());

// The SHA-256 of a whole file, in lower-case hex, read as File reads back
// a partial one (an archive that an earlier run already verified).
Result<std::string> FileSha256(const std::string& path);

}  // namespace velk::download
