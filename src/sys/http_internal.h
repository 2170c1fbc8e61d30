// What the two HTTP clients share: the redirect loop and the time limits
// live in http_common.cpp; each platform file supplies one request/response
// exchange (OpenHop) without following redirects.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "base/error.h"
#include "sys/clock.h"
#include "sys/http.h"
#include "sys/proxy.h"
#include "sys/url.h"

namespace velk::sys::http_internal {

using std::chrono::milliseconds;

// The least a transfer must bring within one stall window.
inline constexpr int64_t kStallBytes = 1024;

// Whether one transfer keeps moving: it is stalled once fewer than
// kStallBytes of its body arrived in the last `window` of waiting for it.
// Silence is the plain case; a server that trickles a byte now and then is
// the other, and would otherwise hold the installer for ever. Only the time
// the caller spends waiting counts: a reader busy with what it got (a disk,
// an unpacking that holds the stream back) is not the server's fault.
//
// Pure: the caller passes in every reading of the clock.
class StallWatch {
 public:
  // Zero `window` means no bound. The transfer starts waiting at `start`
  // (for the response's headers, which count as a wait without body bytes).
  StallWatch(milliseconds window, MonoTime start) : window_(window), since_(start) {}

  // The caller stops waiting (it has bytes to handle), and starts again.
  void Idle(MonoTime now);
  void Wait(MonoTime now);
  // `n` bytes of the body arrived.
  void Received(size_t n, MonoTime now);
  // How much more waiting the transfer has before it counts as stalled
  // (zero once it does); nullopt without a bound.
  std::optional<milliseconds> Left(MonoTime now) const;

  milliseconds window() const { return window_; }

 private:
  // Time spent waiting, from the start up to `now`.
  MonoTime::duration Waited(MonoTime now) const;

  struct Arrival {
    MonoTime::duration waited;  // Waited() when the bytes came
    int64_t bytes;
  };
  milliseconds window_;
  MonoTime::duration waited_{0};  // up to `since_`, or in all while idle
  MonoTime since_;
  bool waiting_ = true;
  // The latest arrivals, as few as make kStallBytes (all of them while
  // they make less): the oldest one starts the window that still holds
  // enough. At most kStallBytes entries.
  std::deque<Arrival> recent_;
  int64_t recent_bytes_ = 0;
};

// Counts the time from its making to its end as waiting for `watch`.
class WaitingFor {
 public:
  explicit WaitingFor(StallWatch& watch) : watch_(watch) { watch_.Wait(Now()); }
  ~WaitingFor() { watch_.Idle(Now()); }
  WaitingFor(const WaitingFor&) = delete;
  WaitingFor& operator=(const WaitingFor&) = delete;

 private:
  StallWatch& watch_;
};

// The time limits of one HttpGet, measured from its start.
class Limits {
 public:
  Limits(const HttpOptions& options, MonoTime start)
      : total_(options.total_timeout),
        stall_(options.stall_timeout),
        cancel_(options.cancel),
        start_(start) {}

  // The caller stopped the transfer, the overall limit has run out, or
  // `watch` says the transfer stalled.
  Status Check(const StallWatch& watch) const;
  // How long a wait may block before Check has something to say; nullopt
  // for no bound.
  std::optional<milliseconds> WaitBound(const StallWatch& watch) const;
  // A watch over one transfer that starts now, with this stall bound.
  StallWatch NewWatch() const { return StallWatch(stall_, Now()); }

  const Cancel* cancel() const { return cancel_; }
  Error TimeoutError() const;
  Error StallError() const;
  milliseconds total() const { return total_; }
  milliseconds stall() const { return stall_; }

 private:
  milliseconds total_;
  milliseconds stall_;
  const Cancel* cancel_;
  MonoTime start_;
};

// What a transfer stopped through HttpOptions::cancel fails with.
Error StoppedError();

// "60s", "2.5s", "0.25s".
std::string FormatDuration(milliseconds d);

// "connection closed after N of M bytes": a body shorter than announced.
Error ShortBodyError(int64_t received, int64_t announced);

struct Hop {
  int status = 0;
  int64_t content_length = -1;
  std::string location;  // the Location header, empty when none
  std::string etag;
  std::string last_modified;
  std::string content_range;
  std::string retry_after;
  std::unique_ptr<HttpBody> body;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One GET of `url`, directly or through `proxy`, with `headers` added,
// returning once the response's headers are in; the body keeps its own copy
// of `limits`. Redirects are not followed here.
Result<Hop> OpenHop(const std::string& url, const UrlParts& parts,
                    const std::optional<ProxyServer>& proxy,
                    const Headers& headers, const Limits& limits);

// The system's own proxy for `url` when no proxy variable is set: the
// user's settings on Windows, none elsewhere.
Result<std::optional<ProxyServer>> SystemProxyFor(const std::string& url,
                                                  const UrlParts& parts);

}  // namespace velk::sys::http_internal
