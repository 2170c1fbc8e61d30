// Riding out a network's bad moments: which failures are worth another
// attempt, how long to pause before it, and the pieces of HTTP that resuming
// a broken transfer needs (Retry-After, Content-Range).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sys/cancel.h"

namespace velk::sys {

using LineSink = std::function<void(std::string_view)>;

struct RetryPolicy {
  // Attempts in all, the first included.
  int attempts = 4;
  // How long one second of pause really lasts. Only tests shorten it, so
  // that the lines they check still read as the user would see them.
  std::chrono::milliseconds second{1000};
  // A longer Retry-After is not waited for: the usual pause applies.
  std::chrono::seconds max_retry_after{30};
  // Waits between attempts; empty means the calling thread sleeps, until
  // `cancel` is set when there is one.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Borrowed; none when null. A pause must not outlast a request to end:
  // the caller sees the cancel on its way to the next attempt.
  const Cancel* cancel = nullptr;
};

// 408, 429, 500, 502, 503 and 504: the server or a proxy says "not now".
bool IsTransientStatus(int status);

// A connection that failed or broke, a stall or a time limit: the request
// may well succeed when made again. Bad URLs, untrusted certificates,
// refused proxy settings and local file errors are not.
bool IsTransient(const Error& e);

// Retry-After as delta-seconds or as an HTTP date (compared with `now`);
// nullopt when it is neither. A date in the past gives 0.
std::optional<std::chrono::seconds> ParseRetryAfter(
    std::string_view value, std::chrono::system_clock::time_point now);

// "bytes first-last/complete"; complete is -1 for "*".
struct ContentRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t complete = -1;
};
std::optional<ContentRange> ParseContentRange(std::string_view value);

// Counts the attempts of one operation and, between them, writes the
// retry line and pauses.
class Retrier {
 public:
  Retrier(const RetryPolicy& policy, std::string label, LineSink err);

  // The attempt under way, from 1.
  int attempt() const { return attempt_; }

  // After attempt() failed with the transient `cause`: false when that was
  // the last one; otherwise writes "  retrying <label> in Ns (attempt K of
  // M): <cause>" on a line of its own, pauses, and moves on to the next
  // attempt.
  // `retry_after` is the failed response's header, if any.
  bool Again(const Error& cause, std::string_view retry_after);

 private:
  RetryPolicy policy_;
  std::string label_;
  LineSink err_;
  int attempt_ = 1;
  uint32_t jitter_state_;
};

// The pause before attempt `next` (2, 3, ...): 1, 2, 4 s and so on with
// `jitter` (between -1 and 1) moving it by up to a tenth, or the server's
// Retry-After when it asks for at most `max_retry_after`.
std::chrono::milliseconds PauseBefore(int next, std::optional<std::chrono::seconds> retry_after,
                                      std::chrono::seconds max_retry_after, double jitter);

}  // namespace velk::sys
