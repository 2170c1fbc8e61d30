#include <chrono>

#include "base/text.h"
#include "manifest/manifest.h"
#include "sys/http.h"
#include "sys/interrupt.h"
#include "sys/url.h"

namespace velk::manifest {
namespace {

// A manifest names a handful of URLs and digests; anything near this size
// is not one, and reading on would only let a server exhaust our memory.
constexpr size_t kMaxBody = 4 * 1024 * 1024;

// One attempt: the body, or the error with whether another attempt may
// help and the server's Retry-After.
struct Attempt {
  bool transient = false;
  std::string retry_after;
};

Result<std::string> FetchOnce(const std::string& url, const std::string& shown,
                              const FetchOptions& options, Attempt& attempt) {
  sys::HttpOptions http;
  http.total_timeout = options.limit;
  http.cancel = options.cancel;
  auto response = sys::HttpGet(url, http);
  if (!response.ok()) {
    attempt.transient = sys::IsTransient(response.error());
    return Error::Wrap("manifest GET " + shown, std::move(response).error());
  }
  // The body closes with `response` on every way out.
  if (response->status != 200) {
    attempt.transient = sys::IsTransientStatus(response->status);
    attempt.retry_after = response->retry_after;
    return Error(text::Printf("manifest GET %s returned %d", shown.c_str(), response->status));
  }
  const Error too_big("manifest body exceeds 4 MiB", ErrorKind::kFormat);
  if (response->content_length > static_cast<int64_t>(kMaxBody)) return too_big;
  std::string body;
  char buf[32 * 1024];
  for (;;) {
    auto n = response->body->Read(buf);
    if (!n.ok()) {
      attempt.transient = sys::IsTransient(n.error());
      return Error::Wrap("read manifest body", std::move(n).error());
    }
    if (*n == 0) break;
    if (*n > kMaxBody - body.size()) return too_big;
    body.append(buf, *n);
  }
  return body;
}

}  // namespace

Result<std::string> FetchBody(const std::string& url, const std::string& label,
                              const FetchOptions& options, const sys::LineSink& err) {
  const std::string shown = sys::RedactUrl(url);
  sys::RetryPolicy policy = options.retry;
  if (!policy.cancel) policy.cancel = options.cancel;
  sys::Retrier retrier(policy, label, err);
  for (;;) {
    // Whatever an attempt failed with, a request to end is the answer.
    if (sys::IsSet(options.cancel)) return sys::Interrupted();
    Attempt attempt;
    Result<std::string> body = FetchOnce(url, shown, options, attempt);
    if (body.ok()) return body;
    if (sys::IsSet(options.cancel)) return sys::Interrupted();
    if (!attempt.transient || !retrier.Again(body.error(), attempt.retry_after)) {
      return std::move(body).error();
    }
  }
}

Result<Manifest> Parse(std::string_view body) {
  auto decoded = Decode(body);
  if (!decoded.ok()) return Error::Wrap("parse manifest", std::move(decoded).error());
  if (!decoded->Platforms) return Error("manifest has no platforms field");
  return decoded;
}

Result<Manifest> Fetch(const std::string& url, const FetchOptions& options,
                       const sys::LineSink& err) {
  VELK_ASSIGN_OR_RETURN(std::string body, FetchBody(url, "manifest", options, err));
  return Parse(body);
}

}  // namespace velk::manifest
