#include <chrono>

#include "base/text.h"
#include "manifest/manifest.h"
#include "sys/http.h"

namespace velk::manifest {

Result<Manifest> Fetch(const std::string& url) {
  sys::HttpOptions options;
  options.total_timeout = std::chrono::seconds(30);
  auto response = sys::HttpGet(url, options);
  if (!response.ok()) {
    return Error::Wrap("manifest GET " + url, std::move(response).error());
  }
  // The body closes with `response` on every way out.
  if (response->status != 200) {
    return Error(text::Printf("manifest GET %s returned %d", url.c_str(), response->status));
  }
  std::string body;
  char buf[32 * 1024];
  for (;;) {
    auto n = response->body->Read(buf);
    if (!n.ok()) return Error::Wrap("read manifest body", std::move(n).error());
    if (*n == 0) break;
    body.append(buf, *n);
  }
  auto decoded = Decode(body);
  if (!decoded.ok()) return Error::Wrap("parse manifest", std::move(decoded).error());
  if (!decoded->Platforms) return Error("manifest has no platforms field");
  return decoded;
}

}  // namespace velk::manifest
