// URLs come from the user, the manifest and servers' Location headers:
// splitting, resolving and redacting any of them must never crash, and a
// redacted URL must keep everything but its credentials.
//   input: BASE "\n" REFERENCE
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sys/url.h"

namespace {

void CheckRedacted(std::string_view url) {
  velk::Result<velk::sys::UrlParts> parts = velk::sys::SplitUrl(url);
  const std::string shown = velk::sys::RedactUrl(url);
  if (!parts.ok()) return;
  velk::Result<velk::sys::UrlParts> again = velk::sys::SplitUrl(shown);
  if (!again.ok()) __builtin_trap();
  if (again->host != parts->host || again->port != parts->port ||
      again->target != parts->target || again->scheme != parts->scheme) {
    __builtin_trap();
  }
  if (!parts->userinfo.empty() && again->userinfo != "***") __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view base = in.substr(0, nl);
  std::string_view ref = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  CheckRedacted(base);
  if (!velk::sys::SplitUrl(base).ok()) return 0;
  const std::string resolved = velk::sys::ResolveUrl(base, ref);
  CheckRedacted(resolved);
  return 0;
}
