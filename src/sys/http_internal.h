// What the two HTTP clients share: the redirect loop and the time limits
// live in http_common.cpp; each platform file supplies one request/response
// exchange (OpenHop) without following redirects.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "sys/clock.h"
#include "sys/http.h"
#include "sys/proxy.h"
#include "sys/url.h"

namespace velk::sys::http_internal {

using std::chrono::milliseconds;

// The time limits of one HttpGet, measured from its start.
class Limits {
 public:
  Limits(const HttpOptions& options, MonoTime start)
      : total_(options.total_timeout), stall_(options.stall_timeout),
        start_(start) {}

  // The overall limit or the stall bound has run out, given the time of
  // the last byte received (or of the start of the wait, if later).
  Status Check(MonoTime last_activity) const;
  // How long a wait may block before Check has something to say; nullopt
  // for no bound.
  std::optional<milliseconds> WaitBound(MonoTime last_activity) const;

  Error TimeoutError() const;
  Error StallError() const;
  milliseconds total() const { return total_; }
  milliseconds stall() const { return stall_; }

 private:
  milliseconds total_;
  milliseconds stall_;
  MonoTime start_;
};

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
