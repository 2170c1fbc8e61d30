/*
 * Drives a GET through its chain of redirects and keeps the clocks that can end it. HttpGet makes
 * one Limits for the whole chain, then for each hop splits the URL, picks a proxy and calls
 * OpenHop, until a response is final or an error ends the loop. A StallWatch measures waiting time
 * rather than wall time, so its Wait and Idle calls must bracket the periods spent on the server.
 * Limits combines that watch with the overall deadline and the cancel flag: WaitBound says how
 * long to block, Check whether to give up.
 */
#include <algorithm>

#include "sys/http_internal.h"

namespace velk::sys {
namespace http_internal {

MonoTime::duration StallWatch::Waited(MonoTime now) const {
  return waiting_ ? waited_ + (now - since_) : waited_;
}

void StallWatch::Idle(MonoTime now) {
  if (!waiting_) return;
  // Must come before waiting_ is cleared, since Waited adds the open stretch only while that flag
  // is set.
  waited_ = Waited(now);
  waiting_ = false;
}

void StallWatch::Wait(MonoTime now) {
  // Moving since_ during an open wait would lose the time already waited.
  if (waiting_) return;
  since_ = now;
  waiting_ = true;
}

void StallWatch::Received(size_t n, MonoTime now) {
  if (n == 0 || window_.count() == 0) return;
  recent_.push_back({Waited(now), static_cast<int64_t>(n)});
  recent_bytes_ += static_cast<int64_t>(n);
  // Drops the oldest arrivals while the rest still make kStallBytes. With 600, 500 and 700 bytes,
  // the 600 goes (1200 remain) and the 500 stays (700 would be too few). The newest entry is never
  // dropped, as nothing would remain, so front() is valid.
  while (recent_bytes_ - recent_.front().bytes >= kStallBytes) {
    recent_bytes_ -= recent_.front().bytes;
    recent_.pop_front();
  }
}

std::optional<milliseconds> StallWatch::Left(MonoTime now) const {
  if (window_.count() == 0) return std::nullopt;
  // The window that ends now holds kStallBytes as long as it reaches back
  // to the oldest of the arrivals that make them; until that much came at
  // all, it must reach back to the start.
  const MonoTime::duration from =
      recent_bytes_ >= kStallBytes ? recent_.front().waited : MonoTime::duration(0);
  // With a 60s window, an oldest needed arrival at 10s of waiting and 45s waited by now, 25s are
  // left.
  const MonoTime::duration left = from + window_ - Waited(now);
  // Rounds up because zero means stalled: a remainder under a millisecond must not fail the
  // transfer early.
  return std::max(milliseconds(0), std::chrono::ceil<milliseconds>(left));
}

Status Limits::Check(const StallWatch& watch) const {
  // When several limits have run out at once, this order decides the error: cancel, then the
  // total, then the stall.
  if (IsSet(cancel_)) return StoppedError();
  MonoTime now = Now();
  if (total_.count() > 0 && now - start_ >= total_) return TimeoutError();
  if (std::optional<milliseconds> left = watch.Left(now); left && left->count() == 0) {
    return StallError();
  }
  return Ok();
}

std::optional<milliseconds> Limits::WaitBound(const StallWatch& watch) const {
  MonoTime now = Now();
  std::optional<milliseconds> bound = watch.Left(now);
  if (total_.count() > 0) {
    milliseconds left =
        std::max(milliseconds(0), std::chrono::ceil<milliseconds>(start_ + total_ - now));
    // The nearer limit wins; one already past gives zero, so the wait does not block.
    bound = bound ? std::min(*bound, left) : left;
  }
  return bound;
}

Error Limits::TimeoutError() const {
  return Error("timed out: the request's time limit of " +
                   FormatDuration(total_) + " ran out",
               ErrorKind::kTimeout);
}

Error Limits::StallError() const {
  return Error("transfer stalled: less than 1 KiB received in " + FormatDuration(stall_),
               ErrorKind::kStalled);
}

Error StoppedError() { return Error("the transfer was stopped", ErrorKind::kCancelled); }

std::string FormatDuration(milliseconds d) {
  long long ms = d.count();
  std::string text = std::to_string(ms / 1000);
  if (long long frac = ms % 1000; frac != 0) {
    // Adding 1000 keeps leading zeros: 2050 ms leaves 50, then "1050", "050" and "05", giving
    // "2.05s". The trimming loop stops because frac is not zero.
    std::string digits = std::to_string(1000 + frac).substr(1);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + "s";
}

Error ShortBodyError(int64_t received, int64_t announced) {
  return Error("connection closed after " + std::to_string(received) +
                   " of " + std::to_string(announced) + " bytes of the body",
               ErrorKind::kUnexpectedEnd);
}

}  // namespace http_internal

namespace {

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

// The most requests one chain may make, the first included.
constexpr int kMaxRequests = 10;

}  // namespace

Result<HttpResponse> HttpGet(const std::string& url,
                             const HttpOptions& options) {
  // Made once, outside the loop, so redirects share one total timeout, while each hop's transfer
  // gets a new stall watch.
  http_internal::Limits limits(options, Now());
  ProxyEnv env = ProxyEnv::FromProcess();
  std::string current = url;
  for (int request = 1;; ++request) {
    // Errors after a redirect name the URL that failed; the caller names
    // the one it asked for.
    auto in_context = [&](Error e) {
      return request == 1 ? std::move(e)
                          : Error::Wrap("redirected to " + RedactUrl(current),
                                        std::move(e));
    };
    Result<UrlParts> parts = SplitUrl(current);
    if (!parts.ok()) return in_context(std::move(parts).error());
    // Chosen anew for each hop, since a redirect may lead to another host or scheme.
    Result<std::optional<ProxyServer>> proxy =
        env.AnySet() || BypassesProxy(*parts, env)
            ? ProxyFor(*parts, env)
            : http_internal::SystemProxyFor(current, *parts);
    if (!proxy.ok()) return in_context(std::move(proxy).error());
    Result<http_internal::Hop> hop = http_internal::OpenHop(
        current, *parts, *proxy, options.headers, limits);
    if (!hop.ok()) {
      Error e = std::move(hop).error();
      // A dead or refusing proxy must not read as a fault of the server.
      if (*proxy) {
        e = Error::Wrap("via proxy " + (*proxy)->Url() + " (from " +
                            (*proxy)->source + ")",
                        std::move(e));
      }
      return in_context(std::move(e));
    }
    // A redirect status without a Location cannot be followed, so it goes to the caller as the
    // final response.
    if (!IsRedirect(hop->status) || hop->location.empty()) {
      HttpResponse response;
      response.status = hop->status;
      response.content_length = hop->content_length;
      response.etag = std::move(hop->etag);
      response.last_modified = std::move(hop->last_modified);
      response.content_range = std::move(hop->content_range);
      response.retry_after = std::move(hop->retry_after);
      response.body = std::move(hop->body);
      return response;
    }
    // Reached when the tenth response is itself a redirect, so at most nine are followed.
    if (request == kMaxRequests) {
      return Error("stopped after " + std::to_string(kMaxRequests) +
                   " redirects");
    }
    // Resolved against the URL that just answered, not the first one. The hop then goes out of
    // scope, and its unread body with it.
    current = ResolveUrl(current, hop->location);
  }
}

}  // namespace velk::sys
