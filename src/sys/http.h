// A minimal HTTP(S) GET client: libcurl on Linux, WinHTTP on Windows.
//
// Both implementations behave alike: redirects are followed up to 10
// requests in one chain (the 10th redirect fails), proxies come from the
// environment (HTTPS_PROXY/https_proxy, HTTP_PROXY/http_proxy,
// NO_PROXY/no_proxy) or, on Windows when none of those is set, from the
// user's system settings; server certificates are verified against the
// system's roots, and no request headers of our own are sent beyond those
// the caller asks for.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "sys/cancel.h"

namespace velk::sys {

struct HttpOptions {
  // Limit on the whole exchange: connect, redirects, headers and body. Zero
  // means none.
  std::chrono::milliseconds total_timeout{0};
  // A transfer that receives less than 1 KiB of its body in this much time
  // spent waiting for it fails (ErrorKind::kStalled): silence, or a server
  // that only trickles. The response's headers must come within it too.
  // Zero means no bound.
  std::chrono::milliseconds stall_timeout{0};
  // Request headers sent on every request of the chain (Range, If-Range).
  std::vector<std::pair<std::string, std::string>> headers;
  // Borrowed; none when null. Once set, a wait for the server (connecting,
  // the headers, the body) ends within a fraction of a second with
  // ErrorKind::kCancelled, and so does every later Read.
  const Cancel* cancel = nullptr;
};

class HttpBody {
 public:
  virtual ~HttpBody() = default;  // closes the connection
  // Reads up to out.size() bytes of the body; 0 means the body ended
  // completely (a body shorter than its Content-Length is an error).
  virtual Result<size_t> Read(std::span<char> out) = 0;
};

struct HttpResponse {
  int status = 0;
  int64_t content_length = -1;  // -1 when the response announces none
  // Response headers that resuming and retrying need; empty when absent.
  std::string etag;
  std::string last_modified;
  std::string content_range;
  std::string retry_after;
  std::unique_ptr<HttpBody> body;
};

// Sends a GET and returns once the final response's headers have arrived.
Result<HttpResponse> HttpGet(const std::string& url, const HttpOptions& options);

}  // namespace velk::sys
